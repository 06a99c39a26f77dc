// Another user for the access tests: started by root, switches to user and group nobody (65534)
// and then tries to reach a block that root's process holds, or puts an object of its own under a
// block's name before the library creates that block.
//
//   reliability_access_probe open <block name>
//       Tries the block every way there is and prints one line per way, then "done":
//         "shm-read <result>", "shm-write <result>", "unlink <result>"   (ok, or the errno name)
//         "mapping <ok|null>"   the library's own mapping call, as a process of that user would
//   reliability_access_probe squat <block name> <size>
//       Creates an object of that name and size readable and writable by everyone, prints
//       "ready", and answers "look" with "written <n>": how many of its bytes are no longer zero.
//       "quit" removes the object and exits.
// Either prints "cannot-switch <errno name>" and exits with code 77 when it cannot become nobody.
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "Win32.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

std::string ErrnoName(int error)
{
    switch (error) {
        case EACCES:
            return "EACCES";
        case EPERM:
            return "EPERM";
        case ENOENT:
            return "ENOENT";
        default:
            return "errno" + std::to_string(error);
    }
}

bool BecomeNobody()
{
    // Supplementary groups first, while still allowed to; then the group, then the user.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) {
        std::cout << "cannot-switch " << ErrnoName(errno) << std::endl;
        return false;
    }
    if (::getuid() != kNobody || ::geteuid() != kNobody) {
        std::cout << "cannot-switch still-privileged" << std::endl;
        return false;
    }
    return true;
}

std::string TryOpen(const std::string& path, int flags)
{
    const int fd = ::shm_open(path.c_str(), flags | O_CLOEXEC, 0);
    if (fd < 0) {
        return ErrnoName(errno);
    }
    ::close(fd);
    return "ok";
}

int Open(const std::string& name)
{
    const std::string path = "/" + name;
    std::cout << "shm-read " << TryOpen(path, O_RDONLY) << std::endl;
    std::cout << "shm-write " << TryOpen(path, O_RDWR) << std::endl;
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, name.c_str());
    std::cout << "mapping " << (mapping != nullptr ? "ok" : "null") << std::endl;
    if (mapping != nullptr) {
        CloseHandle(mapping);
    }
    std::cout << "unlink " << (::shm_unlink(path.c_str()) == 0 ? std::string("ok") : ErrnoName(errno)) << std::endl;
    std::cout << "done" << std::endl;
    return 0;
}

int Squat(const std::string& name, long size)
{
    const std::string path = "/" + name;
    const int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 || ::fchmod(fd, 0666) != 0 || ::ftruncate(fd, size) != 0) {
        std::cout << "error cannot create " << ErrnoName(errno) << std::endl;
        return 1;
    }
    void* view = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        std::cout << "error cannot map " << ErrnoName(errno) << std::endl;
        ::shm_unlink(path.c_str());
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "look") {
            long written = 0;
            const auto* bytes = static_cast<const unsigned char*>(view);
            for (long i = 0; i < size; ++i) {
                written += bytes[i] != 0 ? 1 : 0;
            }
            std::cout << "written " << written << std::endl;
        } else if (command == "quit") {
            break;
        }
    }
    ::munmap(view, static_cast<std::size_t>(size));
    ::close(fd);
    ::shm_unlink(path.c_str());
    std::cout << "bye" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "open" && argc == 3) || (mode == "squat" && argc == 4))) {
        std::cout << "error usage: reliability_access_probe open <block name> | squat <block name> <size>" << std::endl;
        return 1;
    }
    if (!BecomeNobody()) {
        return 77;
    }
    return mode == "open" ? Open(argv[2]) : Squat(argv[2], std::atol(argv[3]));
}
