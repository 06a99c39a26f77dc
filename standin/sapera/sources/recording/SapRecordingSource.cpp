// A camrec recording as a camera: its frames at their recorded pace, as fast as taken, or one per trigger.
#include "SapRecordingSource.h"

#include <utility>

#include "SapSourceFactory.h"

namespace {

constexpr std::int32_t kTriggered = 8;  // the trigger method of trigger mode 2

}  // namespace

// Fills settings entry by entry, so they may be partly set when it returns false. A key given
// twice keeps its last value. timing and rate remember the entries themselves, so that the check
// for both can wait until the order of the keys no longer matters, and can name the line of
// frame_rate.
bool SapRecordingSource::Parse(const std::vector<SapConfigEntry>& entries, Settings& settings, std::string& error)
{
    const SapConfigEntry* timing = nullptr;
    const SapConfigEntry* rate = nullptr;
    for (const SapConfigEntry& entry : entries) {
        if (entry.m_strKey == "source") {
            continue;
        }
        if (entry.m_strKey == "file") {
            if (entry.m_strValue.empty()) {
                error = SapConfigFile::LineError(entry.m_nLine, "file must name a recording");
                return false;
            }
            settings.m_strFile = entry.m_strValue;
            settings.m_nFileLine = entry.m_nLine;
        } else if (entry.m_strKey == "timing") {
            if (entry.m_strValue != "recorded" && entry.m_strValue != "fastest") {
                error = SapConfigFile::LineError(entry.m_nLine, "timing must be recorded or fastest");
                return false;
            }
            settings.m_bFastest = entry.m_strValue == "fastest";
            timing = &entry;
        } else if (entry.m_strKey == "frame_rate") {
            double value = 0.0;
            // The lower bound also keeps out 0 and negative rates, which NextFrame would take as
            // no rate given and fall back to the timing.
            if (!SapConfigFile::ParseDouble(entry.m_strValue, value) || value < 0.001 || value > 1000000.0) {
                error = SapConfigFile::LineError(entry.m_nLine, "frame_rate must be 0.001 to 1000000");
                return false;
            }
            settings.m_dFrameRate = value;
            rate = &entry;
        } else {
            error = SapConfigFile::UnknownKey(entry);
            return false;
        }
    }
    // Checked after the loop because file may come anywhere among the keys; with no entry to point
    // at, the line passed is 0.
    if (settings.m_strFile.empty()) {
        error = SapConfigFile::LineError(0, "source = recording needs file = the recording to play");
        return false;
    }
    if (timing != nullptr && rate != nullptr) {
        error = SapConfigFile::LineError(rate->m_nLine, "give timing or frame_rate, not both");
        return false;
    }
    return true;
}

SapRecordingSource::SapRecordingSource(Settings settings) : m_Settings(std::move(settings)) {}

bool SapRecordingSource::Open(const SapLocation& location, std::string& error)
{
    if (location.GetServerIndex() != 0 || location.GetResourceIndex() != 0) {
        error = "SapAcquisition::Create: a recording is the only camera: server 0, resource 0";
        return false;
    }
    if (!m_File.Open(m_Settings.m_strFile, error)) {
        // Puts the reason on the configuration line that named the file, since Open itself knows
        // only the path.
        error = SapConfigFile::LineError(m_Settings.m_nFileLine, error);
        return false;
    }
    return true;
}

SapFrameSource::Geometry SapRecordingSource::GetGeometry() const
{
    Geometry geometry;
    geometry.m_nWidth = m_File.GetWidth();
    geometry.m_nHeight = m_File.GetHeight();
    geometry.m_nBytesPerPixel = m_File.GetBytesPerPixel();
    geometry.m_nPixelDepth = m_File.GetPixelDepth();
    // Points into the string held by m_File, so it is valid only while this source lives and its
    // file is not opened again.
    geometry.m_pszFormat = m_File.GetFormat().c_str();
    return geometry;
}

// Values are checked before they are stored, so a refused one leaves the old setting in place. The
// method is atomic because it is read without m_Mutex in FireSoftwareTrigger; a change does not
// wake a NextFrame already waiting, which finishes its wait under the method it began with.
bool SapRecordingSource::SetParameter(Parameter parameter, std::int32_t value, std::string& error)
{
    switch (parameter) {
        case kTriggerMethod:
            if (value != 1 && value != kTriggered) {
                error = "a recording plays free-running (1) or one frame per software trigger (8), not " +
                        std::to_string(value);
                return false;
            }
            m_nTriggerMethod.store(value, std::memory_order_relaxed);
            return true;
        case kTriggerEnable:
            if (value != 0 && value != 1) {
                error = "the trigger enable is 0 or 1";
                return false;
            }
            m_nTriggerEnable.store(value, std::memory_order_relaxed);
            return true;
        case kTriggerSource:
            // Nothing is stored: GetParameter answers the one accepted value, 0, by itself.
            if (value != 0) {
                error = "a recording has the software trigger (0) only";
                return false;
            }
            return true;
        default:
            error = "a recording has no exposure time";
            return false;
    }
}

bool SapRecordingSource::GetParameter(Parameter parameter, std::int32_t& value, std::string& error)
{
    switch (parameter) {
        case kTriggerMethod:
            value = m_nTriggerMethod.load(std::memory_order_relaxed);
            return true;
        case kTriggerEnable:
            value = m_nTriggerEnable.load(std::memory_order_relaxed);
            return true;
        case kTriggerSource:
            value = 0;
            return true;
        default:
            error = "a recording has no exposure time";
            return false;
    }
}

// Keeps the caller's array by pointer, not a copy, so it must stay valid until DetachBuffers. The
// ring is made on the first call and kept through later detaches; running out of memory for it is
// no failure here.
bool SapRecordingSource::AttachBuffers(unsigned char* const* buffers, int count, std::string&)
{
    m_ppBuffers = buffers;
    m_nBufferCount = count;
    if (!m_ReadAhead.IsAllocated()) {
        (void)m_ReadAhead.Allocate();  // without it, each page is read into the grabber's buffer
    }
    return true;
}

void SapRecordingSource::DetachBuffers()
{
    m_ReadAhead.Stop();
    m_pHandedOut = nullptr;
    m_ppBuffers = nullptr;
    m_nBufferCount = 0;
}

bool SapRecordingSource::PrepareTransfer(std::string&) { return true; }

// Rewinds to page 0, drops the triggers still pending and clears an earlier Interrupt. The clock
// is read last, so the time spent starting the readers does not count against the first frames.
bool SapRecordingSource::Start(std::int64_t, std::string& error)
{
    // A page handed out by the transfer before (a Start from inside its callback) is released by
    // the new reading, not by its own Release.
    m_pHandedOut = nullptr;
    if (m_ReadAhead.IsAllocated() && !m_ReadAhead.Start(0, error)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bInterrupted = false;
    m_nFirstPending = 0;
    m_nPending = 0;
    m_nNext = 0;
    m_Start = Clock::now();
    return true;
}

// Works in two steps: under m_Mutex it waits for a trigger or for the frame's due time, then it
// gets the page without the lock, so that Interrupt and FireSoftwareTrigger need not wait for the
// disk.
SapFrameSource::Next SapRecordingSource::NextFrame(Frame& frame, std::string& reason)
{
    const std::vector<SapRecordingFile::Page>& pages = m_File.GetPages();
    std::uint64_t trigger = 0;
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // Tested before any wait, so a triggered recording ends at once after its last page
        // instead of waiting for one more trigger.
        if (m_nNext >= pages.size()) {
            reason = "end of the recording";
            return Next::kEnded;
        }
        if (m_nTriggerMethod.load(std::memory_order_relaxed) == kTriggered) {
            m_Changed.wait(lock, [this] { return m_bInterrupted || m_nPending > 0; });
            // An interrupt wins over a pending trigger, which is left in the queue.
            if (m_bInterrupted) {
                return Next::kInterrupted;
            }
            trigger = m_PendingTriggers[m_nFirstPending];
            m_nFirstPending = (m_nFirstPending + 1) % kMostPendingTriggers;
            --m_nPending;
        } else {
            // Due times count from m_Start, not from the previous frame, so one late frame does
            // not push back the rest. At 50 frames per second page 100 is due 100 / 50 = 2 s after
            // the start.
            Clock::time_point due = m_Start;
            if (m_Settings.m_dFrameRate > 0.0) {
                due += std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(m_nNext) / m_Settings.m_dFrameRate));
            } else if (!m_Settings.m_bFastest) {
                const std::uint64_t first = pages.front().m_nReceiveTime;
                const std::uint64_t at = pages[m_nNext].m_nReceiveTime;
                // A page received at 1,040,000,000 ns in a recording whose first was received at
                // 1,000,000,000 is due after 40 ms. One stamped before the first is due at once,
                // where the unsigned subtraction would wrap to a huge delay.
                due +=
                    std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(at > first ? at - first : 0));
            }
            // With the fastest timing due is still m_Start, already past: the wait returns at once
            // but still notices an interrupt.
            if (m_Changed.wait_until(lock, due, [this] { return m_bInterrupted; })) {
                return Next::kInterrupted;
            }
        }
    }
    const SapRecordingFile::Page& page = pages[m_nNext];
    if (m_ReadAhead.IsAllocated()) {
        unsigned char* data = nullptr;
        switch (m_ReadAhead.WaitFor(m_nNext, data, reason)) {
            case SapRecordingReadAhead::Wait::kReady:
                break;
            case SapRecordingReadAhead::Wait::kInterrupted:
                return Next::kInterrupted;
            case SapRecordingReadAhead::Wait::kFailed:
                return Next::kEnded;
        }
        m_pHandedOut = data;
        // The index -1 with m_pData set tells that the pixels lie in the ring; the branch below
        // gives an index and a null m_pData instead.
        frame.m_nBuffer = -1;
        frame.m_pData = data;
    } else {
        // m_nBuffer is also an input here: the buffer the caller suggests, replaced by 0 when it
        // is out of range.
        int index = frame.m_nBuffer;
        if (index < 0 || index >= m_nBufferCount) {
            index = 0;
        }
        if (m_ppBuffers == nullptr || !m_File.ReadFrame(m_nNext, m_ppBuffers[index], reason)) {
            if (reason.empty()) {
                reason = "no buffers to play the recording into";
            }
            return Next::kEnded;
        }
        frame.m_nBuffer = index;
        frame.m_pData = nullptr;
    }
    // Reached only with a page in hand, so an interrupted or failed call leaves the same page as
    // the next one.
    ++m_nNext;
    frame.m_bTrash = false;
    frame.m_bAddress = true;
    frame.m_nTimestamp = page.m_nCameraTimestamp;
    frame.m_nFrameId = page.m_nCameraFrameId;
    frame.m_nTrigger = trigger;
    return Next::kFrame;
}

void SapRecordingSource::Release(const Frame& frame)
{
    // A frame read into an attached buffer has a null m_pData and holds no ring page. Comparing
    // with m_pHandedOut makes a second Release of the same frame do nothing, where it would
    // otherwise free a page not yet handed out.
    if (frame.m_pData != nullptr && frame.m_pData == m_pHandedOut) {
        m_pHandedOut = nullptr;
        m_ReadAhead.Release();
    }
}

// Unlike DetachBuffers, keeps the attached buffers, so Start can follow directly.
void SapRecordingSource::Stop()
{
    m_ReadAhead.Stop();
    m_pHandedOut = nullptr;
}

// NextFrame may be waiting on m_Changed or inside the ring's WaitFor, so both are woken. m_Mutex
// is released before the ring takes its own, so the two are not held together.
void SapRecordingSource::Interrupt()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bInterrupted = true;
        m_Changed.notify_all();
    }
    m_ReadAhead.Interrupt();
}

bool SapRecordingSource::FireSoftwareTrigger(std::uint64_t trigger, std::string& error)
{
    if (m_nTriggerMethod.load(std::memory_order_relaxed) != kTriggered) {
        error = "the recording plays free-running: trigger mode 2 gives one frame per trigger";
        return false;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // When the queue is full the new trigger is dropped and the call still returns true; those
    // already queued keep their order.
    if (m_nPending < kMostPendingTriggers) {
        // The queue is a ring: with room for 4, the first at 3 and 2 pending, the new trigger goes
        // to (3 + 2) % 4 = 1.
        m_PendingTriggers[(m_nFirstPending + m_nPending) % kMostPendingTriggers] = trigger;
        ++m_nPending;
        m_Changed.notify_all();
    }
    return true;
}

std::unique_ptr<SapFrameSource> SapOpenRecordingSource(const std::vector<SapConfigEntry>& entries,
                                                       const SapLocation& location, std::string& error)
{
    SapRecordingSource::Settings settings;
    // Parsed first, so a mistake in the configuration is reported before the recording is touched.
    if (!SapRecordingSource::Parse(entries, settings, error)) {
        return nullptr;
    }
    return SapOpenParsedSource<SapRecordingSource>(std::move(settings), location, error);
}
