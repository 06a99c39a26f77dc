// CSemaphore: a process-private counting semaphore over a mutex and a condition variable.
#include "Semaphore.h"

#include <chrono>

CSemaphore::CSemaphore(long initialCount, long maxCount, const char* /*name*/, LPSECURITY_ATTRIBUTES /*attributes*/)
    : m_nCount(0), m_nMaximum(maxCount < 1 ? 1 : maxCount), m_nWaiters(0)
{
    // A maximum below 1 could never be taken; it counts as 1. The initial count is kept in range.
    const long initial = initialCount < 0 ? 0 : initialCount;
    m_nCount = initial > m_nMaximum ? m_nMaximum : initial;
}

CSemaphore::~CSemaphore() = default;

BOOL CSemaphore::Lock(DWORD timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_nCount == 0) {
        if (timeout == 0) {
            return FALSE;
        }
        ++m_nWaiters;
        auto ready = [this] { return m_nCount > 0; };
        if (timeout == INFINITE) {
            m_available.wait(lock, ready);
        } else {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
            if (!m_available.wait_until(lock, deadline, ready)) {
                --m_nWaiters;
                return FALSE;
            }
        }
        --m_nWaiters;
    }
    --m_nCount;
    return TRUE;
}

BOOL CSemaphore::Unlock() { return Unlock(1, nullptr); }

BOOL CSemaphore::Unlock(long count, long* previousCount)
{
    if (count < 1) {
        return FALSE;
    }
    long wake = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const long before = m_nCount;
        if (previousCount != nullptr) {
            *previousCount = before;
        }
        const long room = m_nMaximum - before;
        const long added = count < room ? count : room;
        m_nCount = before + added;
        wake = added < m_nWaiters ? added : m_nWaiters;
    }
    // Woken after the mutex is released, so the woken thread does not block on it at once.
    if (wake == 1) {
        m_available.notify_one();
    } else if (wake > 1) {
        m_available.notify_all();
    }
    return TRUE;
}

long CSemaphore::GetWaitingThreads() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nWaiters;
}
