// The transfer: a thread of the library that fills the grabber buffers at the camera's frame
// rate and calls the host back for every frame.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "SapAcquisitionImpl.h"
#include "SapBufferImpl.h"
#include "SapSimLog.h"
#include "SapSimPattern.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Stop { kNone, kFreeze, kAbort };

Clock::duration Seconds(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

struct SapTransfer::Impl {
    // What the transfer object shares with its thread. The thread holds it too, so that a
    // transfer object deleted from inside its own callback leaves the thread something to finish
    // on. Guarded by m_Mutex, except the run's pointers and the pattern, which only the thread
    // that delivers frames uses while a transfer runs (and the starting thread before it runs).
    struct State {
        std::mutex m_Mutex;
        std::condition_variable m_Changed;
        std::thread m_Thread;
        std::thread::id m_WorkerId;
        bool m_bActive = false;  // from a start until the thread's last callback has returned
        Stop m_eStop = Stop::kNone;
        std::int64_t m_nRemaining = -1;  // frames still to deliver; -1 without limit
        std::uint64_t m_nDelivered = 0;  // frames delivered since the start
        double m_dPeriod = 0.0;          // seconds between frames; 0 as fast as possible
        Clock::time_point m_ScheduleBase;
        std::uint64_t m_nScheduled = 0;  // frames due since m_ScheduleBase

        SapAcquisition::Impl* m_pAcq = nullptr;
        SapBuffer::Impl* m_pBuffer = nullptr;
        SapXferCallback m_pCallback = nullptr;
        void* m_pContext = nullptr;
        SapSimPattern m_Pattern;

        // Called with m_Mutex held.
        bool OnWorker() const { return m_bActive && std::this_thread::get_id() == m_WorkerId; }
        bool MoreToCome() const { return m_eStop == Stop::kNone && m_nRemaining != 0; }
    };

    SapAcquisition* m_pSource = nullptr;
    SapBuffer* m_pDestination = nullptr;
    SapXferCallback m_pCallback = nullptr;
    void* m_pContext = nullptr;
    std::shared_ptr<State> m_pState;

    // The start shared by Grab (count -1) and Snap.
    BOOL Start(const char* operation, std::int64_t count);

    static void Run(std::shared_ptr<State> shared);
    static bool DeliverFrame(State& state, std::uint64_t frame);
    static void AbortAndJoin(State& state, std::unique_lock<std::mutex>& lock);
    static void ResetBufferIndex(SapBuffer::Impl& buffer);
};

// Generates frame number frame into the next buffer and makes it the current one; whether it
// is delivered as trash.
bool SapTransfer::Impl::DeliverFrame(State& state, std::uint64_t frame)
{
    SapBuffer::Impl& buffer = *state.m_pBuffer;
    const SapSimConfig& config = state.m_pAcq->m_Config;
    const std::int32_t exposure =
        state.m_pAcq->m_Parameters[SapAcquisition::Impl::kExposureTime].load(std::memory_order_relaxed);
    if (exposure != state.m_Pattern.Exposure()) {
        state.m_Pattern.SetExposure(exposure);
    }
    int index = buffer.m_nNext.load(std::memory_order_relaxed);
    if (index < 0 || index >= buffer.m_nCount) {
        index = 0;
    }
    buffer.m_nNext.store((index + 1) % buffer.m_nCount, std::memory_order_relaxed);
    state.m_Pattern.Render(buffer.Frame(index), frame);
    buffer.m_bAddressValid.store(!config.IsNoAddress(frame), std::memory_order_relaxed);
    buffer.m_nIndex.store(index, std::memory_order_release);
    return config.IsTrash(frame);
}

// The transfer thread. Frame n of a schedule is due n periods after its base; a thread that has
// fallen more than a period behind (a slow callback) starts a new schedule instead of catching
// up in a burst.
void SapTransfer::Impl::Run(std::shared_ptr<State> shared)
{
    State& state = *shared;
    std::unique_lock<std::mutex> lock(state.m_Mutex);
    while (state.MoreToCome()) {
        if (state.m_dPeriod > 0.0) {
            const Clock::duration period = Seconds(state.m_dPeriod);
            Clock::time_point due =
                state.m_ScheduleBase + Seconds(state.m_dPeriod * static_cast<double>(state.m_nScheduled + 1));
            const Clock::time_point now = Clock::now();
            if (now - due > period) {
                state.m_ScheduleBase = now - period;
                state.m_nScheduled = 0;
                due = now;
            }
            if (state.m_Changed.wait_until(lock, due, [&] { return state.m_eStop != Stop::kNone; })) {
                break;  // stopped between frames: nothing is in progress
            }
            ++state.m_nScheduled;
        }
        const std::uint64_t frame = ++state.m_nDelivered;
        if (state.m_nRemaining > 0) {
            --state.m_nRemaining;
        }
        lock.unlock();
        const bool trash = DeliverFrame(state, frame);
        lock.lock();
        if (state.m_eStop == Stop::kAbort) {
            break;
        }
        if (state.m_pCallback != nullptr) {
            const SapXferCallback callback = state.m_pCallback;
            SapXferCallbackInfo info(state.m_pContext, trash ? TRUE : FALSE);
            lock.unlock();
            callback(&info);
            lock.lock();
        }
    }
    state.m_bActive = false;
    state.m_Changed.notify_all();
}

// Stops a running transfer at once and waits until its thread has left its last callback; the
// caller is not that thread.
void SapTransfer::Impl::AbortAndJoin(State& state, std::unique_lock<std::mutex>& lock)
{
    if (state.m_bActive) {
        state.m_eStop = Stop::kAbort;
        state.m_Changed.notify_all();
        state.m_Changed.wait(lock, [&] { return !state.m_bActive; });
    }
    // The thread touches no shared state once it has cleared m_bActive, so joining under the
    // lock is safe.
    if (state.m_Thread.joinable()) {
        state.m_Thread.join();
    }
}

void SapTransfer::Impl::ResetBufferIndex(SapBuffer::Impl& buffer)
{
    buffer.m_nNext.store(0);
    buffer.m_nIndex.store(-1);
    buffer.m_bAddressValid.store(false);
}

BOOL SapTransfer::Impl::Start(const char* operation, std::int64_t count)
{
    if (!*m_pSource || !*m_pDestination) {
        SapSimLog::Error("%s: the acquisition or the buffer object is no longer created", operation);
        return FALSE;
    }
    const SapSimConfig& config = m_pSource->m_pImpl->m_Config;
    const SapBuffer::Impl& buffer = *m_pDestination->m_pImpl;
    if (config.m_eFail == SapSimConfig::Fault::kStart) {
        SapSimLog::Error("%s: refused as configured (fail = start)", operation);
        return FALSE;
    }
    if (buffer.m_nWidth != config.m_nWidth || buffer.m_nHeight != config.m_nHeight ||
        buffer.m_nBytesPerPixel != config.m_nBytesPerPixel) {
        SapSimLog::Error("%s: the buffers do not have the camera's geometry; create the buffer object again",
                         operation);
        return FALSE;
    }
    State& state = *m_pState;
    std::unique_lock<std::mutex> lock(state.m_Mutex);
    const bool onWorker = state.OnWorker();
    if (onWorker ? state.MoreToCome() : state.m_bActive) {
        SapSimLog::Error("%s: a transfer is already running", operation);
        return FALSE;
    }
    if (!onWorker && state.m_Thread.joinable()) {
        state.m_Thread.join();  // the previous transfer's thread, already past its last callback
    }
    const std::int32_t exposure =
        m_pSource->m_pImpl->m_Parameters[SapAcquisition::Impl::kExposureTime].load(std::memory_order_relaxed);
    if (!state.m_Pattern.Prepare(config, exposure)) {
        SapSimLog::Error("%s: out of memory for the test pattern", operation);
        return FALSE;
    }
    state.m_pAcq = m_pSource->m_pImpl;
    state.m_pBuffer = m_pDestination->m_pImpl;
    state.m_pCallback = m_pCallback;
    state.m_pContext = m_pContext;
    state.m_dPeriod = config.m_dFrameRate > 0.0 ? 1.0 / config.m_dFrameRate : 0.0;
    state.m_eStop = Stop::kNone;
    state.m_nRemaining = count;
    state.m_nDelivered = 0;
    state.m_ScheduleBase = Clock::now();
    state.m_nScheduled = 0;
    if (onWorker) {
        return TRUE;  // this thread goes on with the new transfer once the callback returns
    }
    state.m_bActive = true;
    try {
        state.m_Thread = std::thread(Run, m_pState);
    } catch (const std::exception&) {
        state.m_bActive = false;
        SapSimLog::Error("%s: cannot start the transfer thread", operation);
        return FALSE;
    }
    state.m_WorkerId = state.m_Thread.get_id();
    return TRUE;
}

SapTransfer::SapTransfer(SapAcquisition* source, SapBuffer* destination, SapXferCallback callback, void* context)
    : m_bCreated(false), m_pImpl(new (std::nothrow) Impl)
{
    if (m_pImpl == nullptr) {
        return;
    }
    m_pImpl->m_pSource = source;
    m_pImpl->m_pDestination = destination;
    m_pImpl->m_pCallback = callback;
    m_pImpl->m_pContext = context;
    try {
        m_pImpl->m_pState = std::make_shared<Impl::State>();
    } catch (const std::bad_alloc&) {
        delete m_pImpl;
        m_pImpl = nullptr;
    }
}

SapTransfer::~SapTransfer()
{
    SapSimLog::Record("SapTransfer::~SapTransfer");
    if (m_pImpl == nullptr) {
        return;
    }
    Impl::State& state = *m_pImpl->m_pState;
    {
        std::unique_lock<std::mutex> lock(state.m_Mutex);
        if (state.OnWorker()) {
            // Deleted from inside its own callback: no further frame, and the thread ends on its
            // own once the callback returns.
            state.m_eStop = Stop::kAbort;
            if (state.m_Thread.joinable()) {
                state.m_Thread.detach();
            }
        } else {
            Impl::AbortAndJoin(state, lock);
        }
    }
    delete m_pImpl;
}

BOOL SapTransfer::Create()
{
    SapSimLog::Record("SapTransfer::Create");
    if (m_bCreated) {
        SapSimLog::Error("SapTransfer::Create: already created");
        return FALSE;
    }
    if (m_pImpl == nullptr) {
        SapSimLog::Error("SapTransfer::Create: out of memory");
        return FALSE;
    }
    if (m_pImpl->m_pSource == nullptr || !*m_pImpl->m_pSource || m_pImpl->m_pDestination == nullptr ||
        !*m_pImpl->m_pDestination) {
        SapSimLog::Error("SapTransfer::Create: the source and the destination must be created first");
        return FALSE;
    }
    if (m_pImpl->m_pSource->m_pImpl->m_Config.m_eFail == SapSimConfig::Fault::kTransfer) {
        SapSimLog::Error("SapTransfer::Create: refused as configured (fail = transfer)");
        return FALSE;
    }
    m_bCreated = true;
    return TRUE;
}

BOOL SapTransfer::Destroy()
{
    SapSimLog::Record("SapTransfer::Destroy");
    if (!m_bCreated) {
        SapSimLog::Error("SapTransfer::Destroy: not created");
        return FALSE;
    }
    Impl::State& state = *m_pImpl->m_pState;
    std::unique_lock<std::mutex> lock(state.m_Mutex);
    if (state.OnWorker()) {
        SapSimLog::Error("SapTransfer::Destroy: refused inside the transfer's own callback");
        return FALSE;
    }
    Impl::AbortAndJoin(state, lock);
    m_bCreated = false;
    return TRUE;
}

BOOL SapTransfer::IsGrabbing() const
{
    SapSimLog::Record("SapTransfer::IsGrabbing");
    if (!m_bCreated) {
        return FALSE;
    }
    Impl::State& state = *m_pImpl->m_pState;
    std::lock_guard<std::mutex> lock(state.m_Mutex);
    if (!state.m_bActive) {
        return FALSE;
    }
    return !state.OnWorker() || state.MoreToCome() ? TRUE : FALSE;
}

BOOL SapTransfer::Init(BOOL resetIndex)
{
    SapSimLog::Record("SapTransfer::Init %d", resetIndex);
    if (!m_bCreated) {
        SapSimLog::Error("SapTransfer::Init: not created");
        return FALSE;
    }
    Impl::State& state = *m_pImpl->m_pState;
    std::lock_guard<std::mutex> lock(state.m_Mutex);
    if (state.OnWorker() ? state.MoreToCome() : state.m_bActive) {
        SapSimLog::Error("SapTransfer::Init: a transfer is running");
        return FALSE;
    }
    if (resetIndex && *m_pImpl->m_pDestination) {
        Impl::ResetBufferIndex(*m_pImpl->m_pDestination->m_pImpl);
    }
    return TRUE;
}

BOOL SapTransfer::Grab()
{
    SapSimLog::Record("SapTransfer::Grab");
    if (!m_bCreated) {
        SapSimLog::Error("SapTransfer::Grab: not created");
        return FALSE;
    }
    return m_pImpl->Start("SapTransfer::Grab", -1);
}

BOOL SapTransfer::Snap(int count)
{
    SapSimLog::Record("SapTransfer::Snap %d", count);
    if (!m_bCreated) {
        SapSimLog::Error("SapTransfer::Snap: not created");
        return FALSE;
    }
    if (count < 1) {
        SapSimLog::Error("SapTransfer::Snap: the frame count must be at least 1, not %d", count);
        return FALSE;
    }
    return m_pImpl->Start("SapTransfer::Snap", count);
}

BOOL SapTransfer::Freeze()
{
    SapSimLog::Record("SapTransfer::Freeze");
    if (!m_bCreated) {
        SapSimLog::Error("SapTransfer::Freeze: not created");
        return FALSE;
    }
    Impl::State& state = *m_pImpl->m_pState;
    {
        std::lock_guard<std::mutex> lock(state.m_Mutex);
        if (state.m_bActive && state.m_eStop == Stop::kNone) {
            state.m_eStop = Stop::kFreeze;
            state.m_Changed.notify_all();
        }
    }
    if (*m_pImpl->m_pSource && m_pImpl->m_pSource->m_pImpl->m_Config.m_eFail == SapSimConfig::Fault::kFreeze) {
        SapSimLog::Error("SapTransfer::Freeze: reported as failed as configured (fail = freeze)");
        return FALSE;
    }
    return TRUE;
}

BOOL SapTransfer::Wait(int timeout)
{
    SapSimLog::Record("SapTransfer::Wait %d", timeout);
    if (!m_bCreated) {
        SapSimLog::Error("SapTransfer::Wait: not created");
        return FALSE;
    }
    Impl::State& state = *m_pImpl->m_pState;
    std::unique_lock<std::mutex> lock(state.m_Mutex);
    if (state.OnWorker()) {
        if (state.MoreToCome()) {
            SapSimLog::Error("SapTransfer::Wait: the transfer cannot end while its callback waits");
            return FALSE;
        }
        return TRUE;
    }
    const auto ended = [&] { return !state.m_bActive; };
    if (timeout < 0) {
        state.m_Changed.wait(lock, ended);
    } else if (!state.m_Changed.wait_for(lock, std::chrono::milliseconds(timeout), ended)) {
        SapSimLog::Error("SapTransfer::Wait: the transfer did not end within %d ms", timeout);
        return FALSE;
    }
    if (state.m_Thread.joinable()) {
        state.m_Thread.join();
    }
    return TRUE;
}

BOOL SapTransfer::Abort()
{
    SapSimLog::Record("SapTransfer::Abort");
    if (!m_bCreated) {
        SapSimLog::Error("SapTransfer::Abort: not created");
        return FALSE;
    }
    Impl::State& state = *m_pImpl->m_pState;
    std::unique_lock<std::mutex> lock(state.m_Mutex);
    if (state.OnWorker()) {
        state.m_eStop = Stop::kAbort;  // no callback follows the one in progress
        return TRUE;
    }
    Impl::AbortAndJoin(state, lock);
    return TRUE;
}

SapAcqToBuf::SapAcqToBuf(SapAcquisition* acquisition, SapBuffer* buffer, SapXferCallback callback, void* context)
    : SapTransfer(acquisition, buffer, callback, context)
{
    SapSimLog::Record("SapAcqToBuf::SapAcqToBuf");
}
