// What the POSIX-only tests look at behind a block: the shared-memory object of its name.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace camctl_test {

// The size of the POSIX shared-memory object that carries the named block, -1 when there is none.
inline long long ObjectSize(const std::string& blockName)
{
    const int fd = ::shm_open(("/" + blockName).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    const long long size = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    ::close(fd);
    return size;
}

// Whether a POSIX shared-memory object carries the named block.
inline bool ObjectExists(const std::string& blockName) { return ObjectSize(blockName) >= 0; }

}  // namespace camctl_test
