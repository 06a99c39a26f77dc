// The transfer: a thread of the library that takes frames from the camera into the grabber
// buffers and calls the host back for every frame.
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
#include "SapFrameSource.h"
#include "SapRecords.h"

namespace {

enum class Stop { kNone, kFreeze, kAbort };

}  // namespace

struct SapTransfer::Impl {
    // What the transfer object shares with its thread. The thread holds it too, so that a
    // transfer object deleted from inside its own callback leaves the thread something to finish
    // on. Guarded by m_Mutex, except the run's pointers, which only change while no transfer runs
    // (or on the thread itself, in a start from inside the callback).
    struct State {
        std::mutex m_Mutex;
        std::condition_variable m_Changed;
        std::thread m_Thread;
        bool m_bActive = false;      // from a start until the thread's last callback has returned
        bool m_bDetached = false;    // the transfer object is gone: the thread touches nothing more
        bool m_bReceiving = false;   // the thread is in the camera's Deliver: frames are taken
        bool m_bInCallback = false;  // the host's callback runs, on m_CallbackId
        std::thread::id m_CallbackId;
        Stop m_eStop = Stop::kNone;
        std::int64_t m_nRemaining = -1;  // frames still to deliver; -1 without limit

        SapFrameSource* m_pSource = nullptr;
        SapBuffer::Impl* m_pBuffer = nullptr;
        SapXferCallback m_pCallback = nullptr;
        void* m_pContext = nullptr;

        // Called with m_Mutex held. Whether the calling thread is inside the callback: the
        // transfer's own thread, or the camera's thread where the camera delivers on it.
        bool InCallback() const { return m_bInCallback && std::this_thread::get_id() == m_CallbackId; }
        bool MoreToCome() const { return m_eStop == Stop::kNone && m_nRemaining != 0; }
        // Asks the thread to stop and wakes it where it waits for the camera.
        void RequestStop(Stop stop)
        {
            m_eStop = stop;
            m_Changed.notify_all();
            if (m_pSource != nullptr) {
                m_pSource->Interrupt();
            }
        }
    };

    SapAcquisition* m_pSource = nullptr;
    SapBuffer* m_pDestination = nullptr;
    SapXferCallback m_pCallback = nullptr;
    void* m_pContext = nullptr;
    std::shared_ptr<State> m_pState;

    // The start shared by Grab (count -1) and Snap.
    BOOL Start(const char* operation, std::int64_t count);

    class Delivery;

    static void Run(std::shared_ptr<State> shared);
    static void Publish(SapBuffer::Impl& buffer, const SapFrameSource::Frame& frame, std::uint64_t dropped);
    static void AbortAndJoin(State& state, std::unique_lock<std::mutex>& lock);
};

// Makes the frame the buffer object's current one: the buffer filled last, its address and what
// the camera told of it.
void SapTransfer::Impl::Publish(SapBuffer::Impl& buffer, const SapFrameSource::Frame& frame, std::uint64_t dropped)
{
    const int hint = buffer.m_nNext.load(std::memory_order_relaxed);
    const int index = frame.m_nBuffer >= 0 && frame.m_nBuffer < buffer.m_nCount ? frame.m_nBuffer : hint;
    buffer.m_nNext.store((index + 1) % buffer.m_nCount, std::memory_order_relaxed);
    buffer.m_pCurrent.store(frame.m_pData != nullptr ? frame.m_pData : buffer.Frame(index), std::memory_order_relaxed);
    buffer.m_bAddressValid.store(frame.m_bAddress, std::memory_order_relaxed);
    buffer.m_nTimestamp.store(frame.m_nTimestamp, std::memory_order_relaxed);
    buffer.m_nFrameId.store(frame.m_nFrameId, std::memory_order_relaxed);
    buffer.m_nTrigger.store(frame.m_nTrigger, std::memory_order_relaxed);
    buffer.m_nDropped.store(dropped, std::memory_order_relaxed);
    buffer.m_nIndex.store(index, std::memory_order_release);
}

// The transfer as the camera's Deliver sees it: each frame made the buffer object's current one
// and the host called back, on whichever thread the camera hands the frame over. Threads: the
// transfer's thread and the camera's, one call at a time.
class SapTransfer::Impl::Delivery final : public SapFrameSource::Receiver {
public:
    explicit Delivery(State& state) : m_State(state) {}

    int NextBuffer() override
    {
        std::lock_guard<std::mutex> lock(m_State.m_Mutex);
        return m_State.m_pBuffer != nullptr ? m_State.m_pBuffer->m_nNext.load(std::memory_order_relaxed) : 0;
    }

    SapFrameSource::Taken Receive(const SapFrameSource::Frame& frame) override
    {
        State& state = m_State;
        std::unique_lock<std::mutex> lock(state.m_Mutex);
        // A frame already in hand when a freeze came is still delivered, as by a camera that
        // ends after the frame in progress; an abort or a satisfied transfer takes none.
        if (!state.m_bReceiving || state.m_bDetached || state.m_eStop == Stop::kAbort || state.m_nRemaining == 0) {
            return SapFrameSource::Taken::kRefused;
        }
        if (state.m_nRemaining > 0) {
            --state.m_nRemaining;
        }
        SapBuffer::Impl& buffer = *state.m_pBuffer;
        Publish(buffer, frame, state.m_pSource->GetDropped());
        if (state.m_pCallback != nullptr) {
            const SapXferCallback callback = state.m_pCallback;
            SapXferCallbackInfo info(state.m_pContext, frame.m_bTrash ? TRUE : FALSE);
            state.m_bInCallback = true;
            state.m_CallbackId = std::this_thread::get_id();
            lock.unlock();
            callback(&info);
            lock.lock();
            state.m_bInCallback = false;
            state.m_Changed.notify_all();
        }
        if (state.m_bDetached) {
            return SapFrameSource::Taken::kGone;  // deleted from inside the callback: the buffers may be gone
        }
        if (frame.m_pData != nullptr) {
            // The frame is the camera's own memory, which is given back now: no address is left
            // for it.
            buffer.m_pCurrent.store(nullptr, std::memory_order_relaxed);
            buffer.m_bAddressValid.store(false, std::memory_order_relaxed);
        }
        return state.MoreToCome() ? SapFrameSource::Taken::kMore : SapFrameSource::Taken::kEnough;
    }

private:
    State& m_State;
};

// The transfer thread: lets the camera deliver frame after frame until the transfer is satisfied,
// stopped, or the camera ends it, then stops the camera.
void SapTransfer::Impl::Run(std::shared_ptr<State> shared)
{
    State& state = *shared;
    Delivery delivery(state);
    std::unique_lock<std::mutex> lock(state.m_Mutex);
    bool stopCamera = true;
    while (state.MoreToCome()) {
        SapFrameSource* const source = state.m_pSource;
        std::string reason;
        state.m_bReceiving = true;
        lock.unlock();
        const SapFrameSource::Next next = source->Deliver(delivery, reason);
        lock.lock();
        state.m_bReceiving = false;
        // A callback on the camera's own thread may still run: the camera is stopped after it
        // (the callback may also delete the transfer, and then the camera and buffers with it).
        state.m_Changed.wait(lock, [&] { return !state.m_bInCallback; });
        if (state.m_bDetached) {
            stopCamera = false;
            break;
        }
        if (next == SapFrameSource::Next::kEnded) {
            SapRecords::Error("SapTransfer: the camera ended the transfer: %s", reason.c_str());
            break;
        }
        // Otherwise the transfer is satisfied or stopped, unless the callback started it again.
    }
    if (stopCamera && state.m_pSource != nullptr) {
        SapFrameSource* const source = state.m_pSource;
        const bool aborted = state.m_eStop == Stop::kAbort;
        lock.unlock();
        if (aborted) {
            source->Abort();
        } else {
            source->Stop();
        }
        lock.lock();
    }
    state.m_bActive = false;
    state.m_Changed.notify_all();
}

// Stops a running transfer at once and waits until its thread has left its last callback; the
// caller is not that thread.
void SapTransfer::Impl::AbortAndJoin(State& state, std::unique_lock<std::mutex>& lock)
{
    if (state.m_bActive) {
        state.RequestStop(Stop::kAbort);
        state.m_Changed.wait(lock, [&] { return !state.m_bActive; });
    }
    // The thread touches no shared state once it has cleared m_bActive, so joining under the
    // lock is safe.
    if (state.m_Thread.joinable()) {
        state.m_Thread.join();
    }
}

BOOL SapTransfer::Impl::Start(const char* operation, std::int64_t count)
{
    if (!*m_pSource || !*m_pDestination) {
        SapRecords::Error("%s: the acquisition or the buffer object is no longer created", operation);
        return FALSE;
    }
    SapFrameSource& source = *m_pSource->m_pImpl->m_pSource;
    const SapFrameSource::Geometry geometry = source.GetGeometry();
    const SapBuffer::Impl& buffer = *m_pDestination->m_pImpl;
    if (buffer.m_nWidth != geometry.m_nWidth || buffer.m_nHeight != geometry.m_nHeight ||
        buffer.m_nBytesPerPixel != geometry.m_nBytesPerPixel) {
        SapRecords::Error("%s: the buffers do not have the camera's geometry; create the buffer object again",
                          operation);
        return FALSE;
    }
    State& state = *m_pState;
    std::unique_lock<std::mutex> lock(state.m_Mutex);
    const bool onWorker = state.InCallback();
    if (onWorker ? state.MoreToCome() : state.m_bActive) {
        SapRecords::Error("%s: a transfer is already running", operation);
        return FALSE;
    }
    if (!onWorker && state.m_Thread.joinable()) {
        state.m_Thread.join();  // the previous transfer's thread, already past its last callback
    }
    std::string error;
    if (!source.Start(count, error)) {
        SapRecords::Error("%s: %s", operation, error.c_str());
        return FALSE;
    }
    state.m_pSource = &source;
    state.m_pBuffer = m_pDestination->m_pImpl;
    state.m_pCallback = m_pCallback;
    state.m_pContext = m_pContext;
    state.m_eStop = Stop::kNone;
    state.m_nRemaining = count;
    if (onWorker) {
        return TRUE;  // the delivery goes on with the new transfer once the callback returns
    }
    state.m_bActive = true;
    try {
        state.m_Thread = std::thread(Run, m_pState);
    } catch (const std::exception&) {
        state.m_bActive = false;
        lock.unlock();
        source.Abort();
        SapRecords::Error("%s: cannot start the transfer thread", operation);
        return FALSE;
    }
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
    SapRecords::Record("SapTransfer::~SapTransfer");
    if (m_pImpl == nullptr) {
        return;
    }
    Impl::State& state = *m_pImpl->m_pState;
    {
        std::unique_lock<std::mutex> lock(state.m_Mutex);
        if (state.InCallback()) {
            // Deleted from inside its own callback: no further frame, and the thread ends on its
            // own once the callback returns, touching nothing of the camera or the buffers.
            state.m_eStop = Stop::kAbort;
            state.m_bDetached = true;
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
    SapRecords::Record("SapTransfer::Create");
    if (m_bCreated) {
        SapRecords::Error("SapTransfer::Create: already created");
        return FALSE;
    }
    if (m_pImpl == nullptr) {
        SapRecords::Error("SapTransfer::Create: out of memory");
        return FALSE;
    }
    if (m_pImpl->m_pSource == nullptr || !*m_pImpl->m_pSource || m_pImpl->m_pDestination == nullptr ||
        !*m_pImpl->m_pDestination) {
        SapRecords::Error("SapTransfer::Create: the source and the destination must be created first");
        return FALSE;
    }
    std::string error;
    if (!m_pImpl->m_pSource->m_pImpl->m_pSource->PrepareTransfer(error)) {
        SapRecords::Error("SapTransfer::Create: %s", error.c_str());
        return FALSE;
    }
    m_bCreated = true;
    return TRUE;
}

BOOL SapTransfer::Destroy()
{
    SapRecords::Record("SapTransfer::Destroy");
    if (!m_bCreated) {
        SapRecords::Error("SapTransfer::Destroy: not created");
        return FALSE;
    }
    Impl::State& state = *m_pImpl->m_pState;
    std::unique_lock<std::mutex> lock(state.m_Mutex);
    if (state.InCallback()) {
        SapRecords::Error("SapTransfer::Destroy: refused inside the transfer's own callback");
        return FALSE;
    }
    Impl::AbortAndJoin(state, lock);
    state.m_pSource = nullptr;
    state.m_pBuffer = nullptr;
    m_bCreated = false;
    return TRUE;
}

BOOL SapTransfer::IsGrabbing() const
{
    SapRecords::Record("SapTransfer::IsGrabbing");
    if (!m_bCreated) {
        return FALSE;
    }
    Impl::State& state = *m_pImpl->m_pState;
    std::lock_guard<std::mutex> lock(state.m_Mutex);
    if (!state.m_bActive) {
        return FALSE;
    }
    return !state.InCallback() || state.MoreToCome() ? TRUE : FALSE;
}

BOOL SapTransfer::Init(BOOL resetIndex)
{
    SapRecords::Record("SapTransfer::Init %d", resetIndex);
    if (!m_bCreated) {
        SapRecords::Error("SapTransfer::Init: not created");
        return FALSE;
    }
    Impl::State& state = *m_pImpl->m_pState;
    std::lock_guard<std::mutex> lock(state.m_Mutex);
    if (state.InCallback() ? state.MoreToCome() : state.m_bActive) {
        SapRecords::Error("SapTransfer::Init: a transfer is running");
        return FALSE;
    }
    if (resetIndex && *m_pImpl->m_pDestination) {
        m_pImpl->m_pDestination->m_pImpl->ResetIndex();
    }
    return TRUE;
}

BOOL SapTransfer::Grab()
{
    SapRecords::Record("SapTransfer::Grab");
    if (!m_bCreated) {
        SapRecords::Error("SapTransfer::Grab: not created");
        return FALSE;
    }
    return m_pImpl->Start("SapTransfer::Grab", -1);
}

BOOL SapTransfer::Snap(int count)
{
    SapRecords::Record("SapTransfer::Snap %d", count);
    if (!m_bCreated) {
        SapRecords::Error("SapTransfer::Snap: not created");
        return FALSE;
    }
    if (count < 1) {
        SapRecords::Error("SapTransfer::Snap: the frame count must be at least 1, not %d", count);
        return FALSE;
    }
    return m_pImpl->Start("SapTransfer::Snap", count);
}

BOOL SapTransfer::Freeze()
{
    SapRecords::Record("SapTransfer::Freeze");
    if (!m_bCreated) {
        SapRecords::Error("SapTransfer::Freeze: not created");
        return FALSE;
    }
    Impl::State& state = *m_pImpl->m_pState;
    {
        std::lock_guard<std::mutex> lock(state.m_Mutex);
        if (state.m_bActive && state.m_eStop == Stop::kNone) {
            state.RequestStop(Stop::kFreeze);
        }
    }
    if (*m_pImpl->m_pSource && m_pImpl->m_pSource->m_pImpl->m_pSource->RefusesFreeze()) {
        SapRecords::Error("SapTransfer::Freeze: reported as failed as configured (fail = freeze)");
        return FALSE;
    }
    return TRUE;
}

BOOL SapTransfer::Wait(int timeout)
{
    SapRecords::Record("SapTransfer::Wait %d", timeout);
    if (!m_bCreated) {
        SapRecords::Error("SapTransfer::Wait: not created");
        return FALSE;
    }
    Impl::State& state = *m_pImpl->m_pState;
    std::unique_lock<std::mutex> lock(state.m_Mutex);
    if (state.InCallback()) {
        if (state.MoreToCome()) {
            SapRecords::Error("SapTransfer::Wait: the transfer cannot end while its callback waits");
            return FALSE;
        }
        return TRUE;
    }
    const auto ended = [&] { return !state.m_bActive; };
    if (timeout < 0) {
        state.m_Changed.wait(lock, ended);
    } else if (!state.m_Changed.wait_for(lock, std::chrono::milliseconds(timeout), ended)) {
        SapRecords::Error("SapTransfer::Wait: the transfer did not end within %d ms", timeout);
        return FALSE;
    }
    if (state.m_Thread.joinable()) {
        state.m_Thread.join();
    }
    return TRUE;
}

BOOL SapTransfer::Abort()
{
    SapRecords::Record("SapTransfer::Abort");
    if (!m_bCreated) {
        SapRecords::Error("SapTransfer::Abort: not created");
        return FALSE;
    }
    Impl::State& state = *m_pImpl->m_pState;
    std::unique_lock<std::mutex> lock(state.m_Mutex);
    if (state.InCallback()) {
        state.RequestStop(Stop::kAbort);  // no callback follows the one in progress
        return TRUE;
    }
    Impl::AbortAndJoin(state, lock);
    return TRUE;
}

SapAcqToBuf::SapAcqToBuf(SapAcquisition* acquisition, SapBuffer* buffer, SapXferCallback callback, void* context)
    : SapTransfer(acquisition, buffer, callback, context)
{
    SapRecords::Record("SapAcqToBuf::SapAcqToBuf");
}
