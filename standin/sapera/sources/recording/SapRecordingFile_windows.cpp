// A recording file read at offsets on Windows: a regular file through the C library's 64-bit seeks.
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <new>

#include "SapRecordingFile.h"

namespace {

// Threads: any; the reads take turns.
class WindowsReader final : public SapRecordingFile::Reader {
public:
    // Owns file from here on: the destructor closes it. size is what Open measured, and Size keeps
    // reporting it however the file changes later.
    WindowsReader(std::FILE* file, std::uint64_t size) : m_pFile(file), m_nSize(size) {}
    ~WindowsReader() override { std::fclose(m_pFile); }

    long long ReadAt(std::uint64_t offset, void* data, std::size_t bytes) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);  // the stream's position is shared
        // The seek and the read below share one hold of the lock: released between them, another
        // thread's seek would move the position and this read would return bytes from the wrong
        // offset.
        if (_fseeki64(m_pFile, static_cast<long long>(offset), SEEK_SET) != 0) {
            return -1;
        }
        const std::size_t got = std::fread(data, 1, bytes, m_pFile);
        // A short count without the error flag is the end of the file and is returned as it is.
        // The flag outlives the call, so it is cleared, or a later short read at the end would be
        // taken for an error.
        if (got < bytes && std::ferror(m_pFile) != 0) {
            std::clearerr(m_pFile);
            return -1;
        }
        return static_cast<long long>(got);
    }
    std::uint64_t Size() const override { return m_nSize; }

private:
    std::FILE* m_pFile;  // guarded by m_Mutex
    std::uint64_t m_nSize;
    std::mutex m_Mutex;
};

}  // namespace

std::unique_ptr<SapRecordingFile::Reader> SapRecordingFile::Reader::Open(const std::string& path, std::string& error)
{
    std::error_code code;
    const std::filesystem::file_status status = std::filesystem::status(path, code);
    if (code || !std::filesystem::exists(status)) {
        error = "no such file";
        return nullptr;
    }
    if (!std::filesystem::is_regular_file(status)) {
        error = "not a regular file";
        return nullptr;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, code);
    // A failed file_size skips the open, so both failures leave file null and share one message.
    std::FILE* file = code ? nullptr : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot open it";
        return nullptr;
    }
    std::unique_ptr<Reader> reader(new (std::nothrow) WindowsReader(file, static_cast<std::uint64_t>(size)));
    if (!reader) {
        std::fclose(file);
        error = "out of memory";
    }
    return reader;
}
