// camserve's rule for the blocks it serves: the names, and the blocks of this user in /dev/shm.
// The same rule as camview's, whose listing these lines repeat: both tools show the same blocks.
#include "ServeNames.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "CameraBlock.h"

namespace camserve {

namespace {

constexpr std::size_t kMaxNameLength = 200;
constexpr char kScan[] = "_SCAN_";
// Where the system keeps the shared-memory objects that shm_open names (Linux).
constexpr char kSharedMemoryFolder[] = "/dev/shm/";

bool IsNameCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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

bool IsBlockName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxNameLength || name.find("..") != std::string::npos) {
        return false;
    }
    for (char c : name) {
        if (!IsNameCharacter(c)) {
            return false;
        }
    }
    // The scan number: the digits at the end, at least three of them, right after "_SCAN_".
    std::size_t digits = 0;
    while (digits < name.size() && IsDigit(name[name.size() - 1 - digits])) {
        ++digits;
    }
    const std::size_t scanLength = sizeof kScan - 1;
    return digits >= 3 && name.size() >= digits + scanLength &&
           name.compare(name.size() - digits - scanLength, scanLength, kScan) == 0;
}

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

}  // namespace camserve
