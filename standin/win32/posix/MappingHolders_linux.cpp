// Which processes hold a named mapping on Linux: the descriptors in /proc/PID/fd that lead to its object.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "MappingHolders.h"

namespace {

// Closes a directory stream when the scope ends.
class ScopedDir {
public:
    explicit ScopedDir(const char* path) : m_pDir(::opendir(path)) {}
    ~ScopedDir()
    {
        if (m_pDir != nullptr) {
            ::closedir(m_pDir);
        }
    }
    ScopedDir(const ScopedDir&) = delete;
    ScopedDir& operator=(const ScopedDir&) = delete;
    DIR* Get() const { return m_pDir; }

private:
    DIR* m_pDir;
};

// The process id an entry of /proc names, 0 for an entry that is no process.
DWORD ProcessOf(const char* entry)
{
    char* end = nullptr;
    const unsigned long id = std::strtoul(entry, &end, 10);
    return *entry >= '1' && *entry <= '9' && *end == '\0' && id <= 0x7FFFFFFFul ? static_cast<DWORD>(id) : 0;
}

// Whether one of the descriptors of process (its folder in /proc) leads to the object of that
// identity.
bool HoldsObject(const char* process, dev_t device, ino_t inode)
{
    char folder[64];
    std::snprintf(folder, sizeof folder, "%s/fd", process);
    ScopedDir descriptors(folder);
    if (descriptors.Get() == nullptr) {
        return false;  // gone meanwhile, or not ours to look at
    }
    while (const dirent* entry = ::readdir(descriptors.Get())) {
        char path[PATH_MAX];
        struct stat st;
        if (entry->d_name[0] != '.' &&
            std::snprintf(path, sizeof path, "%s/%s", folder, entry->d_name) < static_cast<int>(sizeof path) &&
            ::stat(path, &st) == 0 && st.st_dev == device && st.st_ino == inode) {
            return true;
        }
    }
    return false;
}

// The name of process (its folder in /proc), from its comm: printable ASCII only.
void NameOf(const char* process, char* name, std::size_t size)
{
    char path[64];
    std::snprintf(path, sizeof path, "%s/comm", process);
    std::snprintf(name, size, "?");
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const ssize_t got = ::read(fd, name, size - 1);
    ::close(fd);
    if (got <= 0) {
        std::snprintf(name, size, "?");
        return;
    }
    std::size_t length = static_cast<std::size_t>(got);
    if (name[length - 1] == '\n') {
        --length;
    }
    name[length] = '\0';
    for (std::size_t i = 0; i < length; ++i) {
        if (name[i] < 0x20 || name[i] > 0x7E) {
            name[i] = '?';  // a process names itself: nothing of it goes raw to a terminal
        }
    }
}

}  // namespace

int FindMappingHolders(LPCSTR name, CMappingHolder* holders, int capacity)
{
    char object[NAME_MAX + 2];
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr ||
        std::snprintf(object, sizeof object, "/%s", name) >= static_cast<int>(sizeof object)) {
        return 0;
    }
    // The object's identity; opened without a lock, so that looking does not make this a holder.
    const int fd = ::shm_open(object, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        return errno == ENOENT ? 0 : -1;
    }
    struct stat st;
    const bool known = ::fstat(fd, &st) == 0;
    ::close(fd);
    ScopedDir processes("/proc");
    if (!known || processes.Get() == nullptr) {
        return -1;
    }
    const uid_t self = ::geteuid();
    int found = 0;
    while (const dirent* entry = ::readdir(processes.Get())) {
        const DWORD id = ProcessOf(entry->d_name);
        char process[32];
        struct stat owner;
        // Only this user's processes: they alone can hold a block of this user's.
        if (id == 0 || std::snprintf(process, sizeof process, "/proc/%lu", static_cast<unsigned long>(id)) < 0 ||
            ::stat(process, &owner) != 0 || owner.st_uid != self || !HoldsObject(process, st.st_dev, st.st_ino)) {
            continue;
        }
        if (holders != nullptr && found < capacity) {
            holders[found].m_nProcessId = id;
            NameOf(process, holders[found].m_szName, sizeof holders[found].m_szName);
        }
        ++found;
    }
    return found;
}
