// Helpers of the reliability tests that run other processes on POSIX: the size of the object
// behind a block, and a request to a helper program answered with one line.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ReliabilitySupport.h"
#include "TestSupport.h"

namespace reliability_test {

// The size of the POSIX object carrying the block, -1 when there is none.
inline long long ObjectSize(const std::string& name)
{
    const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    const long long size = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    ::close(fd);
    return size;
}

// Sends one request line to a helper program and returns its answer, or a text saying that none
// came within the deadline.
inline std::string Ask(camctl_test::ChildProcess& child, const std::string& request)
{
    std::string line;
    if (!child.WriteLine(request) || !child.ReadLine(line, kDeadlineMs)) {
        return "<no answer to " + request + ">";
    }
    return line;
}

}  // namespace reliability_test
