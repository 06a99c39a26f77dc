// CWriterProcess: process ids and starts through the Win32 process calls.
#include "WriterProcess.h"

#include "Win32.h"

namespace {

// The creation time of an open process handle, 0 when it cannot be read.
std::uint64_t StartOf(HANDLE process)
{
    FILETIME creation{};
    FILETIME exit{};
    FILETIME kernel{};
    FILETIME user{};
    if (!GetProcessTimes(process, &creation, &exit, &kernel, &user)) {
        return 0;
    }
    return (static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

}  // namespace

std::uint32_t CWriterProcess::CurrentId() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

std::uint64_t CWriterProcess::CurrentStart()
{
    HANDLE self = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
    if (self == nullptr) {
        return 0;
    }
    const std::uint64_t start = StartOf(self);
    CloseHandle(self);
    return start;
}

bool CWriterProcess::IsAlive(std::uint32_t id, std::uint64_t start)
{
    if (id == 0) {
        return false;
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
    if (process == nullptr) {
        // A process this user may not look at still runs; one that is gone cannot be opened.
        return GetLastError() == ERROR_ACCESS_DENIED;
    }
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    const bool same = start == 0 || StartOf(process) == start;
    CloseHandle(process);
    return running && same;
}
