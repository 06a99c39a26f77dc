// One recording file: a BigTIFF written through libtiff, whose file procedures are CDirectFile's.
#include "TiffRecording.h"

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Turns frames into the pages of one BigTIFF: libtiff lays out tags and directories, while its
// reads, writes and seeks come back through the procedures below to the recording's own
// CDirectFile. Create must succeed first; then a frame is put at FrameDestination, and WritePage
// brings its colours into order, writes strip and directory, and notes where the page ends. Those
// notes let Finish cut a failed file back to its whole pages and rewrite the first page's
// description in place. The first failure is kept, and no page is added after it.
CTiffRecording* Owner(thandle_t handle) { return static_cast<CTiffRecording*>(handle); }

tmsize_t ReadProc(thandle_t handle, void* data, tmsize_t bytes)
{
    return static_cast<tmsize_t>(Owner(handle)->File().Read(data, static_cast<std::size_t>(bytes)));
}

tmsize_t WriteProc(thandle_t handle, void* data, tmsize_t bytes)
{
    return static_cast<tmsize_t>(Owner(handle)->File().Write(data, static_cast<std::size_t>(bytes)));
}

// The offset is unsigned, so a step backwards arrives as a huge number and the sum wraps round to
// the right place: position 100 plus 2^64 - 8 gives 92.
toff_t SeekProc(thandle_t handle, toff_t offset, int whence)
{
    CDirectFile& file = Owner(handle)->File();
    switch (whence) {
        case SEEK_CUR:
            return file.Seek(file.Position() + offset);
        case SEEK_END:
            return file.Seek(file.Size() + offset);
        default:
            return file.Seek(offset);
    }
}

// Nothing is closed here, because the file belongs to the recording and Finish still works on it
// without libtiff.
int CloseProc(thandle_t) { return 0; }

toff_t SizeProc(thandle_t handle) { return Owner(handle)->File().Size(); }

// Returning 0 tells libtiff that mapping is not available, so it reads through ReadProc instead.
int MapProc(thandle_t, void**, toff_t*) { return 0; }

void UnmapProc(thandle_t, void*, toff_t) {}

// Keeps libtiff's error text in the recording, where Create and Fail add it to their own reason. A
// later message replaces the one before.
int TiffMessage(TIFF*, void* user, const char* module, const char* format, va_list args)
{
    char text[512];
    const int used = std::snprintf(text, sizeof text, "%s: ", module != nullptr ? module : "libtiff");
    std::vsnprintf(text + std::max(used, 0), sizeof text - static_cast<std::size_t>(std::max(used, 0)), format, args);
    static_cast<CTiffRecording*>(user)->SetTiffMessage(text);
    return 1;  // handled: libtiff prints nothing
}

int IgnoreWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Text as a JSON string.
std::string Quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string Number(std::uint64_t value) { return std::to_string(value); }

// The colour filter pattern a Bayer format names, empty for another format.
std::string FilterPattern(const std::string& format)
{
    static const char* const kPatterns[][2] = {
        {"bayer_rg8", "RGGB"}, {"bayer_gr8", "GRBG"}, {"bayer_gb8", "GBRG"}, {"bayer_bg8", "BGGR"}};
    for (const auto& pattern : kPatterns) {
        if (format == pattern[0]) {
            return pattern[1];
        }
    }
    return std::string();
}

}  // namespace

CTiffRecording::CTiffRecording() = default;

CTiffRecording::~CTiffRecording()
{
    if (m_pTiff != nullptr) {
        TIFFCleanup(m_pTiff);  // frees libtiff's state without writing anything
    }
}

void CTiffRecording::SetTiffMessage(const char* text) { m_strTiffMessage = text; }

std::string CTiffRecording::GetReason() const
{
    // The file can fail without Fail having been called here; its own reason then stands in.
    if (!m_strReason.empty()) {
        return m_strReason;
    }
    return m_File.GetReason();
}

// Only the first failure sets the reason, since later ones tend to follow from it. The file's
// reason goes before libtiff's, which would merely report that a write went wrong. It returns
// false so that a caller can fail and return in one statement.
bool CTiffRecording::Fail(const std::string& reason)
{
    if (!m_bFailed) {
        m_bFailed = true;
        const std::string file = m_File.GetReason();
        m_strReason = !file.empty() ? file : reason + (m_strTiffMessage.empty() ? "" : " (" + m_strTiffMessage + ")");
    }
    return false;
}

bool CTiffRecording::Create(const std::string& path, const CRecordingHeader& header, bool replace, bool direct,
                            std::string& error)
{
    m_Header = header;
    m_strPath = path;
    const std::string& format = header.m_strFormat;
    // One byte per pixel keeps the defaults of one 8-bit sample. Two bytes mean one 16-bit sample,
    // and three or four mean that many 8-bit samples. The swap is chosen by the format's
    // beginning, so that bgr8 and bgra8 both match.
    switch (header.m_nBytesPerPixel) {
        case 1:
            break;
        case 2:
            m_nBits = 16;
            break;
        case 3:
        case 4:
            m_nSamples = header.m_nBytesPerPixel;
            m_bSwapRedBlue = format.rfind("bgr", 0) == 0;
            break;
        default:
            error = "camrec records 1 to 4 bytes per pixel, not " + std::to_string(header.m_nBytesPerPixel) + " (" +
                    format + ")";
            return false;
    }
    m_nFrameBytes = static_cast<std::size_t>(header.m_nWidth) * static_cast<std::size_t>(header.m_nHeight) *
                    static_cast<std::size_t>(header.m_nBytesPerPixel);
    // A chunk takes a frame or more, and what a page adds; 4 of them: one being filled, the rest
    // with the writer, which keeps the disk busy while the next frame is copied.
    const std::size_t target = 16u << 20;
    // For 1920 x 1080 at 3 bytes, two frames are 12441600 bytes, so the 16777216 of target win and
    // a chunk is 16846848 bytes. For 4096 x 3000 at 2 bytes, two frames are 49152000 bytes and the
    // chunk grows to 49221632.
    const std::size_t chunk = std::max(target, m_nFrameBytes * 2) + kDescriptionBytes * 4 + (64u << 10);
    // The file has to exist before libtiff opens, because opening for writing sends the TIFF
    // header through WriteProc at once.
    if (!m_File.Create(path, replace, direct, false, chunk, 4, error)) {
        return false;
    }
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) {
        error = "out of memory";
        return false;
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, TiffMessage, this);
    TIFFOpenOptionsSetWarningHandlerExtR(options, IgnoreWarning, this);
    // w: write, 8: BigTIFF, l: little-endian, m: no memory mapping.
    m_pTiff = TIFFClientOpenExt(path.c_str(), "w8lm", static_cast<thandle_t>(this), ReadProc, WriteProc, SeekProc,
                                CloseProc, SizeProc, MapProc, UnmapProc, options);
    TIFFOpenOptionsFree(options);
    if (m_pTiff == nullptr) {
        error = "libtiff could not start " + path + (m_strTiffMessage.empty() ? "" : ": " + m_strTiffMessage);
        return false;
    }
    return true;
}

unsigned char* CTiffRecording::FrameDestination()
{
    if (Failed()) {
        return nullptr;
    }
    // WritePage asks for the end pointer again with the same size and takes the frame from there,
    // so the frame must be complete before that call and nothing else may be written in between.
    return m_File.EndPointer(m_nFrameBytes);
}

std::string CTiffRecording::Description(const CPageRecord& r, const CRecordingEnd* end) const
{
    std::string text = "{\"camrec\": 1";
    // Page 0 is known in two ways: while it is being written no page is listed yet, and when
    // Finish rewrites it the record passed is m_FirstRecord itself. The test compares addresses,
    // so a copy of that record would get the short text of a later page.
    const bool first = m_Pages.empty() || &r == &m_FirstRecord;
    if (first) {
        const CRecordingHeader& h = m_Header;
        const std::string cfa = FilterPattern(h.m_strFormat);
        text += ", \"recording\": {\"block\": " + Quoted(h.m_strBlock) + ", \"width\": " + std::to_string(h.m_nWidth) +
                ", \"height\": " + std::to_string(h.m_nHeight) +
                ", \"bytes_per_pixel\": " + std::to_string(h.m_nBytesPerPixel) +
                ", \"format\": " + Quoted(h.m_strFormat) + ", \"cfa\": " + (cfa.empty() ? "null" : Quoted(cfa)) +
                ", \"slots\": " + std::to_string(h.m_nSlots) +
                ", \"camera_index\": " + std::to_string(h.m_nCameraIndex) +
                ", \"start_time_ns\": " + Number(h.m_nStartTime);
        if (h.m_bKeepLast) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", h.m_dKeepLastSeconds);
            text += ", \"keep_last_s\": " + std::string(seconds);
        }
        text += "}";
    }
    text += ", \"frame\": {\"sequence\": " + Number(r.m_nSequence) + ", \"acquisition\": " + Number(r.m_nAcquisition) +
            ", \"receive_time_ns\": " + Number(r.m_nReceiveTime) +
            ", \"camera_timestamp\": " + Number(r.m_nCameraTimestamp) +
            ", \"camera_frame_id\": " + Number(r.m_nCameraFrameId) + ", \"trigger\": " + Number(r.m_nTrigger) +
            ", \"missed\": " + Number(r.m_nMissed) + ", \"dropped\": " + Number(r.m_nDropped) + "}";
    if (first) {
        // Page 0 starts out as not finished, and that text stays in the file if Finish never runs.
        // The rewritten text counts the pages still listed, so Finish has to drop lost pages
        // before it asks for this.
        if (end == nullptr) {
            text += ", \"end\": {\"finished\": false}";
        } else {
            text += ", \"end\": {\"finished\": " +
                    std::string(end->m_strStoppedBy.rfind("error", 0) == 0 ? "false" : "true") +
                    ", \"frames\": " + Number(m_Pages.size()) + ", \"missed\": " + Number(end->m_nMissed) +
                    ", \"dropped\": " + Number(end->m_nDropped) + ", \"discarded\": " + Number(end->m_nDiscarded) +
                    ", \"stop_time_ns\": " + Number(end->m_nStopTime) +
                    ", \"stopped_by\": " + Quoted(end->m_strStoppedBy) + "}";
        }
    }
    text += "}";
    // The fixed size (the terminating NUL included) keeps every page the same size; a text too
    // long for it (a very long block name) is cut, which only that page's JSON would notice.
    text.resize(kDescriptionBytes - 1, ' ');
    return text;
}

// Reads a little-endian number from the file whatever the machine's own byte order, starting with
// the highest byte: 08 00 00 00 00 00 00 00 gives 8. It moves the file's position, and a short
// read returns false with value untouched.
bool CTiffRecording::ReadU64(std::uint64_t offset, std::uint64_t& value)
{
    unsigned char bytes[8];
    m_File.Seek(offset);
    if (m_File.Read(bytes, sizeof bytes) != static_cast<long long>(sizeof bytes)) {
        return false;
    }
    value = 0;
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | bytes[i];
    }
    return true;
}

bool CTiffRecording::WritePage(const CPageRecord& record)
{
    if (Failed()) {
        return false;
    }
    unsigned char* data = m_File.EndPointer(m_nFrameBytes);
    if (data == nullptr) {
        return Fail("no room for the frame in the write buffer");
    }
    // Swaps the first and third byte of each pixel in place, within the write buffer: B G R A
    // becomes R G B A, with green and the fourth byte left alone. The limit i + 2 keeps the last
    // access inside the frame.
    if (m_bSwapRedBlue) {
        const std::size_t step = static_cast<std::size_t>(m_nSamples);
        for (std::size_t i = 0; i + 2 < m_nFrameBytes; i += step) {
            std::swap(data[i], data[i + 2]);
        }
    }
    TIFF* const tif = m_pTiff;
    // Must come before the page is listed, since Description takes an empty m_Pages as the sign of
    // page 0.
    const std::string description = Description(record, nullptr);
    const bool first = m_Pages.empty();
    if (first) {
        m_FirstRecord = record;
    }
    const bool colour = m_nSamples >= 3;
    // The chain stops at the first tag libtiff refuses. Rows per strip equal the height, so the
    // whole frame is strip 0, which is the only one written below.
    bool set = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(m_Header.m_nWidth)) == 1 &&
               TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(m_Header.m_nHeight)) == 1 &&
               TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(m_nBits)) == 1 &&
               TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(m_nSamples)) == 1 &&
               TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) == 1 &&
               TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, colour ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) == 1 &&
               TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
               TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(m_Header.m_nHeight)) == 1 &&
               TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) == 1 &&
               TIFFSetField(tif, TIFFTAG_SOFTWARE, "camrec") == 1 &&
               TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description.c_str()) == 1;
    // RGB accounts for three samples, so a fourth has to be declared as extra. It is marked
    // unspecified, which makes no claim that it holds transparency.
    if (set && m_nSamples == 4) {
        const std::uint16_t extra[1] = {EXTRASAMPLE_UNSPECIFIED};
        set = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra) == 1;
    }
    if (!set) {
        return Fail("libtiff refused the page's tags");
    }
    // A raw strip goes out as it stands, without libtiff's byte swapping, so 16-bit samples must
    // already be little-endian like the file.
    if (TIFFWriteRawStrip(tif, 0, data, static_cast<tmsize_t>(m_nFrameBytes)) != static_cast<tmsize_t>(m_nFrameBytes)) {
        return Fail("cannot write frame " + std::to_string(m_Pages.size() + 1));
    }
    if (first) {
        m_strWatch = description;
    }
    // Taken after the strip and before the directory, so it marks where this page's directory data
    // can begin at the earliest.
    const std::uint64_t before = m_File.Size();
    if (TIFFWriteDirectory(tif) != 1) {
        return Fail("cannot write the directory of frame " + std::to_string(m_Pages.size() + 1));
    }
    // Where libtiff put the directory: the last one's next-directory field says.
    std::uint64_t directory = 0;
    std::uint64_t entries = 0;
    // m_nNextField still belongs to the page before, or to the file header for page 0, and libtiff
    // has just linked the new directory there. An offset below before would point into older data,
    // so it counts as a failure.
    if (!ReadU64(m_nNextField, directory) || directory < before || !ReadU64(directory, entries)) {
        return Fail("the directory of frame " + std::to_string(m_Pages.size() + 1) + " is not where it belongs");
    }
    if (first) {
        // Page 0's description, found among the page's bytes so that its end can be rewritten.
        const std::uint64_t end = m_File.Size();
        std::string bytes(static_cast<std::size_t>(end - before), '\0');
        // The search starts behind the strip, so pixels cannot be mistaken for the text and only a
        // little has to be read back.
        m_File.Seek(before);
        if (m_File.Read(bytes.data(), bytes.size()) != static_cast<long long>(bytes.size())) {
            return Fail("cannot read the first page back");
        }
        const std::size_t at = bytes.find(m_strWatch);
        if (at == std::string::npos) {
            return Fail("the first page's description is not where it belongs");
        }
        m_nDescriptionOffset = before + at;
    }
    // A BigTIFF directory is an 8-byte count, 20 bytes for each entry, then the link to the next
    // one. A directory at 1000 with 13 entries has its link at 1000 + 8 + 260 = 1268.
    m_nNextField = directory + 8 + entries * 20;
    // The page is listed before Commit, so the message below needs no + 1, and Finish can still
    // keep the page if its bytes reached the disk.
    m_Pages.push_back(Page{m_nNextField, m_File.Size()});
    // Everything before this directory goes to the disk; the directory stays in the window,
    // since the next one's link is written into it.
    if (!m_File.Commit(directory, m_nFrameBytes + kDescriptionBytes * 2 + 4096, false)) {
        return Fail("cannot write frame " + std::to_string(m_Pages.size()));
    }
    return true;
}

bool CTiffRecording::Finish(const CRecordingEnd& end)
{
    if (!Failed()) {
        if (!m_File.Finish(false)) {
            Fail("cannot finish the file");
        }
    }
    CRecordingEnd how = end;
    if (Failed()) {
        // Keep the pages that reached the disk whole: cut the file after the last of them and end
        // the chain of directories there.
        if (how.m_strStoppedBy.rfind("error", 0) != 0) {
            how.m_strStoppedBy = "error: " + GetReason();
        }
        const std::uint64_t durable = m_File.GetDurable();
        std::size_t whole = 0;
        // Pages end at rising offsets, so the count can stop at the first one beyond the durable
        // size: with ends at 100, 200 and 300 and 250 bytes durable, two pages stay and the file
        // is cut at 200.
        while (whole < m_Pages.size() && m_Pages[whole].m_nEnd <= durable) {
            ++whole;
        }
        m_Pages.resize(whole);
        if (whole == 0) {
            m_File.Truncate(0);
            return false;
        }
        const unsigned char zero[8] = {};
        m_File.Truncate(m_Pages.back().m_nEnd);
        // This link may still point at a page that was just cut away; zero marks the last
        // directory of a TIFF.
        m_File.Overwrite(m_Pages.back().m_nNextField, zero, sizeof zero);
    }
    bool done = true;
    if (!m_Pages.empty()) {
        // m_FirstRecord itself is passed, so Description recognises page 0. The text has the same
        // fixed length as the first one and overwrites it without moving anything.
        const std::string description = Description(m_FirstRecord, &how);
        done = m_File.Overwrite(m_nDescriptionOffset, description.data(), description.size());
    }
    // Sync stands first so that it runs even when the overwrite failed. After an earlier failure
    // the result stays false, although the file was cut back to whole pages.
    done = m_File.Sync() && done;
    return done && !Failed();
}
