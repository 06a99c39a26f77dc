// CSemaphore: a process-private counting semaphore over a mutex and a condition variable.
#include "Semaphore.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

struct CSemaphore::State {
    std::mutex mutex;
    std::condition_variable available;
    long count = 0;
    long maximum = 1;
    long waiters = 0;  // threads blocked in Lock; Unlock wakes only when there are some
};

CSemaphore::CSemaphore(long initialCount, long maxCount, const char* /*name*/, LPSECURITY_ATTRIBUTES /*attributes*/)
    : m_pState(new (std::nothrow) State)
{
    if (m_pState == nullptr) {
        return;  // every operation then fails
    }
    // A maximum below 1 could never be taken; treat it as 1. The initial count is kept in range.
    m_pState->maximum = maxCount < 1 ? 1 : maxCount;
    long initial = initialCount < 0 ? 0 : initialCount;
    m_pState->count = initial > m_pState->maximum ? m_pState->maximum : initial;
}

CSemaphore::~CSemaphore() { delete m_pState; }

BOOL CSemaphore::Lock(DWORD timeout)
{
    if (m_pState == nullptr) {
        return FALSE;
    }
    std::unique_lock<std::mutex> lock(m_pState->mutex);
    if (m_pState->count == 0) {
        if (timeout == 0) {
            return FALSE;
        }
        ++m_pState->waiters;
        auto ready = [this] { return m_pState->count > 0; };
        if (timeout == INFINITE) {
            m_pState->available.wait(lock, ready);
        } else {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
            if (!m_pState->available.wait_until(lock, deadline, ready)) {
                --m_pState->waiters;
                return FALSE;
            }
        }
        --m_pState->waiters;
    }
    --m_pState->count;
    return TRUE;
}

BOOL CSemaphore::Unlock() { return Unlock(1, nullptr); }

BOOL CSemaphore::Unlock(long count, long* previousCount)
{
    if (m_pState == nullptr || count < 1) {
        return FALSE;
    }
    long wake = 0;
    {
        std::lock_guard<std::mutex> lock(m_pState->mutex);
        long before = m_pState->count;
        if (previousCount != nullptr) {
            *previousCount = before;
        }
        long room = m_pState->maximum - before;
        long added = count < room ? count : room;
        m_pState->count = before + added;
        wake = added < m_pState->waiters ? added : m_pState->waiters;
    }
    // Woken after the mutex is released, so the woken thread does not block on it at once.
    if (wake == 1) {
        m_pState->available.notify_one();
    } else if (wake > 1) {
        m_pState->available.notify_all();
    }
    return TRUE;
}
