// The pixel-format table of camctlsrc: companion names, caps and row layouts.
#include "CamCtlFormat.h"

#include <gst/video/video.h>

#include <cstring>
#include <initializer_list>

namespace {

// Both lookups hand out pointers into this static table, so callers compare or keep them but never
// free them. A new row reaches the template caps by itself, but the list in CamCtlFormatNames is
// written by hand and must be extended with it.
constexpr CCamCtlFormat kFormats[] = {
    {"mono8", "GRAY8", 1, false},   {"mono16", "GRAY16_LE", 2, false}, {"bgr8", "BGR", 3, false},
    {"bgra8", "BGRx", 4, false},    {"bayer_rg8", "rggb", 1, true},    {"bayer_gr8", "grbg", 1, true},
    {"bayer_gb8", "gbrg", 1, true}, {"bayer_bg8", "bggr", 1, true},
};

constexpr int kMaxSide = 65535;  // a block's width and height fit 16 bits

}  // namespace

const CCamCtlFormat* CamCtlFormatOfCompanion(const char* name)
{
    // The match is exact and case-sensitive; a null name matches no row and gives null.
    for (const CCamCtlFormat& format : kFormats) {
        if (name != nullptr && std::strcmp(name, format.m_pszCompanion) == 0) {
            return &format;
        }
    }
    return nullptr;
}

const CCamCtlFormat* CamCtlFormatOfName(const char* name)
{
    for (const CCamCtlFormat& format : kFormats) {
        if (name != nullptr && std::strcmp(name, format.m_pszCaps) == 0) {
            return &format;
        }
    }
    // Caps names are tried first, so "GRAY8" matches in the loop and "mono8" only here; both give
    // the same row.
    return CamCtlFormatOfCompanion(name);
}

const char* CamCtlFormatNames() { return "GRAY8, GRAY16_LE, BGR, BGRx, rggb, grbg, gbrg, bggr"; }

GstCaps* CamCtlFormatCaps(const CCamCtlFormat& format, int width, int height, int rateNumerator, int rateDenominator)
{
    // The Bayer names are not GstVideoFormat names, so these caps are built field by field instead
    // of through GstVideoInfo.
    if (format.m_bBayer) {
        return gst_caps_new_simple("video/x-bayer", "format", G_TYPE_STRING, format.m_pszCaps, "width", G_TYPE_INT,
                                   width, "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, rateNumerator,
                                   rateDenominator, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
    }
    GstVideoInfo info;
    gst_video_info_init(&info);
    if (!gst_video_info_set_format(&info, gst_video_format_from_string(format.m_pszCaps), static_cast<guint>(width),
                                   static_cast<guint>(height))) {
        return nullptr;
    }
    // The rate goes in after gst_video_info_set_format, which initialises the whole structure and
    // would wipe it.
    info.fps_n = rateNumerator;
    info.fps_d = rateDenominator;
    return gst_video_info_to_caps(&info);
}

GstCaps* CamCtlTemplateCaps()
{
    GstCaps* caps = gst_caps_new_empty();
    // One structure per media type, as a caps structure has a single name: first the raw formats,
    // then the Bayer ones.
    for (const bool bayer : {false, true}) {
        GValue formats = G_VALUE_INIT;
        g_value_init(&formats, GST_TYPE_LIST);
        for (const CCamCtlFormat& format : kFormats) {
            if (format.m_bBayer == bayer) {
                GValue name = G_VALUE_INIT;
                g_value_init(&name, G_TYPE_STRING);
                g_value_set_static_string(&name, format.m_pszCaps);
                // The list takes over the value, so name is not unset here; the structure takes
                // formats the same way below.
                gst_value_list_append_and_take_value(&formats, &name);
            }
        }
        GstStructure* structure = gst_structure_new(
            bayer ? "video/x-bayer" : "video/x-raw", "width", GST_TYPE_INT_RANGE, 1, kMaxSide, "height",
            GST_TYPE_INT_RANGE, 1, kMaxSide, "framerate", GST_TYPE_FRACTION_RANGE, 0, 1, G_MAXINT, 1, nullptr);
        gst_structure_take_value(structure, "format", &formats);
        gst_caps_append_structure(caps, structure);
    }
    return caps;
}

bool CamCtlLayoutOfCaps(const GstCaps* caps, CCamCtlLayout& layout)
{
    if (caps == nullptr || gst_caps_get_size(caps) != 1) {
        return false;
    }
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    const CCamCtlFormat* format = CamCtlFormatOfName(gst_structure_get_string(structure, "format"));
    int width = 0;
    int height = 0;
    // The media type must agree with the table: "rggb" under video/x-raw is refused. The side
    // limit also keeps the row size within an int, at most 65535 x 4 = 262140 bytes.
    if (format == nullptr || format->m_bBayer != gst_structure_has_name(structure, "video/x-bayer") ||
        !gst_structure_get_int(structure, "width", &width) || !gst_structure_get_int(structure, "height", &height) ||
        width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) {
        return false;
    }
    layout.m_nWidth = width;
    layout.m_nHeight = height;
    layout.m_nRowBytes = width * format->m_nBytesPerPixel;
    layout.m_bBayer = format->m_bBayer;
    if (format->m_bBayer) {
        // A width of 641 gives a stride of 644, and with 480 rows a size of 309120 bytes. The
        // product is taken in gsize because the largest sides exceed an int.
        layout.m_nStride = GST_ROUND_UP_4(width);  // as bayer2rgb and v4l2src lay Bayer rows out
        layout.m_nSize = static_cast<gsize>(layout.m_nStride) * static_cast<gsize>(height);
        return true;
    }
    GstVideoInfo info;
    // The layout is already partly written here, so its contents count only when the result is
    // true.
    if (!gst_video_info_from_caps(&info, caps)) {
        return false;
    }
    // For BGR 641 wide, a packed row is 1923 bytes and the stride 1924; ReadSlot spreads the rows
    // when the two differ.
    layout.m_nStride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
    layout.m_nSize = GST_VIDEO_INFO_SIZE(&info);
    return true;
}
