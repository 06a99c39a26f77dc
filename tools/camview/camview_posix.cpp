// camview on POSIX systems: the blocks of this user in /dev/shm, its peers' users, large allocations,
// and the stop signals.
#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "CameraBlock.h"
#include "ToolPeer.h"
#include "ViewMemory.h"
#include "ViewNames.h"
#include "ViewSignals.h"
#include "ViewUser.h"

namespace camview {

namespace {

// Where the system keeps the shared-memory objects that shm_open names (Linux).
constexpr char kSharedMemoryFolder[] = "/dev/shm/";

// Whether path is a regular file of this user's, not followed through a symbolic link.
bool IsUserFile(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Closes a folder stream at the end of its scope.
class CFolder {
public:
    explicit CFolder(const char* path) : m_pFolder(::opendir(path)) {}
    ~CFolder()
    {
        if (m_pFolder != nullptr) {
            ::closedir(m_pFolder);
        }
    }
    CFolder(const CFolder&) = delete;
    CFolder& operator=(const CFolder&) = delete;
    DIR* Get() const { return m_pFolder; }

private:
    DIR* m_pFolder;
};

}  // namespace

std::vector<std::string> ListUserBlocks()
{
    std::vector<std::string> blocks;
    CFolder folder(kSharedMemoryFolder);
    if (folder.Get() == nullptr) {
        return blocks;
    }
    while (const dirent* entry = ::readdir(folder.Get())) {
        const std::string name = entry->d_name;
        if (IsUserBlock(name)) {
            blocks.push_back(name);
        }
    }
    std::sort(blocks.begin(), blocks.end());
    return blocks;
}

bool IsUserBlock(const std::string& name)
{
    if (!IsBlockName(name)) {
        return false;
    }
    const std::string path = kSharedMemoryFolder + name;
    return IsUserFile(path) && IsUserFile(CameraCompanionName(path));
}

bool IsPeerOfThisUser(int sock)
{
    unsigned int uid = 0;
    return camctl_tools::FindPeerUser(sock, uid) && uid == ::geteuid();
}

void ReturnLargeAllocations()
{
    // A fixed threshold also ends glibc's habit of raising it to the size of every large block
    // freed, after which blocks of that size come from the heap and stay with the process.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

bool BlockStopSignals()
{
    const sigset_t set = StopSignals();
    // A write to a connection its client has closed fails; it must not end camview (TLS writes
    // with write(), which raises SIGPIPE).
    return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR && ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

int WaitForStopSignal(const std::function<bool()>& keepWaiting)
{
    const sigset_t set = StopSignals();
    const struct timespec slice = {0, 250 * 1000 * 1000};
    while (keepWaiting()) {
        const int signal = ::sigtimedwait(&set, nullptr, &slice);
        if (signal > 0) {
            return signal;
        }
    }
    return 0;
}

const char* StopSignalName(int signal)
{
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

}  // namespace camview
