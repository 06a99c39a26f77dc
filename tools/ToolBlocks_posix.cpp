// The blocks of this user on POSIX systems: the shared-memory objects in /dev/shm (Linux) that
// are this user's regular files, with their companions.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "CameraBlock.h"
#include "ToolBlocks.h"

namespace camctl_tools {

namespace {

// Where the system keeps the shared-memory objects that shm_open names (Linux).
constexpr char kSharedMemoryFolder[] = "/dev/shm/";

// Whether path is a regular file of this user's, not followed through a symbolic link.
bool IsUserFile(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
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

}  // namespace camctl_tools
