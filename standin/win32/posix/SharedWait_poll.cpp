// Waiting on a word of shared memory on POSIX systems without a shared futex: a look every millisecond.
#include <chrono>
#include <thread>

#include "SharedWait.h"

DWORD WaitOnSharedWord(volatile LONG* word, LONG expected, LPCSTR, DWORD milliseconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (*word == expected) {
        if (milliseconds != INFINITE && std::chrono::steady_clock::now() >= until) {
            return WAIT_TIMEOUT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WAIT_OBJECT_0;
}

void WakeSharedWord(volatile LONG*, LPCSTR, LONG) {}
