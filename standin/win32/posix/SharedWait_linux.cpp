// Waiting on a word of shared memory on Linux: a futex on the word itself, shared between processes.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "SharedWait.h"

DWORD WaitOnSharedWord(volatile LONG* word, LONG expected, LPCSTR, DWORD milliseconds)
{
    if (*word != expected) {
        return WAIT_OBJECT_0;
    }
    struct timespec timeout;
    timeout.tv_sec = static_cast<time_t>(milliseconds / 1000);
    timeout.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // Not FUTEX_PRIVATE_FLAG: the word lives in memory other processes map.
    const long result = ::syscall(SYS_futex, const_cast<LONG*>(word), FUTEX_WAIT, expected,
                                  milliseconds == INFINITE ? nullptr : &timeout, nullptr, 0);
    if (result != 0 && errno == ETIMEDOUT) {
        return WAIT_TIMEOUT;
    }
    return WAIT_OBJECT_0;  // woken, the word changed (EAGAIN), or a signal: the caller looks again
}

void WakeSharedWord(volatile LONG* word, LPCSTR, LONG)
{
    ::syscall(SYS_futex, const_cast<LONG*>(word), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}
