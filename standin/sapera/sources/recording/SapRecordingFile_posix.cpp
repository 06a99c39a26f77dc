// A recording file read at offsets on POSIX systems: pread, and O_DIRECT reads for playback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "SapRecordingFile.h"

namespace {

// Reads bytes at offset of fd: the bytes read (fewer at the end of the file), -1 with errno set.
long long ReadFully(int fd, std::uint64_t offset, void* data, std::size_t bytes)
{
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t got =
            ::pread(fd, static_cast<unsigned char*>(data) + done, bytes - done, static_cast<off_t>(offset + done));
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

// Threads: any (pread keeps no position).
class PosixReader final : public SapRecordingFile::Reader {
public:
    PosixReader(int fd, int directFd, std::uint64_t size) : m_nFd(fd), m_nDirectFd(directFd), m_nSize(size) {}
    ~PosixReader() override
    {
        ::close(m_nFd);
        if (m_nDirectFd >= 0) {
            ::close(m_nDirectFd);
        }
    }

    long long ReadAt(std::uint64_t offset, void* data, std::size_t bytes) override
    {
        return ReadFully(m_nFd, offset, data, bytes);
    }

    long long ReadAligned(std::uint64_t offset, void* data, std::size_t bytes) override
    {
        if (m_nDirectFd >= 0 && m_bDirect.load(std::memory_order_relaxed)) {
            const long long got = ReadFully(m_nDirectFd, offset, data, bytes);
            if (got >= 0 || errno != EINVAL) {
                return got;
            }
            // A file system that opened the file for direct I/O but refuses its reads: the cache.
            m_bDirect.store(false, std::memory_order_relaxed);
        }
        return ReadFully(m_nFd, offset, data, bytes);
    }
    std::uint64_t Size() const override { return m_nSize; }

private:
    int m_nFd;
    const int m_nDirectFd;              // -1 where the file system has no direct I/O
    std::atomic<bool> m_bDirect{true};  // false once the file system refused a direct read
    std::uint64_t m_nSize;
};

// A second descriptor of the same file that reads past the page cache (a recording is read once,
// from its start to its end, faster than the cache copies it), or -1 where there is none.
int OpenDirect(const std::string& path, const struct stat& opened)
{
#ifdef O_DIRECT
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_DIRECT);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != opened.st_dev || st.st_ino != opened.st_ino) {
        ::close(fd);  // the path names another file by now: read the one checked
        return -1;
    }
    return fd;
#else
    (void)path;
    (void)opened;
    return -1;
#endif
}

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
#ifdef POSIX_FADV_SEQUENTIAL
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // where the cache reads: read ahead
#endif
    const int directFd = OpenDirect(path, st);
    std::unique_ptr<Reader> reader(new (std::nothrow)
                                       PosixReader(fd, directFd, static_cast<std::uint64_t>(st.st_size)));
    if (!reader) {
        ::close(fd);
        if (directFd >= 0) {
            ::close(directFd);
        }
        error = "out of memory";
    }
    return reader;
}
