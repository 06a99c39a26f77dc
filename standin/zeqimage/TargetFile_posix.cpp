// The target of a save on POSIX systems: the kernel's own answer whether the user may write it,
// its links and owner, and rename to move the finished file over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "TargetFile.h"

namespace zeqimage {

bool ExamineTarget(const char* path, CTargetFile& target, std::string& reason)
{
    target = CTargetFile();
    struct stat status;
    if (::lstat(path, &status) != 0) {
        if (errno == ENOENT) {
            return true;  // a new file; whether the folder takes it shows when it is created
        }
        const int error = errno;
        reason = std::string("cannot look at ") + path + ": " + std::strerror(error);
        return false;
    }
    if (S_ISLNK(status.st_mode)) {
        return true;
    }
    if (S_ISDIR(status.st_mode)) {
        reason = std::string(path) + " is a folder";
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        reason = std::string(path) + " is not a regular file";
        return false;
    }
    // Opening it for writing (without truncating) asks the kernel, which knows of permission
    // bits, access lists, read-only mounts and what root may do.
    const int file = ::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        const int error = errno;
        reason = std::string("cannot write ") + path + ": " + std::strerror(error);
        return false;
    }
    ::close(file);
    target.m_bExists = true;
    target.m_bInPlace = status.st_nlink > 1 || status.st_uid != ::geteuid() || status.st_gid != ::getegid();
    target.m_nMode = static_cast<unsigned>(status.st_mode & 0777);
    return true;
}

std::size_t FolderLength(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
}

bool MoveOver(const char* from, const char* to, const CTargetFile& target, std::string& reason)
{
    if (target.m_bExists && ::chmod(from, static_cast<mode_t>(target.m_nMode)) != 0) {
        const int error = errno;
        reason = std::string("cannot give the new ") + to + " the permissions of the old one: " + std::strerror(error);
        return false;
    }
    if (std::rename(from, to) != 0) {
        const int error = errno;
        reason = std::string("cannot move the new file into place as ") + to + ": " + std::strerror(error);
        return false;
    }
    return true;
}

}  // namespace zeqimage
