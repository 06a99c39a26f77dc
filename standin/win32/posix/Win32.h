// The Win32 calls the library uses, provided over POSIX (shared memory, mutexes) on other platforms.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "Win32Export.h"

typedef int BOOL;
typedef std::uint32_t DWORD;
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
#define PAGE_READWRITE 0x04u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u

// A recursive mutex, as a Windows critical section is: the owning thread may enter it again.
typedef struct _CRITICAL_SECTION {
    pthread_mutex_t mutex;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

// Named shared memory. The mapping named N is the POSIX shared-memory object "/N", created
// with access for its owner only. It stays while any process holds it open; the first
// creation after every holder has let go (or died) yields a new, zeroed object. Only
// mappings backed by memory (hFile == INVALID_HANDLE_VALUE) with PAGE_READWRITE are
// supported; a name that is empty, too long, or contains "/" or ".." is refused, and so is an
// existing object of that name that belongs to another user.
// Opening an existing object smaller than the size asked for fails. Null on failure.
WIN32COMPAT_API HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCSTR name);
// Maps numberOfBytesToMap bytes (0: the whole mapping) from offset 0; null on failure.
WIN32COMPAT_API LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD fileOffsetHigh,
                                     DWORD fileOffsetLow, SIZE_T numberOfBytesToMap);
// Unmaps a view from MapViewOfFile: TRUE; FALSE for an address that is no view.
WIN32COMPAT_API BOOL UnmapViewOfFile(LPCVOID baseAddress);
// What VirtualQuery tells of a region of the address space; only views of mappings are known here.
typedef struct _MEMORY_BASIC_INFORMATION {
    LPVOID BaseAddress;     // the start of the page that holds the address asked about
    LPVOID AllocationBase;  // the start of the view
    DWORD AllocationProtect;
    SIZE_T RegionSize;      // bytes from BaseAddress to the end of the view, in whole pages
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
// Closes a handle from CreateFileMappingA: TRUE; FALSE for an unknown or closed handle. A handle
// with views still mapped lets go with its last view; the last holder's close removes the name.
WIN32COMPAT_API BOOL CloseHandle(HANDLE handle);
// The file-mapping calls above may be made from any thread.

// The critical section calls, from any thread; a section is initialised before any other call
// and deleted only when no thread holds or waits for it.
WIN32COMPAT_API void InitializeCriticalSection(LPCRITICAL_SECTION section);
WIN32COMPAT_API void EnterCriticalSection(LPCRITICAL_SECTION section);  // waits while another thread holds it
WIN32COMPAT_API void LeaveCriticalSection(LPCRITICAL_SECTION section);  // by the thread that entered it
WIN32COMPAT_API void DeleteCriticalSection(LPCRITICAL_SECTION section);
