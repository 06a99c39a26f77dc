// A recording file read at offsets on POSIX systems: pread on a regular file opened without blocking.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "SapRecordingFile.h"

namespace {

class PosixReader final : public SapRecordingFile::Reader {
public:
    PosixReader(int fd, std::uint64_t size) : m_nFd(fd), m_nSize(size) {}
    ~PosixReader() override { ::close(m_nFd); }

    long long ReadAt(std::uint64_t offset, void* data, std::size_t bytes) override
    {
        std::size_t done = 0;
        while (done < bytes) {
            const ssize_t got = ::pread(m_nFd, static_cast<unsigned char*>(data) + done, bytes - done,
                                        static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return -1;
            }
            if (got == 0) {
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        return static_cast<long long>(done);
    }
    std::uint64_t Size() const override { return m_nSize; }

private:
    int m_nFd;
    std::uint64_t m_nSize;
};

}  // namespace

std::unique_ptr<SapRecordingFile::Reader> SapRecordingFile::Reader::Open(const std::string& path, std::string& error)
{
    // O_NONBLOCK: a FIFO named as a recording must not make the open wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<Reader> reader(new (std::nothrow) PosixReader(fd, static_cast<std::uint64_t>(st.st_size)));
    if (!reader) {
        ::close(fd);
        error = "out of memory";
    }
    return reader;
}
