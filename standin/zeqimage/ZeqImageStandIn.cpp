// CZeqImageStandIn: the reason of the last failed save, kept per thread.
#include "ZeqImageStandIn.h"

#include <cstring>

#include "LastError.h"

namespace {

// A plain array, so that each thread's copy needs no construction or destruction.
thread_local char g_szLastError[1024];

}  // namespace

namespace zeqimage {

void SetLastError(const char* reason) noexcept
{
    std::strncpy(g_szLastError, reason, sizeof(g_szLastError) - 1);
    g_szLastError[sizeof(g_szLastError) - 1] = '\0';
}

void ClearLastError() noexcept { g_szLastError[0] = '\0'; }

}  // namespace zeqimage

std::string CZeqImageStandIn::GetLastError() { return std::string(g_szLastError); }
