// The Win32 calls the library uses, provided over POSIX (shared memory, mutexes) on other platforms.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "Win32Export.h"

typedef int BOOL;
typedef std::uint32_t DWORD;
typedef DWORD* LPDWORD;
typedef std::int32_t LONG;
typedef void* HANDLE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef const char* LPCSTR;
typedef std::size_t SIZE_T;
typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define PAGE_READWRITE 0x04u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu

// The error codes the calls below leave for GetLastError.
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_LOCK_VIOLATION 33u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_DISK_FULL 112u
#define ERROR_INVALID_NAME 123u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_BAD_FILE_TYPE 222u
#define ERROR_FILE_TOO_LARGE 223u
#define ERROR_CANT_RESOLVE_FILENAME 1921u

// The error code of the calling thread's last failing call (and ERROR_ALREADY_EXISTS after a
// CreateFileMappingA that opened an existing mapping); SetLastError replaces it.
WIN32COMPAT_API DWORD GetLastError();
WIN32COMPAT_API void SetLastError(DWORD code);

// A recursive mutex, as a Windows critical section is: the owning thread may enter it again.
typedef struct _CRITICAL_SECTION {
    pthread_mutex_t mutex;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

// Named shared memory. The mapping named N is the POSIX shared-memory object "/N" (on Linux the
// file /dev/shm/N), with access for its owner only. It stays while any process holds a handle to
// it, as on Windows: every handle, from CreateFileMappingA or OpenFileMappingA, holds a shared
// fcntl record lock on the object (byte 0 to its end, l_len 0), which the kernel drops when the
// holder closes it or dies; any program in any language that takes such a lock counts as a
// holder too. The last holder to let go removes the name. A creation that finds the name held by
// nobody replaces the object with a new one (the name is removed, then created afresh), so that
// memory another process may still map is never truncated; the new object's memory is reserved
// at creation (a full shared-memory file system fails the creation with ERROR_DISK_FULL, and
// nothing is left behind) and reads as zeros. A creator sizing a new object and a last holder
// removing the name hold the exclusive lock for a moment; a new holder waits for it to go for
// about a second in all, not without end, so that a lock some other program keeps cannot hang it.
// Only mappings backed by memory (hFile == INVALID_HANDLE_VALUE) with PAGE_READWRITE are
// supported. Refused, null with the code for GetLastError: a name that is empty, too long, or
// contains "/" or ".." (ERROR_INVALID_NAME); a size of 0 or above 0xFFFFFFFE bytes
// (ERROR_INVALID_PARAMETER); an existing object that belongs to another user
// (ERROR_ACCESS_DENIED), that is no regular object (a FIFO, a folder: ERROR_BAD_FILE_TYPE; a
// symbolic link: ERROR_CANT_RESOLVE_FILENAME), that is smaller than the size asked for
// (ERROR_FILE_TOO_LARGE) or that another process kept locked throughout that second
// (ERROR_LOCK_VIOLATION). An existing object of the caller's own that others could read or write
// is made owner-only. Opening an existing mapping succeeds with ERROR_ALREADY_EXISTS.
WIN32COMPAT_API HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCSTR name);
// Opens the existing mapping name (refused as above, ERROR_FILE_NOT_FOUND when there is none)
// and becomes one of its holders. desiredAccess FILE_MAP_READ opens it for reading only;
// FILE_MAP_WRITE or FILE_MAP_ALL_ACCESS for reading and writing. inheritHandle is not read.
WIN32COMPAT_API HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
// Maps numberOfBytesToMap bytes (0: the whole mapping) from offset 0; null on failure. A handle
// opened for reading only gives read-only views only.
WIN32COMPAT_API LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD fileOffsetHigh, DWORD fileOffsetLow,
                                     SIZE_T numberOfBytesToMap);
// Unmaps a view from MapViewOfFile: TRUE; FALSE for an address that is no view.
WIN32COMPAT_API BOOL UnmapViewOfFile(LPCVOID baseAddress);
// What VirtualQuery tells of a region of the address space; only views of mappings are known here.
typedef struct _MEMORY_BASIC_INFORMATION {
    LPVOID BaseAddress;     // the start of the page that holds the address asked about
    LPVOID AllocationBase;  // the start of the view
    DWORD AllocationProtect;
    SIZE_T RegionSize;  // bytes from BaseAddress to the end of the view, in whole pages
    DWORD State;
    DWORD Protect;
    DWORD Type;
} MEMORY_BASIC_INFORMATION, *PMEMORY_BASIC_INFORMATION;
#define MEM_COMMIT 0x1000u
#define MEM_MAPPED 0x40000u
#define PAGE_READONLY 0x02u

// Describes the view of a mapping that holds address: sizeof(MEMORY_BASIC_INFORMATION) with
// *buffer filled; 0 for an address in no view or a buffer too small.
WIN32COMPAT_API SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION buffer, SIZE_T length);
// Closes a handle from CreateFileMappingA, OpenFileMappingA or OpenProcess: TRUE; FALSE for an
// unknown or closed handle. A mapping handle with views still mapped lets go with its last view;
// the last holder's close removes the name.
WIN32COMPAT_API BOOL CloseHandle(HANDLE handle);
// The file-mapping calls above may be made from any thread.

// Processes, for telling whether another process still runs. A process is known by its id and
// its start (the creation time of GetProcessTimes), so that an id the system has given to a new
// process does not pass for the old one.
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define STILL_ACTIVE 259u
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *LPFILETIME;
WIN32COMPAT_API DWORD GetCurrentProcessId();
// A handle to the running process id (a process that has ended, a zombie included, has none):
// null with ERROR_INVALID_PARAMETER when there is no such process. desiredAccess and inherit are
// not read.
WIN32COMPAT_API HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// STILL_ACTIVE into *exitCode while the process runs, 0 once it has ended (its code is not known
// here): TRUE; FALSE for a handle that is no process.
WIN32COMPAT_API BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
// The process's start into *creationTime (a value that is the same for the same process and
// differs for another one with the same id; 0 where the system does not tell); the other three
// are zeroed. FALSE for a handle that is no process.
WIN32COMPAT_API BOOL GetProcessTimes(HANDLE process, LPFILETIME creationTime, LPFILETIME exitTime,
                                     LPFILETIME kernelTime, LPFILETIME userTime);

// The critical section calls, from any thread; a section is initialised before any other call
// and deleted only when no thread holds or waits for it.
WIN32COMPAT_API void InitializeCriticalSection(LPCRITICAL_SECTION section);
WIN32COMPAT_API void EnterCriticalSection(LPCRITICAL_SECTION section);  // waits while another thread holds it
WIN32COMPAT_API void LeaveCriticalSection(LPCRITICAL_SECTION section);  // by the thread that entered it
WIN32COMPAT_API void DeleteCriticalSection(LPCRITICAL_SECTION section);
