// The grabber buffers' memory limit on Windows.
#include <windows.h>

#include "SapBufferImpl.h"

std::uint64_t SapBuffer::Impl::MemoryLimit()
{
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) {
        return 0;
    }
    return static_cast<std::uint64_t>(status.ullTotalPhys) / 2;
}
