// The Win32 file-mapping and critical-section calls over POSIX shared memory and pthread mutexes.
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "Win32.h"

// How holders are counted: every handle keeps a shared open-file-description lock on the whole
// object. Such a lock belongs to the open file, not to the process, and the kernel drops it when
// the last descriptor of the file is closed, also when the process dies. Whoever can take the
// exclusive lock is therefore alone: a creator that gets it (re)initialises the object, a closer
// that gets it removes the name. A creator that cannot get it waits for a shared lock (an
// initialising creator holds the exclusive one only briefly) and attaches.

namespace {

// "/" + name must be a valid shared-memory name, and the name one file name under /dev/shm.
constexpr std::size_t kMaxNameLength = NAME_MAX - 2;
constexpr int kMaxAttempts = 16;
constexpr std::uint64_t kMaxSize = 0xFFFFFFFEull;

struct Mapping {
    int fd = -1;
    std::uint64_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
    char path[kMaxNameLength + 2] = {};  // "/" + name + NUL
    int views = 0;                       // views still mapped from this handle
    bool closed = false;                 // CloseHandle was called; let go with the last view
    Mapping* next = nullptr;
};

struct View {
    void* address = nullptr;
    std::size_t length = 0;
    bool writable = false;
    Mapping* mapping = nullptr;
    View* next = nullptr;
};

// Every live handle and view, so that a stale or foreign pointer is refused, never followed.
struct Registry {
    std::mutex mutex;
    Mapping* mappings = nullptr;
    View* views = nullptr;
};

Registry& TheRegistry()
{
    static Registry registry;
    return registry;
}

// Closes a descriptor when the scope ends, unless released.
class ScopedFd {
public:
    explicit ScopedFd(int fd) : m_fd(fd) {}
    ~ScopedFd()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int Get() const { return m_fd; }
    int Release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

bool ValidName(const char* name)
{
    if (name == nullptr) {
        return false;
    }
    std::size_t length = std::strlen(name);
    return length > 0 && length <= kMaxNameLength && std::strchr(name, '/') == nullptr &&
           std::strstr(name, "..") == nullptr;
}

// Sets (F_RDLCK, F_WRLCK) or drops (F_UNLCK) this open file's lock on the whole object. A
// change of an existing lock is atomic; a refused change leaves the lock held as it was.
bool SetLock(int fd, short type, bool wait)
{
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however large the object becomes
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// Whether path names the object with this identity right now.
bool NameStillNames(const char* path, dev_t device, ino_t inode)
{
    ScopedFd fd(::shm_open(path, O_RDONLY | O_CLOEXEC, 0));
    if (fd.Get() < 0) {
        return false;
    }
    struct stat st;
    return ::fstat(fd.Get(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// Lets go of the holder lock of fd and closes it; the last holder removes the name first.
void LetGo(int fd, const char* path, dev_t device, ino_t inode)
{
    if (SetLock(fd, F_WRLCK, false) && NameStillNames(path, device, inode)) {
        ::shm_unlink(path);
    }
    ::close(fd);
}

// Opens or creates the object at path and becomes one of its holders: on success fills the
// descriptor, identity and size into mapping. Nothing is left behind on failure.
bool OpenHolder(const char* path, std::uint64_t size, Mapping& mapping)
{
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        ScopedFd fd(::shm_open(path, O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (fd.Get() < 0) {
            return false;
        }
        struct stat st;
        if (::fstat(fd.Get(), &st) != 0) {
            LetGo(fd.Release(), path, 0, 0);
            return false;
        }
        // An object that another user put under the name beforehand is not a block of ours:
        // using it would let that user read and write the frames. Leave it as it is.
        if (st.st_uid != ::geteuid()) {
            return false;
        }
        bool alone = SetLock(fd.Get(), F_WRLCK, false);
        if (!alone) {
            if (errno != EAGAIN && errno != EACCES) {
                return false;
            }
            // Another holder, or a creator still initialising: wait for a shared lock, then
            // check whether the others left meanwhile.
            if (!SetLock(fd.Get(), F_RDLCK, true)) {
                return false;
            }
            alone = SetLock(fd.Get(), F_WRLCK, false);
        }
        // The name may have been removed (or given to a new object) by a last holder between
        // our open and our lock: then this object is on its way out, start again.
        if (!NameStillNames(path, st.st_dev, st.st_ino)) {
            continue;
        }
        if (alone) {
            // Nobody else holds it: whatever it contains is left from earlier holders, perhaps
            // from one that died. Start from a fresh, zeroed object of the size asked for.
            if (::ftruncate(fd.Get(), 0) != 0 || ::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0 ||
                !SetLock(fd.Get(), F_RDLCK, false)) {
                LetGo(fd.Release(), path, st.st_dev, st.st_ino);
                return false;
            }
            mapping.size = size;
        } else {
            struct stat now;
            if (::fstat(fd.Get(), &now) != 0 || static_cast<std::uint64_t>(now.st_size) < size) {
                LetGo(fd.Release(), path, st.st_dev, st.st_ino);
                return false;
            }
            mapping.size = static_cast<std::uint64_t>(now.st_size);
        }
        mapping.device = st.st_dev;
        mapping.inode = st.st_ino;
        mapping.fd = fd.Release();
        return true;
    }
    return false;
}

// Removes mapping from the registry's list; the caller holds the registry's mutex.
void RemoveFromRegistry(Registry& registry, Mapping* mapping)
{
    for (Mapping** link = &registry.mappings; *link != nullptr; link = &(*link)->next) {
        if (*link == mapping) {
            *link = mapping->next;
            return;
        }
    }
}

Mapping* FindMapping(Registry& registry, HANDLE handle)
{
    for (Mapping* mapping = registry.mappings; mapping != nullptr; mapping = mapping->next) {
        if (mapping == handle) {
            return mapping;
        }
    }
    return nullptr;
}

}  // namespace

HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES /*attributes*/, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name)
{
    std::uint64_t size = (static_cast<std::uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
    if (hFile != INVALID_HANDLE_VALUE || protect != PAGE_READWRITE || size == 0 || size > kMaxSize ||
        !ValidName(name)) {
        return nullptr;
    }
    Mapping* mapping = new (std::nothrow) Mapping;
    if (mapping == nullptr) {
        return nullptr;
    }
    mapping->path[0] = '/';
    std::memcpy(mapping->path + 1, name, std::strlen(name) + 1);
    if (!OpenHolder(mapping->path, size, *mapping)) {
        delete mapping;
        return nullptr;
    }
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    mapping->next = registry.mappings;
    registry.mappings = mapping;
    return mapping;
}

LPVOID MapViewOfFile(HANDLE handle, DWORD desiredAccess, DWORD fileOffsetHigh, DWORD fileOffsetLow,
                     SIZE_T numberOfBytesToMap)
{
    int protection = 0;
    if ((desiredAccess & FILE_MAP_WRITE) != 0) {
        protection = PROT_READ | PROT_WRITE;
    } else if ((desiredAccess & FILE_MAP_READ) != 0) {
        protection = PROT_READ;
    }
    if (protection == 0 || fileOffsetHigh != 0 || fileOffsetLow != 0) {
        return nullptr;
    }
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    Mapping* mapping = FindMapping(registry, handle);
    if (mapping == nullptr || mapping->closed || numberOfBytesToMap > mapping->size) {
        return nullptr;
    }
    std::size_t length = numberOfBytesToMap == 0 ? static_cast<std::size_t>(mapping->size) : numberOfBytesToMap;
    View* view = new (std::nothrow) View;
    if (view == nullptr) {
        return nullptr;
    }
    void* address = ::mmap(nullptr, length, protection, MAP_SHARED, mapping->fd, 0);
    if (address == MAP_FAILED) {
        delete view;
        return nullptr;
    }
    view->address = address;
    view->length = length;
    view->writable = (protection & PROT_WRITE) != 0;
    view->mapping = mapping;
    view->next = registry.views;
    registry.views = view;
    ++mapping->views;
    return address;
}

SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION buffer, SIZE_T length)
{
    if (buffer == nullptr || length < sizeof(MEMORY_BASIC_INFORMATION)) {
        return 0;
    }
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (const View* view = registry.views; view != nullptr; view = view->next) {
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(view->address);
        const std::uintptr_t end = start + (view->length + page - 1) / page * page;
        if (at < start || at >= end) {
            continue;
        }
        const std::uintptr_t base = at / page * page;
        std::memset(buffer, 0, sizeof *buffer);
        buffer->BaseAddress = reinterpret_cast<LPVOID>(base);
        buffer->AllocationBase = view->address;
        buffer->AllocationProtect = view->writable ? PAGE_READWRITE : PAGE_READONLY;
        buffer->RegionSize = end - base;
        buffer->State = MEM_COMMIT;
        buffer->Protect = buffer->AllocationProtect;
        buffer->Type = MEM_MAPPED;
        return sizeof(MEMORY_BASIC_INFORMATION);
    }
    return 0;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (View** link = &registry.views; *link != nullptr; link = &(*link)->next) {
        View* view = *link;
        if (view->address != baseAddress) {
            continue;
        }
        *link = view->next;
        ::munmap(view->address, view->length);
        Mapping* mapping = view->mapping;
        delete view;
        // A handle closed while a view was still mapped lets go with its last view, as a
        // Windows mapping object lives on while views of it exist.
        if (--mapping->views == 0 && mapping->closed) {
            RemoveFromRegistry(registry, mapping);
            LetGo(mapping->fd, mapping->path, mapping->device, mapping->inode);
            delete mapping;
        }
        return TRUE;
    }
    return FALSE;
}

BOOL CloseHandle(HANDLE handle)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    Mapping* mapping = FindMapping(registry, handle);
    if (mapping == nullptr || mapping->closed) {
        return FALSE;
    }
    if (mapping->views > 0) {
        mapping->closed = true;
        return TRUE;
    }
    RemoveFromRegistry(registry, mapping);
    LetGo(mapping->fd, mapping->path, mapping->device, mapping->inode);
    delete mapping;
    return TRUE;
}

void InitializeCriticalSection(LPCRITICAL_SECTION section)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&section->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

void EnterCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_lock(&section->mutex); }

void LeaveCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_unlock(&section->mutex); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(&section->mutex); }
