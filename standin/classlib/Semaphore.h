// CSemaphore: the class library's counting semaphore, private to the process.
#pragma once

#include <condition_variable>
#include <mutex>

#include "ClassLibExport.h"
#include "Win32.h"

// A counting semaphore with a maximum count. Lock takes one count, waiting up to the
// timeout (INFINITE: no limit) while the count is 0; Unlock releases counts, never beyond
// the maximum (a release while full leaves it full). Named semaphores are not supported:
// a name is ignored, the semaphore is always private to the process. Any thread may call
// any operation; Unlock is cheap enough for a per-frame path.
class CLASSLIB_API CSemaphore {
public:
    // Starts at initialCount, kept within 0 to maxCount (a maximum below 1 counts as 1); name and
    // attributes are ignored. Allocates nothing, so construction cannot fail.
    explicit CSemaphore(long initialCount = 1, long maxCount = 1, const char* name = nullptr,
                        LPSECURITY_ATTRIBUTES attributes = nullptr);
    ~CSemaphore();  // no thread may wait on it any more
    CSemaphore(const CSemaphore&) = delete;
    CSemaphore& operator=(const CSemaphore&) = delete;

    // TRUE once a count was taken; FALSE when the timeout ran out first.
    BOOL Lock(DWORD timeout = INFINITE);
    // Releases one count. TRUE, also when the semaphore was already at its maximum.
    BOOL Unlock();
    // Releases count counts (capped at the maximum); the count before goes to previousCount.
    // TRUE; FALSE for a count below 1.
    BOOL Unlock(long count, long* previousCount = nullptr);

    // The stand-in's own, for tests: how many threads wait in Lock right now.
    long GetWaitingThreads() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_available;
    long m_nCount;
    long m_nMaximum;
    long m_nWaiters;  // threads blocked in Lock; Unlock wakes only when there are some
};
