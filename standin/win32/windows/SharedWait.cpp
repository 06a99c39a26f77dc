// Waiting on a word of shared memory on Windows: a named semaphore that wakers release once per waiter.
#include "SharedWait.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

// The first 64 semaphores this process has opened, by name, kept for the process's life: a waker
// that wakes after every frame should not open one each time.
struct Semaphores {
    std::mutex mutex;
    struct Entry {
        std::string name;
        HANDLE handle;
    };
    Entry entries[64];
    int count = 0;
};

// A semaphore by name: the cache's, or, once the cache is full, one of its own that goes with
// the object. Threads: one thread per object.
class CNamedSemaphore {
public:
    CNamedSemaphore(LPCSTR name, bool create)
    {
        static Semaphores cache;
        std::lock_guard<std::mutex> lock(cache.mutex);
        for (int i = 0; i < cache.count; ++i) {
            if (cache.entries[i].name == name) {
                m_hSemaphore = cache.entries[i].handle;
                return;
            }
        }
        m_hSemaphore = create ? CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, name)
                              : OpenSemaphoreA(SEMAPHORE_MODIFY_STATE | SYNCHRONIZE, FALSE, name);
        if (m_hSemaphore == nullptr) {
            return;
        }
        if (cache.count < 64) {
            cache.entries[cache.count].name = name;
            cache.entries[cache.count].handle = m_hSemaphore;
            ++cache.count;
        } else {
            m_bOwn = true;
        }
    }
    ~CNamedSemaphore()
    {
        if (m_bOwn) {
            CloseHandle(m_hSemaphore);
        }
    }
    CNamedSemaphore(const CNamedSemaphore&) = delete;
    CNamedSemaphore& operator=(const CNamedSemaphore&) = delete;

    HANDLE Get() const { return m_hSemaphore; }

private:
    HANDLE m_hSemaphore = nullptr;
    bool m_bOwn = false;
};

}  // namespace

DWORD WaitOnSharedWord(volatile LONG* word, LONG expected, LPCSTR name, DWORD milliseconds)
{
    // The semaphore first, the look at the word after it: a waker that changes the word after
    // that look finds the semaphore and releases it. Looked at first, a change and a wake-up in
    // between would go to no semaphore, and the wait below would sleep through them.
    const CNamedSemaphore semaphore(name, true);
    if (*word != expected) {
        return WAIT_OBJECT_0;
    }
    if (semaphore.Get() == nullptr) {
        Sleep(1);
        return WAIT_OBJECT_0;
    }
    return WaitForSingleObject(semaphore.Get(), milliseconds) == WAIT_TIMEOUT ? WAIT_TIMEOUT : WAIT_OBJECT_0;
}

void WakeSharedWord(volatile LONG*, LPCSTR name, LONG waiters)
{
    if (waiters <= 0) {
        return;
    }
    const CNamedSemaphore semaphore(name, false);
    if (semaphore.Get() != nullptr) {
        ReleaseSemaphore(semaphore.Get(), waiters, nullptr);
    }
}
