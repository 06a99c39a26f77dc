// Helpers of camview's tests: writers of the simulated camera, camview itself, its answers, and
// the pixels of the bars pattern in a block, a PNG file and a screenshot.
#include "CamviewTestSupport.h"

#include <png.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "CameraBlock.h"
#include "TestSupport.h"

namespace camview_test {

namespace {

using Clock = std::chrono::steady_clock;

// Entries are red, green, blue, indexed by bar number from the left. BarsFrame reverses that order
// for its pixels, while RowsShowingBars compares it as it stands.
constexpr unsigned char kBarsRgb[8][3] = {
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0}, {255, 0, 255}, {255, 0, 0}, {0, 0, 255}, {0, 0, 0},
};

// Truncates toward zero, so less than a millisecond left already gives 0, which the wait in
// CWriter takes as expired. Past the deadline it is negative.
int MillisecondsLeft(Clock::time_point deadline)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

// %g drops trailing zeros, so 30.0 becomes "30" and 0.5 stays "0.5".
std::string FormatRate(double rate)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", rate);
    return text;
}

// The read position in a PNG held in memory. The string is borrowed and must outlive the decoding.
struct CPngSource {
    const std::string* m_pBytes;
    std::size_t m_nAt;
};

void OnPngRead(png_structp png, png_bytep data, png_size_t length)
{
    auto* source = static_cast<CPngSource*>(png_get_io_ptr(png));
    // What is left is compared, not m_nAt + length, so the sum cannot overflow. png_error does not
    // return: it leaves through OnPngError for the setjmp in DecodePng.
    if (source->m_pBytes->size() - source->m_nAt < length) {
        png_error(png, "truncated");
    }
    std::memcpy(data, source->m_pBytes->data() + source->m_nAt, length);
    source->m_nAt += length;
}

// libpng requires that an error handler never returns, hence the jump.
void OnPngError(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }
void OnPngWarning(png_structp /*png*/, png_const_charp /*message*/) {}

}  // namespace

// Returns once camgrab is grabbing and, for rates of at least 1, a frame is stored. A failure does
// not throw here but leaves its reason in m_strError, so a test has to look there before using the
// block.
CWriter::CWriter(const camctl_test::CScratchFolder& folder, const std::string& pattern, int width, int height,
                 int bytesPerPixel, double frameRate)
    : m_nWidth(width), m_nHeight(height), m_nBytesPerPixel(bytesPerPixel)
{
    const int camera = camctl_test::UniqueCameraNo(tools_test::kToolCameraNos);
    m_strBlock = tools_test::BlockOfCamera(camera);
    const std::string file =
        folder.Write("camera" + std::to_string(camera) + ".cfg",
                     "width = " + std::to_string(width) + "\nheight = " + std::to_string(height) +
                         "\nbytes_per_pixel = " + std::to_string(bytesPerPixel) +
                         "\nframe_rate = " + FormatRate(frameRate) + "\npattern = " + pattern + "\n");
    if (!m_Process.Start(CAMCTL_CAMGRAB, {"--config", file, "--camera", std::to_string(camera), "--seconds", "900"})) {
        m_strError = "camgrab did not start";
        return;
    }
    std::string line;
    if (!m_Process.WaitForLine("camgrab: camera", 20000, &line)) {
        m_strError = "camgrab did not start grabbing: " + m_Process.GetOutput();
        return;
    }
    // The block is there before that line is printed; its first frame is waited for on its companion.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    CCameraBlockReader reader;
    if (reader.Open(m_strBlock.c_str()) != 1 || !reader.HasCompanion()) {
        m_strError = "block " + m_strBlock + " cannot be opened: " + reader.GetReason();
        return;
    }
    m_nPid = static_cast<int>(reader.LoadState().m_nWriterProcess);
    // The count is read again after each wait, so it decides, not the wait's result. A rate below
    // 1 skips the loop, and the block may then still hold no frame.
    while (frameRate >= 1.0 && reader.LoadState().m_nFramesStored == 0) {
        if (MillisecondsLeft(deadline) <= 0) {
            m_strError = "no frame in block " + m_strBlock + " within 20 s";
            return;
        }
        reader.WaitForFrame(static_cast<unsigned int>(MillisecondsLeft(deadline) + 1));
    }
}

// Waits for the line in which camview prints its URL and splits that into host and port. On
// failure it returns early with the URL, host and port unassigned.
CViewer::CViewer(const std::vector<std::string>& args)
{
    if (!m_Process.Start(CamviewProgram(), args)) {
        return;
    }
    std::string line;
    if (!m_Process.WaitForLine("camview: serving", 20000, &line)) {
        return;
    }
    const std::string::size_type at = line.find("http://");
    if (at == std::string::npos) {
        return;
    }
    m_strUrl = line.substr(at);
    const std::string address = m_strUrl.substr(7, m_strUrl.find('/', 7) - 7);
    // The last colon is the one before the port, so colons within a bracketed IPv6 host stay in
    // the host.
    const std::string::size_type colon = address.rfind(':');
    m_strHost = address.substr(0, colon);
    m_nPort = std::atoi(address.c_str() + colon + 1);
}

// Each call makes a separate client that the caller owns. The timeouts are in seconds.
std::unique_ptr<httplib::Client> CViewer::Client() const
{
    auto client = std::make_unique<httplib::Client>(m_strHost, m_nPort);
    client->set_connection_timeout(10);
    client->set_read_timeout(30);
    client->set_write_timeout(10);
    return client;
}

const char* CamviewProgram() { return CAMCTL_CAMVIEW; }

// A plain text search, not a JSON parser: "name" must be the entry's first field, written without
// spaces. The closing quote in the key keeps "cam1" from matching "cam10". Empty when there is no
// such entry.
std::string BlockEntry(const std::string& json, const std::string& name)
{
    const std::string key = "{\"name\":\"" + name + "\"";
    const std::string::size_type at = json.find(key);
    if (at == std::string::npos) {
        return std::string();
    }
    return json.substr(at, json.find('}', at) - at + 1);  // the entries hold no nested object
}

// Gives the value as it stands in the text: 640 for a number, but a string with its quotes still
// on. A string value must not contain an escaped quote, as the next quote ends it. Empty when the
// key is absent.
std::string Field(const std::string& entry, const std::string& key)
{
    const std::string quoted = "\"" + key + "\":";
    const std::string::size_type at = entry.find(quoted);
    if (at == std::string::npos) {
        return std::string();
    }
    const std::string::size_type start = at + quoted.size();
    std::string::size_type end = start;
    if (end < entry.size() && entry[end] == '"') {
        end = entry.find('"', end + 1) + 1;
    } else {
        end = entry.find_first_of(",}", end);
    }
    return entry.substr(start, end - start);
}

// An absent field gives 0, as does a quoted number, so a test that expects 0 cannot tell these
// apart.
std::uint64_t NumberField(const std::string& entry, const std::string& key)
{
    return std::strtoull(Field(entry, key).c_str(), nullptr, 10);
}

void BarColour(int k, unsigned char rgb[3]) { std::memcpy(rgb, kBarsRgb[k], 3); }

// The weights add up to 1000 and the 500 rounds to nearest. Yellow gives (299 * 255 + 587 * 255 +
// 500) / 1000 = 226.
unsigned char BarGrey(int k)
{
    const unsigned char* c = kBarsRgb[k];
    return static_cast<unsigned char>((299 * c[0] + 587 * c[1] + 114 * c[2] + 500) / 1000);
}

// Builds the expected frame as packed rows. bytesPerPixel must not exceed 8, the size of the local
// pixel.
std::vector<unsigned char> BarsFrame(int width, int height, int bytesPerPixel, std::uint32_t sequence)
{
    std::vector<unsigned char> frame(static_cast<std::size_t>(width) * height * bytesPerPixel);
    for (int x = 0; x < width; ++x) {
        // Widened to 64 bits before multiplying. At width 640, x = 79 gives bar 0 and x = 80 gives
        // bar 1; x < width keeps k at 7 or less.
        const int k = static_cast<int>(static_cast<std::int64_t>(x) * 8 / width);
        unsigned char pixel[8];
        for (int c = 0; c < bytesPerPixel; ++c) {
            // Colour is stored blue, green, red, and bytes after the third hold the grey: a yellow
            // pixel of 4 bytes is 0, 255, 255, 226. Pixels of 1 or 2 bytes hold the grey in each
            // byte.
            pixel[c] = bytesPerPixel >= 3 && c < 3 ? kBarsRgb[k][2 - c] : BarGrey(k);
        }
        for (int y = 0; y < height; ++y) {
            std::memcpy(&frame[(static_cast<std::size_t>(y) * width + x) * bytesPerPixel], pixel, bytesPerPixel);
        }
    }
    // The sequence number overwrites the start of the first row, lowest byte first, so this must
    // follow the pattern. With 3 bytes per pixel it also changes the second pixel's blue.
    for (int i = 0; i < 4 && i < static_cast<int>(frame.size()); ++i) {
        frame[i] = static_cast<unsigned char>(sequence >> (8 * i));
    }
    return frame;
}

// On false the image is unchanged, since its members are set only after libpng has read
// everything.
bool DecodePng(const std::string& bytes, CImage& image)
{
    if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) {
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
    png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
    // Covers both failed creations: png_destroy_read_struct accepts a null png behind its pointer.
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    CPngSource source = {&bytes, 0};
    // Plain data only across the setjmp: the image is filled after the rows are read.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &source, OnPngRead);
    png_set_user_limits(png, 100000, 100000);
    // Expanding turns palettes into RGB, small grey depths into 8 bits and transparency into
    // alpha. The channels and depth read below are those after expansion, so depth is 8 or 16.
    png_read_png(png, info, PNG_TRANSFORM_PACKING | PNG_TRANSFORM_EXPAND, nullptr);
    const int width = static_cast<int>(png_get_image_width(png, info));
    const int height = static_cast<int>(png_get_image_height(png, info));
    const int channels = png_get_channels(png, info);
    const int depth = png_get_bit_depth(png, info);
    png_bytepp rows = png_get_rows(png, info);
    image.m_nWidth = width;
    image.m_nHeight = height;
    image.m_nChannels = channels;
    image.m_nBitDepth = depth;
    image.m_Samples.assign(static_cast<std::size_t>(width) * height * channels, 0);
    std::size_t at = 0;
    for (int y = 0; y < height; ++y) {
        for (int i = 0; i < width * channels; ++i) {
            // PNG stores 16-bit samples high byte first: 0x12, 0x34 becomes 0x1234. Samples of 8
            // bits are not scaled up.
            image.m_Samples[at++] =
                depth == 16 ? static_cast<std::uint16_t>(rows[y][2 * i] << 8 | rows[y][2 * i + 1]) : rows[y][i];
        }
    }
    // The rows belong to info and go with it, so they are copied before this.
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// Counts the rows in which all eight bars appear from left to right in similar widths.
int RowsShowingBars(const CImage& screenshot, bool grey, int minWidth)
{
    if (screenshot.m_nChannels < 3 || screenshot.m_nBitDepth != 8) {
        return 0;
    }
    // The closest bar greys are 29 apart (255 and 226, for example), so a tolerance of 10 on
    // either side cannot match two bars.
    const int tolerance = 10;
    const auto barAt = [&](const std::uint16_t* pixel) {
        for (int k = 0; k < 8; ++k) {
            unsigned char want[3];
            BarColour(k, want);
            if (grey) {
                want[0] = want[1] = want[2] = BarGrey(k);
            }
            bool close = true;
            for (int c = 0; c < 3; ++c) {
                close = close && std::abs(static_cast<int>(pixel[c]) - want[c]) <= tolerance;
            }
            if (close) {
                return k;
            }
        }
        return -1;
    };
    int rows = 0;
    for (int y = 0; y < screenshot.m_nHeight; ++y) {
        // The row as runs of one bar each; pixels of no bar (edges, the page) end a run.
        struct CRun {
            int m_nBar;
            int m_nWidth;
        };
        std::vector<CRun> runs;
        const std::uint16_t* row =
            &screenshot.m_Samples[static_cast<std::size_t>(y) * screenshot.m_nWidth * screenshot.m_nChannels];
        for (int x = 0; x < screenshot.m_nWidth; ++x) {
            const int bar = barAt(row + static_cast<std::size_t>(x) * screenshot.m_nChannels);
            if (!runs.empty() && runs.back().m_nBar == bar) {
                ++runs.back().m_nWidth;
            } else {
                runs.push_back({bar, 1});
            }
        }
        // Short runs are the blends at the bars' edges, where the canvas is scaled: left out.
        std::vector<CRun> wide;
        for (const CRun& run : runs) {
            // Dropping a run does not join its neighbours: a bar interrupted by other pixels stays
            // as two runs and breaks the order below.
            if (run.m_nBar >= 0 && run.m_nWidth >= minWidth) {
                wide.push_back(run);
            }
        }
        // Tries each start, so bar-coloured parts of the page before the pattern do not hide it.
        // Adding 8 on the left avoids an unsigned underflow when there are fewer runs.
        for (std::size_t first = 0; first + 8 <= wide.size(); ++first) {
            bool inOrder = true;
            int narrowest = wide[first].m_nWidth;
            int widest = narrowest;
            for (int k = 0; k < 8 && inOrder; ++k) {
                inOrder = wide[first + k].m_nBar == k;
                narrowest = std::min(narrowest, wide[first + k].m_nWidth);
                widest = std::max(widest, wide[first + k].m_nWidth);
            }
            // The widest bar may be at most a quarter wider than the narrowest: 80 and 100 pass
            // (400 <= 400), 80 and 101 do not.
            if (inOrder && widest * 4 <= narrowest * 5) {
                ++rows;
                break;
            }
        }
    }
    return rows;
}

}  // namespace camview_test
