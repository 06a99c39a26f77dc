// CZeqImageData: the image in memory, its regions, and saving it through the format writers.
#include "ZeqImageData.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <utility>

#include "ImageWriters.h"
#include "LastError.h"
#include "TargetFile.h"

namespace {

enum class FileFormat { Unknown, Png, Jpeg, Bmp, Pgm, Ppm };

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(const char* text, const char* lowerWord)
{
    if (std::strlen(text) != std::strlen(lowerWord)) {
        return false;
    }
    for (std::size_t i = 0; text[i] != '\0'; ++i) {
        if (LowerAscii(text[i]) != lowerWord[i]) {
            return false;
        }
    }
    return true;
}

// The file name's extension: the text after the last '.' of the last path component, or null
// for none. Both '/' and '\\' separate components, so a host's Windows path reads the same
// everywhere. A name that only starts with a dot (".png") has none, nor one that ends in a dot.
const char* ExtensionOf(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            name = p + 1;
        }
    }
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr || dot == name || dot[1] == '\0') {
        return nullptr;
    }
    return dot + 1;
}

// The format an extension names, in any case.
FileFormat FormatOf(const char* extension)
{
    if (extension == nullptr) {
        return FileFormat::Unknown;
    }
    struct Name {
        const char* extension;
        FileFormat format;
    };
    static const Name kNames[] = {{"png", FileFormat::Png}, {"jpg", FileFormat::Jpeg}, {"jpeg", FileFormat::Jpeg},
                                  {"bmp", FileFormat::Bmp}, {"pgm", FileFormat::Pgm},  {"ppm", FileFormat::Ppm}};
    for (const Name& name : kNames) {
        if (EqualsIgnoringCase(extension, name.extension)) {
            return name.format;
        }
    }
    return FileFormat::Unknown;
}

const char* FormatName(FileFormat format)
{
    switch (format) {
        case FileFormat::Png:
            return "PNG";
        case FileFormat::Jpeg:
            return "JPEG";
        case FileFormat::Bmp:
            return "BMP";
        case FileFormat::Pgm:
            return "PGM";
        case FileFormat::Ppm:
            return "PPM";
        case FileFormat::Unknown:
            break;
    }
    return "an unknown format";
}

// Whether the format can keep pixels of this many bytes at all (size limits are the writers').
bool FormatHolds(FileFormat format, int bytes)
{
    switch (format) {
        case FileFormat::Png:
        case FileFormat::Ppm:
            return bytes != 5 && bytes != 7;
        case FileFormat::Jpeg:
        case FileFormat::Bmp:
            return bytes == 1 || bytes == 3 || bytes == 4;
        case FileFormat::Pgm:
            return bytes == 1 || bytes == 2;
        case FileFormat::Unknown:
            break;
    }
    return false;
}

// What pixels of this many bytes hold, for a message: "16-bit grey pixels (2 bytes)".
std::string PixelText(int bytes)
{
    static const char* const kKinds[9] = {nullptr,
                                          "8-bit grey pixels",
                                          "16-bit grey pixels",
                                          "8-bit colour pixels",
                                          "8-bit colour pixels with a fourth byte",
                                          nullptr,
                                          "16-bit colour pixels",
                                          nullptr,
                                          "16-bit colour pixels with a fourth sample"};
    const char* kind = bytes >= 1 && bytes <= 8 ? kKinds[bytes] : nullptr;
    if (kind == nullptr) {
        return "pixels of " + std::to_string(bytes) + " bytes";
    }
    return std::string(kind) + " (" + std::to_string(bytes) + (bytes == 1 ? " byte)" : " bytes)");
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
        case FileFormat::Pgm:
            return zeqimage::WritePgm(view, file);
        case FileFormat::Ppm:
            return zeqimage::WritePpm(view, file);
        case FileFormat::Unknown:
            break;
    }
    return false;
}

// A token for a temporary file name that no other save (in this or another process) is using.
std::string UniqueToken()
{
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t value = counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull;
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

std::string ErrnoText(int error) { return std::strerror(error); }

// The file being written beside the target. Closed and removed on destruction unless it has been
// moved over the target, so a failed save leaves nothing behind. Used by one SaveImage call.
// Every path goes through the C library's narrow calls, so all of them read a path alike.
class CTemporaryFile {
public:
    CTemporaryFile() = default;
    ~CTemporaryFile() { Discard(); }
    CTemporaryFile(const CTemporaryFile&) = delete;
    CTemporaryFile& operator=(const CTemporaryFile&) = delete;

    // Creates a new, empty file in the target's folder; false, with a reason, when none can be
    // created there. Its name is short (".", 16 hex digits, ".tmp"), so it fits wherever the
    // target's name does.
    bool Create(const std::string& target, std::string& reason)
    {
        const std::string folder = target.substr(0, zeqimage::FolderLength(target.c_str()));
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::string candidate = folder + "." + UniqueToken() + ".tmp";
            if (FileExists(candidate.c_str())) {
                continue;
            }
            m_pFile = std::fopen(candidate.c_str(), "w+b");
            if (m_pFile == nullptr) {
                const int error = errno;
                reason = "cannot create a file in the folder of " + target + ": " + ErrnoText(error);
                return false;
            }
            m_strPath = std::move(candidate);
            return true;
        }
        reason = "cannot find a free temporary name in the folder of " + target;
        return false;
    }

    std::FILE* File() const { return m_pFile; }

    // Puts the finished file in place: moves it over target, or, where existing says so, copies
    // it into the file there. false, with a reason, on any failure.
    bool Commit(const std::string& target, const zeqimage::CTargetFile& existing, std::string& reason)
    {
        if (std::fflush(m_pFile) != 0 || std::ferror(m_pFile) != 0) {
            const int error = errno;
            reason = "writing " + target + " failed: " + ErrnoText(error);
            return false;
        }
        if (existing.m_bInPlace) {
            return CopyInto(target, reason);
        }
        std::FILE* file = m_pFile;
        m_pFile = nullptr;
        if (std::fclose(file) != 0) {
            const int error = errno;
            reason = "writing " + target + " failed: " + ErrnoText(error);
            return false;
        }
        if (!zeqimage::MoveOver(m_strPath.c_str(), target.c_str(), existing, reason)) {
            return false;
        }
        m_strPath.clear();
        return true;
    }

private:
    // Writes the finished file's bytes over the contents of the file at target, which keeps its
    // identity: its links, owner, group and permissions. The temporary file goes.
    bool CopyInto(const std::string& target, std::string& reason)
    {
        std::rewind(m_pFile);
        std::FILE* out = std::fopen(target.c_str(), "wb");
        if (out == nullptr) {
            const int error = errno;
            reason = "cannot write " + target + ": " + ErrnoText(error);
            return false;
        }
        std::unique_ptr<unsigned char[]> chunk(new (std::nothrow) unsigned char[kChunkBytes]);
        bool copied = chunk != nullptr;
        int error = ENOMEM;
        while (copied) {
            const std::size_t got = std::fread(chunk.get(), 1, kChunkBytes, m_pFile);
            if (got > 0 && std::fwrite(chunk.get(), 1, got, out) != got) {
                error = errno;
                copied = false;
            } else if (got < kChunkBytes) {
                error = errno;
                copied = std::ferror(m_pFile) == 0;
                break;
            }
        }
        if (std::fflush(out) != 0 || std::ferror(out) != 0) {
            error = errno;
            copied = false;
        }
        if (std::fclose(out) != 0 && copied) {
            error = errno;
            copied = false;
        }
        if (!copied) {
            reason = "writing " + target + " in place failed (it may hold a partial picture now): " + ErrnoText(error);
        }
        return copied;
    }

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

    static constexpr std::size_t kChunkBytes = 1 << 16;
    std::FILE* m_pFile = nullptr;
    std::string m_strPath;
};

// Saves the pixels to target in the format its extension names: true, or false with the reason
// kept as this thread's last error.
bool Save(const zeqimage::ImageView& view, const std::string& target, int quality)
{
    std::string reason;
    const char* extension = ExtensionOf(target.c_str());
    const FileFormat format = FormatOf(extension);
    if (format == FileFormat::Unknown) {
        reason = extension == nullptr ? std::string("no extension to choose the format by")
                                      : "unknown extension \"." + std::string(extension) + "\"";
        reason += " (the image library writes .png, .jpg, .jpeg, .bmp, .pgm and .ppm)";
    } else if (!FormatHolds(format, view.channels)) {
        reason = std::string(FormatName(format)) + " cannot hold " + PixelText(view.channels);
        if (format == FileFormat::Pgm && FormatHolds(FileFormat::Ppm, view.channels)) {
            reason += "; a .ppm file can";
        }
    } else {
        zeqimage::CTargetFile existing;
        CTemporaryFile temporary;
        if (zeqimage::ExamineTarget(target.c_str(), existing, reason) && temporary.Create(target, reason)) {
            errno = 0;
            if (!WriteFormat(format, view, quality, temporary.File())) {
                const int error = errno;
                reason = std::ferror(temporary.File()) != 0
                             ? "writing " + target + " failed: " + ErrnoText(error)
                             : std::string("the ") + FormatName(format) + " writer could not store an image of " +
                                   std::to_string(view.width) + " x " + std::to_string(view.height) + " pixels";
            } else if (temporary.Commit(target, existing, reason)) {
                return true;
            }
        }
    }
    zeqimage::SetLastError(reason.c_str());
    return false;
}

}  // namespace

CZeqImageData::CZeqImageData() : m_nWidth(0), m_nHeight(0), m_nDepth(0), m_nChannels(0), m_pPixels(nullptr) {}

CZeqImageData::~CZeqImageData()
{
    delete[] m_pPixels;
    m_pPixels = nullptr;
}

int CZeqImageData::CreateImage(int width, int height, int depth, int channels)
{
    if (width < 1 || height < 1 || depth != 8 || channels < 1 || channels > 8) {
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
    zeqimage::ClearLastError();
    if (m_pPixels == nullptr) {
        zeqimage::SetLastError("the image is empty: there is nothing to save");
        return 0;
    }
    const zeqimage::ImageView view{m_pPixels, m_nWidth, m_nHeight, m_nChannels};
    try {
        return Save(view, std::string(path.GetString()), quality) ? 1 : 0;
    } catch (...) {
        // No memory for a path name or a message: the temporary file, if there was one, is gone.
        zeqimage::SetLastError("not enough memory to save the image");
        return 0;
    }
}
