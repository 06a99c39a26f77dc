// CZeqImageData: the image in memory, its regions, and saving it through the format writers.
#include "ZeqImageData.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <utility>

#include "ImageWriters.h"
#include "MoveOver.h"

namespace {

enum class FileFormat { Unknown, Png, Jpeg, Bmp, Netpbm };

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(const char* text, std::size_t length, const char* lowerWord)
{
    if (length != std::strlen(lowerWord)) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (LowerAscii(text[i]) != lowerWord[i]) {
            return false;
        }
    }
    return true;
}

// The format named by the file name's extension: the text after the last '.' of the last path
// component, in any case. Both '/' and '\\' separate components, so a host's Windows path reads
// the same everywhere. A name that only starts with a dot (".png") has no extension.
FileFormat FormatFromPath(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            name = p + 1;
        }
    }
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr || dot == name) {
        return FileFormat::Unknown;
    }
    const char* ext = dot + 1;
    const std::size_t length = std::strlen(ext);
    if (EqualsIgnoringCase(ext, length, "png")) {
        return FileFormat::Png;
    }
    if (EqualsIgnoringCase(ext, length, "jpg") || EqualsIgnoringCase(ext, length, "jpeg")) {
        return FileFormat::Jpeg;
    }
    if (EqualsIgnoringCase(ext, length, "bmp")) {
        return FileFormat::Bmp;
    }
    if (EqualsIgnoringCase(ext, length, "pgm") || EqualsIgnoringCase(ext, length, "ppm")) {
        return FileFormat::Netpbm;
    }
    return FileFormat::Unknown;
}

// Whether the format can keep pixels of this many channels at all (size limits are the writers').
bool FormatHolds(FileFormat format, int channels)
{
    switch (format) {
        case FileFormat::Png:
        case FileFormat::Netpbm:
            return true;
        case FileFormat::Jpeg:
        case FileFormat::Bmp:
            return channels != 2;
        case FileFormat::Unknown:
            break;
    }
    return false;
}

bool WriteFormat(FileFormat format, const zeqimage::ImageView& view, int quality, std::FILE* file)
{
    switch (format) {
        case FileFormat::Png:
            return zeqimage::WritePng(view, file);
        case FileFormat::Jpeg:
            return zeqimage::WriteJpeg(view, quality, file);
        case FileFormat::Bmp:
            return zeqimage::WriteBmp(view, file);
        case FileFormat::Netpbm:
            return zeqimage::WriteNetpbm(view, file);
        case FileFormat::Unknown:
            break;
    }
    return false;
}

// A token for a temporary file name that no other save (in this or another process) is using.
std::string UniqueToken()
{
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t value = counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
    value ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
        std::random_device device;
        value ^= (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
        // No entropy source: the counter and the clock still separate this process's saves.
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

bool FileExists(const char* path)
{
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    std::fclose(file);
    return true;
}

// The file being written beside the target. Closed and removed on destruction unless it has been
// moved over the target, so a failed save leaves nothing behind. Used by one SaveImage call.
// Every path goes through the C library's narrow calls, so all of them read a path alike.
class CTemporaryFile {
public:
    CTemporaryFile() = default;
    ~CTemporaryFile() { Discard(); }
    CTemporaryFile(const CTemporaryFile&) = delete;
    CTemporaryFile& operator=(const CTemporaryFile&) = delete;

    // Creates a new, empty file in the target's folder; false when none can be created there.
    bool Create(const std::string& target)
    {
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::string candidate = target + "." + UniqueToken() + ".tmp";
            if (FileExists(candidate.c_str())) {
                continue;
            }
            m_pFile = std::fopen(candidate.c_str(), "wb");
            if (m_pFile == nullptr) {
                return false;  // the folder cannot be written (or does not exist)
            }
            m_strPath = std::move(candidate);
            return true;
        }
        return false;
    }

    std::FILE* File() const { return m_pFile; }

    // Flushes and closes the file and moves it over target; false on any failure.
    bool Commit(const std::string& target)
    {
        std::FILE* file = m_pFile;
        m_pFile = nullptr;
        const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
        const bool closed = std::fclose(file) == 0;
        if (!flushed || !closed || !zeqimage::MoveOver(m_strPath.c_str(), target.c_str())) {
            return false;
        }
        m_strPath.clear();
        return true;
    }

private:
    void Discard() noexcept
    {
        if (m_pFile != nullptr) {
            std::fclose(m_pFile);
            m_pFile = nullptr;
        }
        if (!m_strPath.empty()) {
            std::remove(m_strPath.c_str());
            m_strPath.clear();
        }
    }

    std::FILE* m_pFile = nullptr;
    std::string m_strPath;
};

}  // namespace

CZeqImageData::CZeqImageData() : m_nWidth(0), m_nHeight(0), m_nDepth(0), m_nChannels(0), m_pPixels(nullptr) {}

CZeqImageData::~CZeqImageData()
{
    delete[] m_pPixels;
    m_pPixels = nullptr;
}

int CZeqImageData::CreateImage(int width, int height, int depth, int channels)
{
    if (width < 1 || height < 1 || depth != 8 || channels < 1 || channels > 4) {
        return 0;
    }
    const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
    if (pixels > INT_MAX / channels) {
        return 0;
    }
    const int size = static_cast<int>(pixels) * channels;
    if (m_pPixels != nullptr && size == GetImageSize()) {
        std::memset(m_pPixels, 0, static_cast<std::size_t>(size));
    } else {
        unsigned char* fresh = new (std::nothrow) unsigned char[static_cast<std::size_t>(size)]();
        if (fresh == nullptr) {
            return 0;
        }
        delete[] m_pPixels;
        m_pPixels = fresh;
    }
    m_nWidth = width;
    m_nHeight = height;
    m_nDepth = depth;
    m_nChannels = channels;
    return 1;
}

int CZeqImageData::GetWidth() const { return m_nWidth; }

int CZeqImageData::GetHeight() const { return m_nHeight; }

int CZeqImageData::GetDepth() const { return m_nDepth; }

int CZeqImageData::GetChannels() const { return m_nChannels; }

int CZeqImageData::GetImageSize() const
{
    // CreateImage only keeps geometries whose product fits.
    return m_nWidth * m_nHeight * m_nChannels;
}

char* CZeqImageData::GetImageBuffer() { return reinterpret_cast<char*>(m_pPixels); }

int CZeqImageData::GetSubImage(int left, int top, int width, int height, int channels, unsigned char* destination)
{
    if (m_pPixels == nullptr || destination == nullptr || channels != m_nChannels) {
        return 0;
    }
    // Compared as differences, so that left + width cannot overflow.
    if (left < 0 || top < 0 || width < 1 || height < 1 || left > m_nWidth - width || top > m_nHeight - height) {
        return 0;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    const std::size_t stride = static_cast<std::size_t>(m_nWidth) * static_cast<std::size_t>(channels);
    const unsigned char* source = m_pPixels + static_cast<std::size_t>(top) * stride +
                                  static_cast<std::size_t>(left) * static_cast<std::size_t>(channels);
    for (int y = 0; y < height; ++y) {
        std::memcpy(destination, source, rowBytes);
        destination += rowBytes;
        source += stride;
    }
    return 1;
}

int CZeqImageData::SaveImage(const CString& path, int quality)
{
    if (m_pPixels == nullptr) {
        return 0;
    }
    const FileFormat format = FormatFromPath(path.GetString());
    if (format == FileFormat::Unknown || !FormatHolds(format, m_nChannels)) {
        return 0;
    }
    const zeqimage::ImageView view{m_pPixels, m_nWidth, m_nHeight, m_nChannels};
    try {
        const std::string target(path.GetString());
        CTemporaryFile temporary;
        if (!temporary.Create(target)) {
            return 0;
        }
        if (!WriteFormat(format, view, quality, temporary.File())) {
            return 0;
        }
        return temporary.Commit(target) ? 1 : 0;
    } catch (...) {
        // No memory for a path name: the temporary file, if there was one, is already gone.
        return 0;
    }
}
