// The pages of a recording read ahead of its playback into a ring of aligned buffers, on a thread of their own.
#include "SapRecordingReadAhead.h"

#include <algorithm>
#include <system_error>

SapRecordingReadAhead::~SapRecordingReadAhead() { Stop(); }

// Builds the ring in a local vector and moves it into m_Buffers only when every buffer exists, so
// a failure leaves IsAllocated false. The readers are stopped first because they write into the
// buffers that Free deletes.
bool SapRecordingReadAhead::Allocate()
{
    Stop();
    Free();
    const std::size_t span = m_File.GetAlignedSpan();
    // A span of 5 MiB gives 32 / 5 = 6 buffers; one of 20 MiB gives 1, raised to 3, so the ring
    // then takes 60 MiB. The inner max keeps a span of 0 from dividing by zero.
    const std::size_t count = std::clamp(kRingBytes / std::max<std::size_t>(span, 1), kLeastBuffers, kMostBuffers);
    std::vector<std::unique_ptr<unsigned char, FreeAligned>> buffers;
    try {
        buffers.reserve(count);
        m_Frames.assign(count, nullptr);
        m_Done.assign(count, false);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char* const p = static_cast<unsigned char*>(
            ::operator new[](span, std::align_val_t(SapRecordingFile::kAlignment), std::nothrow));
        if (p == nullptr) {
            return false;
        }
        buffers.emplace_back(p);
    }
    m_Buffers = std::move(buffers);
    return true;
}

// Takes no lock, so the readers must have been stopped before: Run uses these vectors.
void SapRecordingReadAhead::Free()
{
    m_Buffers.clear();
    m_Frames.clear();
    m_Done.clear();
}

bool SapRecordingReadAhead::Start(std::size_t first, std::string& error)
{
    Stop();
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_nTaken = first;
        m_nRead = first;
        m_nReleased = first;
        // A mark left by the previous run would make a page count as read before its read had
        // finished.
        m_Done.assign(m_Buffers.size(), false);
        m_bQuit = false;
        m_bInterrupted = false;
        m_bFailed = false;
        m_strReason.clear();
    }
    try {
        m_Readers.reserve(kReaders);
        for (int i = 0; i < kReaders; ++i) {
            m_Readers.emplace_back(&SapRecordingReadAhead::Run, this);
        }
    } catch (const std::exception& e) {
        Stop();
        error = std::string("cannot start the recording's readers: ") + e.what();
        return false;
    }
    return true;
}

// Can be called repeatedly. A reader in the middle of a read finishes it before it sees m_bQuit,
// so the join may last one read.
void SapRecordingReadAhead::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bQuit = true;
        m_Changed.notify_all();
    }
    for (std::thread& reader : m_Readers) {
        reader.join();
    }
    m_Readers.clear();
}

void SapRecordingReadAhead::Interrupt()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bInterrupted = true;
    m_Changed.notify_all();
}

SapRecordingReadAhead::Wait SapRecordingReadAhead::WaitFor(std::size_t index, unsigned char*& frame,
                                                           std::string& reason)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    // A failure after index leaves the pages before it to the readers still reading them.
    m_Changed.wait(lock,
                   [&] { return m_bInterrupted || m_nRead > index || (m_bFailed && m_nFailedAt <= index) || m_bQuit; });
    if (m_bInterrupted) {
        return Wait::kInterrupted;
    }
    // A page already read is handed out even after a failure or a Stop. An index other than
    // m_nReleased is refused, since Release frees pages strictly in order.
    if (m_nRead <= index || index != m_nReleased) {
        reason = m_bFailed && m_nFailedAt <= index ? m_strReason : "the recording's reader stopped";
        return Wait::kFailed;
    }
    frame = m_Frames[index % m_Buffers.size()];
    return Wait::kReady;
}

void SapRecordingReadAhead::Release()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Keeps m_nReleased from passing m_nRead, so m_nTaken - m_nReleased in Run cannot wrap below
    // zero.
    if (m_nReleased < m_nRead) {
        ++m_nReleased;
        m_Changed.notify_all();
    }
}

void SapRecordingReadAhead::Run()
{
    const std::size_t pages = m_File.GetPages().size();
    const std::size_t count = m_Buffers.size();
    std::unique_lock<std::mutex> lock(m_Mutex);
    for (;;) {
        // With 3 buffers, m_nReleased 4 and m_nTaken 7 the ring is full: page 7 needs slot 7 % 3 =
        // 1, which page 4 holds until it is released.
        m_Changed.wait(lock, [&] { return m_bQuit || m_bFailed || m_nTaken - m_nReleased < count; });
        if (m_bQuit || m_bFailed || m_nTaken >= pages) {
            return;
        }
        const std::size_t index = m_nTaken++;
        const std::size_t slot = index % count;
        lock.unlock();
        unsigned char* frame = nullptr;
        std::string reason;
        const bool read = m_File.ReadFrameAligned(index, m_Buffers[slot].get(), frame, reason);
        lock.lock();
        if (!read) {
            // Two readers may fail at once; the lower page is kept, because WaitFor still hands
            // out the pages before it.
            if (!m_bFailed || index < m_nFailedAt) {
                m_nFailedAt = index;
                m_strReason = reason;
            }
            m_bFailed = true;
            m_Changed.notify_all();
            return;
        }
        m_Frames[slot] = frame;
        // If page 6 finishes before page 5, m_nRead stays at 5; when 5 is done the loop below
        // moves it to 7 at once.
        m_Done[slot] = true;
        // The pages read in order become the ones handed out.
        while (m_nRead < m_nTaken && m_Done[m_nRead % count]) {
            m_Done[m_nRead % count] = false;
            ++m_nRead;
        }
        m_Changed.notify_all();
    }
}
