// Waiting on a word of shared memory on Windows: a named semaphore that wakers release once per waiter.
#include "SharedWait.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

// The semaphores this process has opened, by name, kept for the process's life: a waker that
// wakes after every frame should not open one each time.
struct Semaphores {
    std::mutex mutex;
    struct Entry {
        std::string name;
        HANDLE handle;
    };
    Entry entries[64];
    int count = 0;
};

HANDLE Semaphore(LPCSTR name, bool create)
{
    static Semaphores cache;
    std::lock_guard<std::mutex> lock(cache.mutex);
    for (int i = 0; i < cache.count; ++i) {
        if (cache.entries[i].name == name) {
            return cache.entries[i].handle;
        }
    }
    HANDLE handle = create ? CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, name)
                           : OpenSemaphoreA(SEMAPHORE_MODIFY_STATE | SYNCHRONIZE, FALSE, name);
    if (handle != nullptr && cache.count < 64) {
        cache.entries[cache.count].name = name;
        cache.entries[cache.count].handle = handle;
        ++cache.count;
    }
    return handle;
}

}  // namespace

DWORD WaitOnSharedWord(volatile LONG* word, LONG expected, LPCSTR name, DWORD milliseconds)
{
    if (*word != expected) {
        return WAIT_OBJECT_0;
    }
    HANDLE semaphore = Semaphore(name, true);
    if (semaphore == nullptr) {
        Sleep(1);
        return WAIT_OBJECT_0;
    }
    return WaitForSingleObject(semaphore, milliseconds) == WAIT_TIMEOUT ? WAIT_TIMEOUT : WAIT_OBJECT_0;
}

void WakeSharedWord(volatile LONG*, LPCSTR name, LONG waiters)
{
    if (waiters <= 0) {
        return;
    }
    HANDLE semaphore = Semaphore(name, false);
    if (semaphore != nullptr) {
        ReleaseSemaphore(semaphore, waiters, nullptr);
    }
}
