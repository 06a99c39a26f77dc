// Which processes hold a named mapping, so that a caller can say who keeps a block; our own call, not Win32's.
#pragma once

#include "Win32.h"
#include "Win32Export.h"

// A process that holds a mapping: its id and its name as the system gives it, reduced to
// printable ASCII (others become '?') and NUL-terminated.
struct CMappingHolder {
    DWORD m_nProcessId;
    char m_szName[16];
};

// Finds the processes of the calling user that hold the mapping name (keep a handle to it open;
// the calling process too, when it does) and fills up to capacity of them into holders: how many
// there are (more than capacity when there are more), 0 for none or no such mapping, -1 where the
// system cannot tell (Windows, POSIX systems without /proc). On Linux the holders are found
// through the descriptors in /proc/PID/fd that lead to the object /dev/shm/name.
//
// Threads: any thread.
WIN32COMPAT_API int FindMappingHolders(LPCSTR name, CMappingHolder* holders, int capacity);
