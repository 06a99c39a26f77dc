// Reading a camrec recording for playback: its directories, records and frames, each offset checked.
#include "SapRecordingFile.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Bounds what one directory may claim before any of it is read: ParsePage sizes its stack array
// from this, 64 * 20 + 8 = 1288 bytes, so a larger count has to be refused before the entries are
// read.
constexpr std::uint64_t kMaxEntries = 64;
// The largest signed 32-bit value. Width and height may each be up to 65535, so the sides alone do
// not keep a frame below it: 65535 x 65535 at one byte per pixel is 4294836225 bytes and is
// refused.
constexpr std::uint64_t kMaxFrameBytes = 2147483647u;
// The description's length comes from the file and decides the size of a string, so it is capped
// before the allocation.
constexpr std::size_t kMaxDescription = 64 * 1024;

// TIFF tag numbers of the directory entries that ParsePage looks at; entries with other tags are
// passed over.
constexpr std::uint16_t kTagWidth = 256;
constexpr std::uint16_t kTagHeight = 257;
constexpr std::uint16_t kTagBits = 258;
constexpr std::uint16_t kTagCompression = 259;
constexpr std::uint16_t kTagDescription = 270;
constexpr std::uint16_t kTagOffsets = 273;
constexpr std::uint16_t kTagSamples = 277;
constexpr std::uint16_t kTagCounts = 279;

// Puts a number together from its highest byte down, so the result does not depend on the host's
// byte order and p needs no alignment. The bytes 80 02 give 0x02 << 8 | 0x80 = 640. At most 8
// bytes fit the result.
std::uint64_t Little(const unsigned char* p, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = value << 8 | p[i];
    }
    return value;
}

// One directory entry as read. A tag that the directory lacks keeps these defaults, so Single
// refuses it through m_bFound and a check of m_nType fails on 0.
struct Entry {
    std::uint16_t m_nType = 0;
    std::uint64_t m_nCount = 0;
    std::uint64_t m_nValue = 0;  // the value itself when it fits in 8 bytes, else its offset
    bool m_bFound = false;
};

// A single number of a directory entry (SHORT, LONG or LONG8).
bool Single(const Entry& entry, std::uint64_t& value)
{
    // A count of 1 also means that the value sits in the entry itself, so no offset has to be
    // followed. For the strip tags it ensures that the pixels are one contiguous run.
    if (!entry.m_bFound || entry.m_nCount != 1) {
        return false;
    }
    switch (entry.m_nType) {
        case 3:
            // A short value fills only the first bytes of the 8-byte field; the mask drops
            // whatever the file left in the rest.
            value = entry.m_nValue & 0xFFFFu;
            return true;
        case 4:
            value = entry.m_nValue & 0xFFFFFFFFu;
            return true;
        case 16:
            value = entry.m_nValue;
            return true;
        default:
            return false;
    }
}

// The number after "key": in a record, or false.
bool JsonNumber(const std::string& text, const char* key, std::uint64_t& value)
{
    // The match is literal, with exactly one space after the colon, and the first occurrence in
    // the text counts. Text written with other spacing is not found.
    const std::string pattern = std::string("\"") + key + "\": ";
    const std::size_t at = text.find(pattern);
    if (at == std::string::npos) {
        return false;
    }
    std::size_t i = at + pattern.size();
    // At least one digit is required, so a negative number, a quoted one or null is refused rather
    // than read as 0.
    if (i >= text.size() || text[i] < '0' || text[i] > '9') {
        return false;
    }
    value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tests for overflow before multiplying. The maximum is 18446744073709551615: with
        // 1844674407370955161 read so far, a next digit of 5 still passes, while 6 lowers the
        // limit to ...160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

// Like JsonNumber, but for a quoted value. It ends at the next quote without regard to escapes,
// and one longer than 15 characters is refused, which keeps what a file can put into the format
// name short. value is left alone on failure.
bool JsonWord(const std::string& text, const char* key, std::string& value)
{
    const std::string pattern = std::string("\"") + key + "\": \"";
    const std::size_t at = text.find(pattern);
    if (at == std::string::npos) {
        return false;
    }
    const std::size_t start = at + pattern.size();
    const std::size_t end = text.find('"', start);
    if (end == std::string::npos || end - start > 15) {
        return false;
    }
    value = text.substr(start, end - start);
    return true;
}

// text as it may stand in a message: bytes outside printable ASCII, and backslashes, as \xNN.
std::string Printable(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        // char may be signed, so without the cast a byte such as 0xe9 could be negative and give a
        // wrong index into kDigits. It comes out as \xe9, and a backslash as \x5c, so an escape
        // cannot be confused with text from the file.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f || c == '\\') {
            static const char kDigits[] = "0123456789abcdef";
            out += "\\x";
            out += kDigits[u >> 4];
            out += kDigits[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// Whether format is a block's pixel format whose frames are pages of samples samples of depth
// bits: a format a file names goes into the block as it stands, so readers must find it true.
bool FormatFits(const std::string& format, std::uint64_t samples, std::uint64_t depth)
{
    static const struct {
        const char* m_pszName;
        std::uint64_t m_nSamples;
        std::uint64_t m_nDepth;
    } kFormats[] = {{"mono8", 1, 8},     {"mono16", 1, 16},   {"bgr8", 3, 8},      {"bgra8", 4, 8},
                    {"bayer_rg8", 1, 8}, {"bayer_gr8", 1, 8}, {"bayer_gb8", 1, 8}, {"bayer_bg8", 1, 8}};
    if (format == "unknown") {
        return true;  // camrec records an unnamed layout by its bytes per pixel alone
    }
    for (const auto& known : kFormats) {
        if (format == known.m_pszName) {
            return samples == known.m_nSamples && depth == known.m_nDepth;
        }
    }
    return false;
}

}  // namespace

SapRecordingFile::SapRecordingFile() = default;
SapRecordingFile::~SapRecordingFile() = default;

// Compares by subtraction, since offset + bytes could wrap around for an offset taken from the
// file. With a size of 100, offset 90 and 20 bytes, 20 <= 10 fails and no read is tried. A short
// read counts as failure too. m_pReader and m_nSize must be set first, as Open does.
bool SapRecordingFile::ReadExactly(std::uint64_t offset, void* data, std::size_t bytes)
{
    return offset <= m_nSize && bytes <= m_nSize - offset &&
           m_pReader->ReadAt(offset, data, bytes) == static_cast<long long>(bytes);
}

// Walks the chain of directories from the header and lets ParsePage check each and append it to
// m_Pages; no pixels are read here. A file cut short still opens with the whole pages before the
// cut and m_bComplete false, whereas a malformed directory fails the call.
bool SapRecordingFile::Open(const std::string& path, std::string& error)
{
    m_strPath = path;
    const std::string where = "recording '" + path + "'";
    m_pReader = Reader::Open(path, error);
    if (!m_pReader) {
        error = "cannot open " + where + ": " + error;
        return false;
    }
    m_nSize = m_pReader->Size();
    unsigned char header[16];
    if (!ReadExactly(0, header, sizeof header)) {
        error = where + " is too short for a BigTIFF header";
        return false;
    }
    static const unsigned char kHeader[8] = {'I', 'I', 0x2B, 0, 8, 0, 0, 0};
    if (std::memcmp(header, kHeader, sizeof kHeader) != 0) {
        error = where + " is not a little-endian BigTIFF (not a camrec recording)";
        return false;
    }
    // An offset of 0 ends the chain. If it already stands in the header, the loop does not run and
    // the file is refused below for having no pages.
    std::uint64_t offset = Little(header + 8, 8);
    std::uint64_t previous = 0;
    while (offset != 0) {
        // Directories follow their pixels, so a recording's lie at rising offsets: anything else
        // (a loop among them) is not one.
        if (offset <= previous) {
            error =
                where + ": its directories do not follow one another (a loop at offset " + std::to_string(offset) + ")";
            return false;
        }
        previous = offset;
        std::uint64_t next = 0;
        bool cut = false;
        // The number of pages kept so far is the index of the new one, so index 0 is the page that
        // sets the geometry.
        if (!ParsePage(offset, m_Pages.size(), next, cut, error)) {
            return false;
        }
        if (cut) {
            m_bComplete = false;
            break;
        }
        offset = next;
    }
    if (m_Pages.empty()) {
        error = where + " holds no whole frame (cut short before its first page ended)";
        return false;
    }
    return true;
}

// Has three outcomes: false with the reason for a page that is not camrec's, true with cut set
// when the file stops within the page, and true with the page appended and next set. A cut page is
// not appended, so Open must look at cut before it follows next.
bool SapRecordingFile::ParsePage(std::uint64_t offset, std::size_t index, std::uint64_t& next, bool& cut,
                                 std::string& error)
{
    const std::string where = "recording '" + m_strPath + "', page " + std::to_string(index);
    unsigned char countBytes[8];
    if (offset % 2 != 0 || !ReadExactly(offset, countBytes, sizeof countBytes)) {
        cut = true;  // the chain runs past the end: a file cut short
        return true;
    }
    // The count must pass this check before entryBytes is computed, since that size decides how
    // much is read into the fixed array.
    const std::uint64_t count = Little(countBytes, 8);
    if (count == 0 || count > kMaxEntries) {
        error = where + ": " + std::to_string(count) + " directory entries (not a camrec recording)";
        return false;
    }
    unsigned char entries[kMaxEntries * 20 + 8];
    // Each entry takes 20 bytes, and the 8 after the last one hold the next directory's offset, so
    // a single read gets both.
    const std::size_t entryBytes = static_cast<std::size_t>(count) * 20 + 8;
    if (!ReadExactly(offset + 8, entries, entryBytes)) {
        cut = true;
        return true;
    }
    Entry width, height, bits, compression, description, strips, samples, counts;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* e = entries + i * 20;
        Entry entry;
        entry.m_nType = static_cast<std::uint16_t>(Little(e + 2, 2));
        entry.m_nCount = Little(e + 4, 8);
        entry.m_nValue = Little(e + 12, 8);
        entry.m_bFound = true;
        // An entry is 2 bytes of tag, 2 of type, 8 of count and 8 of value or offset. If a tag is
        // repeated, the last entry wins.
        switch (Little(e, 2)) {
            case kTagWidth:
                width = entry;
                break;
            case kTagHeight:
                height = entry;
                break;
            case kTagBits:
                bits = entry;
                break;
            case kTagCompression:
                compression = entry;
                break;
            case kTagDescription:
                description = entry;
                break;
            case kTagOffsets:
                strips = entry;
                break;
            case kTagSamples:
                samples = entry;
                break;
            case kTagCounts:
                counts = entry;
                break;
            default:
                break;
        }
    }
    next = Little(entries + count * 20, 8);
    // packing starts at 1, uncompressed, so a directory without a compression tag is accepted.
    std::uint64_t w = 0, h = 0, spp = 0, stripOffset = 0, stripBytes = 0, packing = 1;
    if (!Single(width, w) || !Single(height, h) || !Single(samples, spp) || !Single(strips, stripOffset) ||
        !Single(counts, stripBytes)) {
        error = where + ": not one strip of one size (not a camrec recording)";
        return false;
    }
    if (compression.m_bFound && (!Single(compression, packing) || packing != 1)) {
        error = where + " is compressed; camrec writes none";
        return false;
    }
    // One 16-bit depth per sample. With at most 4 samples, which the layout check below enforces,
    // these take no more than 8 bytes and so lie in the entry itself, where the depth is read
    // from.
    if (bits.m_nType != 3 || bits.m_nCount != spp) {
        error = where + ": bits per sample do not match its samples";
        return false;
    }
    const std::uint64_t depth = bits.m_nValue & 0xFFFFu;  // the first; camrec's are all the same
    if (w < 1 || w > 65535 || h < 1 || h > 65535 || !(spp == 1 || spp == 3 || spp == 4) ||
        !(depth == 8 || (depth == 16 && spp == 1))) {
        error = where + " claims " + std::to_string(w) + " x " + std::to_string(h) + " pixels of " +
                std::to_string(spp) + " samples of " + std::to_string(depth) + " bits: no camrec layout";
        return false;
    }
    // The checks above bound each factor, so the product cannot overflow 64 bits. For example, 640
    // x 480 with 3 samples of 8 bits gives 921600 bytes, and the strip must have exactly that
    // length.
    const std::uint64_t frameBytes = w * h * spp * depth / 8;
    if (frameBytes > kMaxFrameBytes || stripBytes != frameBytes) {
        error = where + " holds " + std::to_string(stripBytes) + " bytes, not the " + std::to_string(frameBytes) +
                " of its size";
        return false;
    }
    // An error and not a cut: pixels come before their directory, so a file cut short that still
    // has the directory has the pixels as well.
    if (stripOffset > m_nSize || frameBytes > m_nSize - stripOffset) {
        error = where + ": its pixels lie past the end of the file";
        return false;
    }
    // A text of 8 bytes or fewer would be stored in the entry itself, and m_nValue would then be
    // characters instead of the offset that is read below.
    if (description.m_nType != 2 || description.m_nCount <= 8 || description.m_nCount > kMaxDescription) {
        error = where + " has no camrec description (not a camrec recording)";
        return false;
    }
    std::string text(static_cast<std::size_t>(description.m_nCount), '\0');
    if (!ReadExactly(description.m_nValue, text.data(), text.size())) {
        // Only when no further directory lies inside the file can the missing text be the result
        // of a cut. If next points into the file, data follows this page and the offset itself is
        // wrong.
        if (next == 0 || next >= m_nSize) {
            cut = true;  // the last page, cut short after its directory: a recorder that was killed
            return true;
        }
        error = where + ": its description lies past the end of the file";
        return false;
    }
    // The stored count includes the terminating zero; the text ends at the first one, so that
    // nothing after it is searched.
    text.resize(std::strlen(text.c_str()));
    if (text.rfind("{\"camrec\": 1", 0) != 0) {
        error = where + "'s description is not camrec's (not a camrec recording)";
        return false;
    }
    Page page;
    page.m_nOffset = stripOffset;
    if (!JsonNumber(text, "sequence", page.m_nSequence) || !JsonNumber(text, "missed", page.m_nMissed) ||
        !JsonNumber(text, "receive_time_ns", page.m_nReceiveTime) ||
        !JsonNumber(text, "camera_timestamp", page.m_nCameraTimestamp) ||
        !JsonNumber(text, "camera_frame_id", page.m_nCameraFrameId)) {
        error = where + " has no frame record";
        return false;
    }
    // The first page fixes geometry and format for the whole recording. Later pages must match its
    // size, samples and depth, because ReadFrame and ReadFrameAligned use the one m_nFrameBytes
    // for all of them; their format name is not read.
    if (index == 0) {
        m_nWidth = static_cast<int>(w);
        m_nHeight = static_cast<int>(h);
        m_nSamples = static_cast<int>(spp);
        m_nBits = static_cast<int>(depth);
        m_nBytesPerPixel = static_cast<int>(spp * depth / 8);
        m_nFrameBytes = static_cast<std::size_t>(frameBytes);
        if (!JsonWord(text, "format", m_strFormat)) {
            error = where + " does not say the recording's pixel format";
            return false;
        }
        if (!FormatFits(m_strFormat, spp, depth)) {
            error = where + " names the pixel format \"" + Printable(m_strFormat) + "\", which its " +
                    std::to_string(spp) + " samples of " + std::to_string(depth) + " bits are not";
            return false;
        }
        // Matches bgr8 and bgra8. A layout named "unknown" is handed out in the order in which it
        // is stored, even with 3 or 4 samples.
        m_bSwapRedBlue = spp >= 3 && m_strFormat.rfind("bgr", 0) == 0;
    } else if (static_cast<int>(w) != m_nWidth || static_cast<int>(h) != m_nHeight ||
               static_cast<int>(spp) != m_nSamples || static_cast<int>(depth) != m_nBits) {
        error = where + " has another geometry than page 0";
        return false;
    }
    try {
        m_Pages.push_back(page);
    } catch (const std::bad_alloc&) {
        error = "out of memory for the pages of recording '" + m_strPath + "'";
        return false;
    }
    return true;
}

// destination must have room for m_nFrameBytes. The frame is read straight into it and its colours
// are then swapped in place, so after a failure its contents must not be used.
bool SapRecordingFile::ReadFrame(std::size_t index, unsigned char* destination, std::string& error)
{
    if (index >= m_Pages.size() || !ReadExactly(m_Pages[index].m_nOffset, destination, m_nFrameBytes)) {
        error = "cannot read frame " + std::to_string(index) + " of recording '" + m_strPath + "'";
        return false;
    }
    SwapRedBlue(destination);
    return true;
}

// The buffer size ReadFrameAligned needs for whichever frame is asked for. With blocks of 4096 and
// frames of 5000 bytes it is (5000 + 8191) / 4096 = 3 blocks, 12288 bytes, enough even when a
// frame starts at a block's last byte.
std::size_t SapRecordingFile::GetAlignedSpan() const
{
    // A frame that starts anywhere in a block ends at most one block further than its own size.
    return (m_nFrameBytes + 2 * kAlignment - 1) / kAlignment * kAlignment;
}

// Reads whole blocks around the frame and points frame at its first byte inside buffer, so the
// frame lives only as long as the caller's buffer, which needs GetAlignedSpan bytes. frame is set
// only on success and is in general not aligned itself.
bool SapRecordingFile::ReadFrameAligned(std::size_t index, unsigned char* buffer, unsigned char*& frame,
                                        std::string& error)
{
    if (index >= m_Pages.size()) {
        error = "no frame " + std::to_string(index) + " in recording '" + m_strPath + "'";
        return false;
    }
    // Open checked that the frame lies inside the file; the blocks around it may reach past its
    // end, where the read is short.
    const std::uint64_t offset = m_Pages[index].m_nOffset;
    // Rounds the start down and the end up to whole blocks. With blocks of 4096, a 5000-byte frame
    // at offset 10000 gives start 8192, lead 1808 and 8192 bytes to read.
    const std::uint64_t start = offset / kAlignment * kAlignment;
    const std::size_t lead = static_cast<std::size_t>(offset - start);
    const std::size_t bytes = (lead + m_nFrameBytes + kAlignment - 1) / kAlignment * kAlignment;
    // Only the bytes up to the frame's end are required, so a short read in the last block is
    // accepted. The comparison is signed, so a negative result counts as a failure.
    if (m_pReader->ReadAligned(start, buffer, bytes) < static_cast<long long>(lead + m_nFrameBytes)) {
        error = "cannot read frame " + std::to_string(index) + " of recording '" + m_strPath + "'";
        return false;
    }
    frame = buffer + lead;
    SwapRedBlue(frame);
    return true;
}

// Exchanges the first and third sample of each pixel in place, so it must run exactly once per
// read. Only 8-bit layouts get here, so a sample is one byte and the step is 3 or 4; a fourth
// sample stays where it is.
void SapRecordingFile::SwapRedBlue(unsigned char* frame) const
{
    if (m_bSwapRedBlue) {
        const std::size_t step = static_cast<std::size_t>(m_nSamples);
        for (std::size_t i = 0; i + 2 < m_nFrameBytes; i += step) {
            std::swap(frame[i], frame[i + 2]);
        }
    }
}
