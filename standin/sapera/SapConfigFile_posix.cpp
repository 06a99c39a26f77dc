// Reading a camera configuration file on POSIX systems: never blocks on a FIFO or a device.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "SapConfigFile.h"

bool SapConfigFile::ReadRegularFile(const char* path, std::string& text, std::string& error)
{
    const std::string quoted = std::string("'") + path + "'";
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, for ever.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = "cannot open configuration file " + quoted + ": " + std::strerror(errno);
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = "cannot read configuration file " + quoted + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "configuration file " + quoted + " is not a regular file";
        return false;
    }
    if (static_cast<unsigned long long>(st.st_size) > kMaxBytes) {
        error = "configuration file " + quoted + " is larger than " + std::to_string(kMaxBytes / 1024) + " KiB";
        return false;
    }
    // Read at most one byte more than allowed: a file that grows meanwhile is refused too.
    text.resize(kMaxBytes + 1);
    std::size_t total = 0;
    while (total < text.size()) {
        const ssize_t got = ::read(fd, text.data() + total, text.size() - total);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = "cannot read configuration file " + quoted + ": " + std::strerror(errno);
            return false;
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    if (total > kMaxBytes) {
        error = "configuration file " + quoted + " is larger than " + std::to_string(kMaxBytes / 1024) + " KiB";
        return false;
    }
    text.resize(total);
    return true;
}
