// The Win32 file-mapping and critical-section calls over POSIX shared memory and pthread mutexes.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "Win32.h"

// How holders are counted: every handle keeps a shared open-file-description lock on the whole
// object. Such a lock belongs to the open file, not to the process, and the kernel drops it when
// the last descriptor of the file is closed, also when the process dies. Readers of other
// programs may hold a classic (process) record lock instead; the two kinds conflict with each
// other as they conflict among themselves. Whoever can take the exclusive lock is therefore
// alone: a closer that gets it removes the name; a creator that gets it on an object of size 0
// (one whose creator has not sized it yet, or died before) sizes it, and one that gets it on a
// sized object replaces it: removes the name, creates a new object and sizes that. A mapped object
// is thus never truncated under anyone. A creator that cannot get the lock waits for a shared
// one (a creator that sizes a new object, or a last holder that removes the name, holds the
// exclusive one only for a moment) and attaches. The wait is bounded: an exclusive lock that
// some other program keeps for longer must not hang every reader and writer of the block.

namespace {

// "/" + name must be a valid shared-memory name, and the name one file name under /dev/shm.
constexpr std::size_t kMaxNameLength = NAME_MAX - 2;
constexpr int kMaxAttempts = 16;
constexpr std::uint64_t kMaxSize = 0xFFFFFFFEull;
// How long an open or a creation waits in all for another holder's exclusive lock to go, and the
// pause between two tries.
constexpr std::chrono::milliseconds kLockWait(1000);
constexpr std::chrono::milliseconds kLockRetry(1);

struct Mapping {
    int fd = -1;
    bool writable = false;  // opened for reading and writing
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

struct Process {
    DWORD id = 0;
    std::uint64_t start = 0;
    Process* next = nullptr;
};

// Every live handle and view, so that a stale or foreign pointer is refused, never followed.
struct Registry {
    std::mutex mutex;
    Mapping* mappings = nullptr;
    View* views = nullptr;
    Process* processes = nullptr;
};

thread_local DWORD t_LastError = ERROR_SUCCESS;

// Sets the thread's last error and answers false, for the failure paths.
bool Fail(DWORD code)
{
    t_LastError = code;
    return false;
}

// The error code for what open or shm_open said.
DWORD ErrorOf(int error)
{
    switch (error) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ENAMETOOLONG:
            return ERROR_INVALID_NAME;
        case EISDIR:
        case ENXIO:
        case ENODEV:
            return ERROR_BAD_FILE_TYPE;
        case ELOOP:
            return ERROR_CANT_RESOLVE_FILENAME;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case ENOMEM:
        case EMFILE:
        case ENFILE:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_INVALID_PARAMETER;
    }
}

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

// Sets (F_RDLCK, F_WRLCK) or drops (F_UNLCK) this open file's lock on the whole object, without
// waiting: false (errno EAGAIN or EACCES) when another holder's lock conflicts. A change of an
// existing lock is atomic; a refused change leaves the lock held as it was.
bool SetLock(int fd, short type)
{
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however large the object becomes
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// Whether a refused SetLock was refused for a conflicting lock (rather than for want of memory).
bool LockConflicts() { return errno == EAGAIN || errno == EACCES; }

// SetLock of type, tried again after short pauses while another holder's lock conflicts, until
// deadline. False with the last error set: ERROR_LOCK_VIOLATION when the conflict outlasted it.
// (Not F_OFD_SETLKW: a lock held without end would make the wait endless.)
bool WaitForLock(int fd, short type, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        if (SetLock(fd, type)) {
            return true;
        }
        if (!LockConflicts()) {
            return Fail(ERROR_NOT_ENOUGH_MEMORY);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return Fail(ERROR_LOCK_VIOLATION);
        }
        std::this_thread::sleep_for(kLockRetry);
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

// Lets go of the holder lock of fd and closes it; the last holder removes the name first. When
// the exclusive lock is refused, another holder is there, but it may be letting go at the same
// moment and find this one there in turn: so this one drops its own lock and tries once more.
// Of holders that leave together, the one that tries last finds nobody and removes the name; a
// holder that comes meanwhile keeps it.
void LetGo(int fd, const char* path, dev_t device, ino_t inode)
{
    const bool last = SetLock(fd, F_WRLCK) || (SetLock(fd, F_UNLCK) && SetLock(fd, F_WRLCK));
    if (last && NameStillNames(path, device, inode)) {
        ::shm_unlink(path);
    }
    ::close(fd);
}

// Checks what fd opened: a regular object of this user's. Made owner-only when others could
// reach it (an object created by another program of this user). False with the last error set.
bool CheckObject(int fd, const struct stat& st)
{
    if (!S_ISREG(st.st_mode)) {
        return Fail(ERROR_BAD_FILE_TYPE);
    }
    // An object that another user put under the name beforehand is not a block of ours: using
    // it would let that user read and write the frames. Leave it as it is.
    if (st.st_uid != ::geteuid()) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    return true;
}

// Reserves the memory of a new object: its pages are allocated now, so that a full file system
// fails here rather than with a bus error at the first store into a page that cannot be had.
bool Reserve(int fd, std::uint64_t size)
{
    int error = 0;
    do {
        error = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    } while (error == EINTR);
    if (error == EOPNOTSUPP || error == EINVAL) {
        // A file system that cannot reserve: size it sparse, as the best that can be done.
        error = ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
    }
    if (error != 0) {
        return Fail(error == ENOSPC || error == EFBIG ? ERROR_DISK_FULL : ErrorOf(error));
    }
    return true;
}

// Fills in the page tables of a new view, so that the first access of each of its pages costs no
// page fault: a frame written into a slot, or copied out of it, for the first time would otherwise
// take one fault per page (a few milliseconds for a frame of 12 MB), and the first lap of a ring
// would be that much slower than the rest. The pages themselves were reserved when the object was
// sized, so this takes no memory that the object does not have already; it costs the time of those
// faults once, when the view is mapped (about 0.3 ms per MB). A kernel without the populate
// requests of madvise gets one byte of every page read instead, which maps the page for writing
// too where the view is writable (shared memory keeps no record of which pages are dirty).
// Populating is an optimisation only: a view that could not be populated works all the same.
void PopulateView(void* address, std::size_t length, bool writable)
{
#if defined(MADV_POPULATE_WRITE) && defined(MADV_POPULATE_READ)
    int result = 0;
    do {
        result = ::madvise(address, length, writable ? MADV_POPULATE_WRITE : MADV_POPULATE_READ);
    } while (result != 0 && errno == EINTR);
    if (result == 0 || errno != EINVAL) {
        return;
    }
#else
    (void)writable;
#endif
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t step = page > 0 ? static_cast<std::size_t>(page) : 4096;
    const volatile unsigned char* bytes = static_cast<const volatile unsigned char*>(address);
    for (std::size_t at = 0; at < length; at += step) {
        (void)bytes[at];
    }
}

// Sizes the new object fd (size 0, this creator alone on it) and becomes a shared holder. On
// failure the object is removed again: nothing is left behind.
bool SizeNewObject(int fd, const char* path, const struct stat& st, std::uint64_t size)
{
    if (!Reserve(fd, size) || !SetLock(fd, F_RDLCK)) {
        const DWORD error = t_LastError != ERROR_SUCCESS ? t_LastError : ERROR_NOT_ENOUGH_MEMORY;
        if (NameStillNames(path, st.st_dev, st.st_ino)) {
            ::shm_unlink(path);
        }
        return Fail(error);
    }
    return true;
}

// Opens (create: or creates) the object at path and becomes one of its holders: on success fills
// the descriptor, identity and size into mapping, with the last error ERROR_ALREADY_EXISTS when
// an existing object was opened. Nothing is left behind on failure, the last error says why.
bool OpenHolder(const char* path, std::uint64_t size, bool create, bool writable, Mapping& mapping)
{
    // Read and write for every holder, also one that maps for reading only: a holder must be
    // able to test for the exclusive lock when it lets go (the views decide what it may touch).
    (void)writable;
    const int access = O_RDWR;
    // O_NONBLOCK: a FIFO planted under the name must not make the open wait for a writer.
    const int flags = access | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;
    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kLockWait;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        t_LastError = ERROR_SUCCESS;
        ScopedFd fd(::shm_open(path, flags | (create ? O_CREAT : 0), S_IRUSR | S_IWUSR));
        if (fd.Get() < 0) {
            // The C library says EINVAL for a folder under the name (the name itself was checked).
            return Fail(errno == EINVAL ? ERROR_BAD_FILE_TYPE : ErrorOf(errno));
        }
        struct stat st;
        if (::fstat(fd.Get(), &st) != 0) {
            return Fail(ErrorOf(errno));
        }
        if (!CheckObject(fd.Get(), st)) {
            return false;
        }
        bool alone = create && SetLock(fd.Get(), F_WRLCK);
        if (!alone) {
            if (create && !LockConflicts()) {
                return Fail(ERROR_NOT_ENOUGH_MEMORY);
            }
            // Another holder, or a creator still sizing: wait (bounded) for a shared lock, then
            // check whether the others left meanwhile.
            if (!WaitForLock(fd.Get(), F_RDLCK, deadline)) {
                return false;
            }
            alone = create && SetLock(fd.Get(), F_WRLCK);
        }
        // The name may have been removed (or given to a new object) by a last holder between
        // our open and our lock: then this object is on its way out, start again.
        if (!NameStillNames(path, st.st_dev, st.st_ino)) {
            continue;
        }
        struct stat now;
        if (::fstat(fd.Get(), &now) != 0) {
            LetGo(fd.Release(), path, st.st_dev, st.st_ino);
            return Fail(ErrorOf(errno));
        }
        if (alone && now.st_size != 0) {
            // Nobody holds it: whatever it holds is left from earlier holders, perhaps from one
            // that died, and a process may still map it. Replace it with a new object.
            ::shm_unlink(path);
            ::close(fd.Release());
            ScopedFd fresh(
                ::shm_open(path, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR));
            if (fresh.Get() < 0) {
                if (errno == EEXIST) {
                    continue;  // another creator was quicker: attach to its object
                }
                return Fail(ErrorOf(errno));
            }
            struct stat created;
            if (::fstat(fresh.Get(), &created) != 0 || !SetLock(fresh.Get(), F_WRLCK)) {
                // Someone opened the new object before we could lock it: it is theirs to size.
                ::close(fresh.Release());
                continue;
            }
            if (!SizeNewObject(fresh.Get(), path, created, size)) {
                return false;
            }
            mapping.size = size;
            mapping.device = created.st_dev;
            mapping.inode = created.st_ino;
            mapping.fd = fresh.Release();
            mapping.writable = true;
            return true;
        }
        if (alone) {
            // A new object nobody has sized yet (its creator died before, or we are it).
            if (!SizeNewObject(fd.Get(), path, st, size)) {
                ::close(fd.Release());
                return false;
            }
            mapping.size = size;
        } else {
            if (now.st_size == 0) {
                // A creator is about to size it: give it the moment it needs, then look again.
                ::close(fd.Release());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (static_cast<std::uint64_t>(now.st_size) < size) {
                LetGo(fd.Release(), path, st.st_dev, st.st_ino);
                return Fail(ERROR_FILE_TOO_LARGE);
            }
            mapping.size = static_cast<std::uint64_t>(now.st_size);
            t_LastError = ERROR_ALREADY_EXISTS;
        }
        mapping.device = st.st_dev;
        mapping.inode = st.st_ino;
        mapping.fd = fd.Release();
        mapping.writable = writable;
        return true;
    }
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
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

// A new handle for the object of name: created when create, else opened; null with the last error.
HANDLE NewMappingHandle(LPCSTR name, std::uint64_t size, bool create, bool writable)
{
    if (!ValidName(name)) {
        Fail(ERROR_INVALID_NAME);
        return nullptr;
    }
    Mapping* mapping = new (std::nothrow) Mapping;
    if (mapping == nullptr) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    mapping->path[0] = '/';
    std::memcpy(mapping->path + 1, name, std::strlen(name) + 1);
    if (!OpenHolder(mapping->path, size, create, writable, *mapping)) {
        delete mapping;
        return nullptr;
    }
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    mapping->next = registry.mappings;
    registry.mappings = mapping;
    return mapping;
}

}  // namespace

DWORD GetLastError() { return t_LastError; }

void SetLastError(DWORD code) { t_LastError = code; }

HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES /*attributes*/, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name)
{
    std::uint64_t size = (static_cast<std::uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
    if (hFile != INVALID_HANDLE_VALUE || protect != PAGE_READWRITE || size == 0 || size > kMaxSize) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return NewMappingHandle(name, size, true, true);
}

HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL /*inheritHandle*/, LPCSTR name)
{
    if ((desiredAccess & (FILE_MAP_READ | FILE_MAP_WRITE)) == 0) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return NewMappingHandle(name, 0, false, (desiredAccess & FILE_MAP_WRITE) != 0);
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
    std::unique_lock<std::mutex> lock(registry.mutex);
    Mapping* mapping = FindMapping(registry, handle);
    if (mapping == nullptr || mapping->closed || numberOfBytesToMap > mapping->size) {
        Fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((protection & PROT_WRITE) != 0 && !mapping->writable) {
        Fail(ERROR_ACCESS_DENIED);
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
    // Outside the registry's lock, which other threads' calls need meanwhile: nobody knows of the
    // view before it is returned.
    lock.unlock();
    PopulateView(address, length, (protection & PROT_WRITE) != 0);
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
    for (Process** link = &registry.processes; *link != nullptr; link = &(*link)->next) {
        if (*link == handle) {
            Process* process = *link;
            *link = process->next;
            delete process;
            return TRUE;
        }
    }
    Mapping* mapping = FindMapping(registry, handle);
    if (mapping == nullptr || mapping->closed) {
        Fail(ERROR_INVALID_HANDLE);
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

namespace {

// Whether process id runs, and its start in clock ticks after boot (0 where /proc does not say).
bool ProcessStart(DWORD id, std::uint64_t& start)
{
    start = 0;
    if (id == 0 || id > static_cast<DWORD>(INT32_MAX)) {
        return false;
    }
    const pid_t pid = static_cast<pid_t>(id);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    ScopedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        // No /proc for it: a system without one, or no such process.
        return ::kill(pid, 0) == 0 || errno == EPERM;
    }
    char text[1024];
    const ssize_t got = ::read(fd.Get(), text, sizeof text - 1);
    if (got <= 0) {
        return false;
    }
    text[got] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, so count from its last ')'.
    const char* at = std::strrchr(text, ')');
    if (at == nullptr) {
        return false;
    }
    const char state = at[2];
    if (state == 'Z' || state == 'X' || state == 'x') {
        return false;  // ended, waiting only to be reaped
    }
    // Field 22 is the start time; the state was field 3.
    for (int field = 3; field <= 22 && at != nullptr; ++field) {
        at = std::strchr(at + 1, ' ');
    }
    if (at != nullptr) {
        start = std::strtoull(at + 1, nullptr, 10);
    }
    return true;
}

Process* FindProcess(Registry& registry, HANDLE handle)
{
    for (Process* process = registry.processes; process != nullptr; process = process->next) {
        if (process == handle) {
            return process;
        }
    }
    return nullptr;
}

}  // namespace

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

HANDLE OpenProcess(DWORD /*desiredAccess*/, BOOL /*inheritHandle*/, DWORD processId)
{
    std::uint64_t start = 0;
    if (!ProcessStart(processId, start)) {
        Fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Process* process = new (std::nothrow) Process;
    if (process == nullptr) {
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    process->id = processId;
    process->start = start;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    process->next = registry.processes;
    registry.processes = process;
    return process;
}

BOOL GetExitCodeProcess(HANDLE handle, LPDWORD exitCode)
{
    DWORD id = 0;
    std::uint64_t start = 0;
    {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        const Process* process = FindProcess(registry, handle);
        if (process == nullptr || exitCode == nullptr) {
            Fail(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        id = process->id;
        start = process->start;
    }
    std::uint64_t now = 0;
    const bool running = ProcessStart(id, now) && now == start;
    *exitCode = running ? STILL_ACTIVE : 0;
    return TRUE;
}

BOOL GetProcessTimes(HANDLE handle, LPFILETIME creationTime, LPFILETIME exitTime, LPFILETIME kernelTime,
                     LPFILETIME userTime)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const Process* process = FindProcess(registry, handle);
    if (process == nullptr || creationTime == nullptr || exitTime == nullptr || kernelTime == nullptr ||
        userTime == nullptr) {
        Fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    creationTime->dwLowDateTime = static_cast<DWORD>(process->start);
    creationTime->dwHighDateTime = static_cast<DWORD>(process->start >> 32);
    *exitTime = *kernelTime = *userTime = FILETIME{0, 0};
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
