// The simulated camera: a pattern drawn into the grabber buffers at the configured frame rate.
#include "SapSimSource.h"

#include <new>
#include <utility>

namespace {

// Initial values of the parameters, by slot of SapFrameSource::Parameter.
constexpr std::int32_t kInitialParameters[SapFrameSource::kParameterCount] = {1, 0, 0,
                                                                              SapSimPattern::kReferenceExposure};

std::chrono::steady_clock::duration Seconds(double seconds)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

const char* FormatName(int bytesPerPixel)
{
    switch (bytesPerPixel) {
        case 1:
            return "mono8";
        case 2:
            return "mono16";
        case 3:
            return "bgr8";
        case 4:
            return "bgra8";
        default:
            return "unknown";
    }
}

}  // namespace

SapSimSource::SapSimSource(SapSimConfig config) : m_Config(std::move(config))
{
    for (int slot = 0; slot < kParameterCount; ++slot) {
        m_Parameters[slot].store(kInitialParameters[slot], std::memory_order_relaxed);
    }
}

bool SapSimSource::Open(const SapLocation& location, std::string& error)
{
    const int server = location.GetServerIndex();
    const int resource = location.GetResourceIndex();
    if (server < 0 || server >= m_Config.m_nServers || resource < 0 || resource >= m_Config.m_nResources) {
        error = "SapAcquisition::Create: no camera at server " + std::to_string(server) + ", resource " +
                std::to_string(resource) + " (the configuration has " + std::to_string(m_Config.m_nServers) +
                " server(s) with " + std::to_string(m_Config.m_nResources) + " resource(s))";
        return false;
    }
    if (m_Config.m_eFail == SapSimConfig::Fault::kAcquisition) {
        error = "SapAcquisition::Create: refused as configured (fail = acquisition)";
        return false;
    }
    return true;
}

SapFrameSource::Geometry SapSimSource::GetGeometry() const
{
    Geometry geometry;
    geometry.m_nWidth = m_Config.m_nWidth;
    geometry.m_nHeight = m_Config.m_nHeight;
    geometry.m_nBytesPerPixel = m_Config.m_nBytesPerPixel;
    geometry.m_nPixelDepth = m_Config.m_nPixelDepth;
    geometry.m_pszFormat = FormatName(m_Config.m_nBytesPerPixel);
    return geometry;
}

bool SapSimSource::SetParameter(Parameter parameter, std::int32_t value, std::string&)
{
    m_Parameters[parameter].store(value, std::memory_order_relaxed);
    if (parameter == kTriggerMethod || parameter == kTriggerSource) {
        // A transfer waiting for a trigger may have to run free now, or the other way round.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Changed.notify_all();
    }
    return true;
}

bool SapSimSource::GetParameter(Parameter parameter, std::int32_t& value, std::string&)
{
    value = m_Parameters[parameter].load(std::memory_order_relaxed);
    return true;
}

bool SapSimSource::AttachBuffers(unsigned char* const* buffers, int count, std::string& error)
{
    if (m_Config.m_eFail == SapSimConfig::Fault::kBuffer) {
        error = "refused as configured (fail = buffer)";
        return false;
    }
    m_ppBuffers = buffers;
    m_nBufferCount = count;
    return true;
}

void SapSimSource::DetachBuffers()
{
    m_ppBuffers = nullptr;
    m_nBufferCount = 0;
}

bool SapSimSource::PrepareTransfer(std::string& error)
{
    if (m_Config.m_eFail == SapSimConfig::Fault::kTransfer) {
        error = "refused as configured (fail = transfer)";
        return false;
    }
    return true;
}

bool SapSimSource::Start(std::int64_t, std::string& error)
{
    if (m_Config.m_eFail == SapSimConfig::Fault::kStart) {
        error = "refused as configured (fail = start)";
        return false;
    }
    if (!m_Pattern.Prepare(m_Config, m_Parameters[kExposureTime].load(std::memory_order_relaxed))) {
        error = "out of memory for the test pattern";
        return false;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bInterrupted = false;
    m_bRunning = true;
    m_PendingTriggers.clear();
    m_nDelivered = 0;
    m_ScheduleBase = Clock::now();
    m_nScheduled = 0;
    return true;
}

bool SapSimSource::SoftwareTriggered() const
{
    return m_Parameters[kTriggerMethod].load(std::memory_order_relaxed) == 8 &&
           m_Parameters[kTriggerSource].load(std::memory_order_relaxed) == 0;
}

bool SapSimSource::WaitForSchedule(std::unique_lock<std::mutex>& lock)
{
    if (m_Config.m_dFrameRate <= 0.0) {
        return !m_bInterrupted;
    }
    const double period = 1.0 / m_Config.m_dFrameRate;
    Clock::time_point due = m_ScheduleBase + Seconds(period * static_cast<double>(m_nScheduled + 1));
    const Clock::time_point now = Clock::now();
    if (now - due > Seconds(period)) {
        m_ScheduleBase = now - Seconds(period);
        m_nScheduled = 0;
        due = now;
    }
    // A change to software triggering ends the wait: the next frame then waits for its trigger.
    if (m_Changed.wait_until(lock, due, [this] { return m_bInterrupted || SoftwareTriggered(); })) {
        return !m_bInterrupted;
    }
    ++m_nScheduled;
    return true;
}

bool SapSimSource::WaitForTrigger(std::unique_lock<std::mutex>& lock, std::uint64_t& trigger)
{
    m_Changed.wait(lock, [this] { return m_bInterrupted || !m_PendingTriggers.empty() || !SoftwareTriggered(); });
    if (m_bInterrupted) {
        return false;
    }
    trigger = 0;
    if (!m_PendingTriggers.empty()) {
        trigger = m_PendingTriggers.front();
        m_PendingTriggers.pop_front();
    }
    return true;
}

SapFrameSource::Next SapSimSource::NextFrame(Frame& frame, std::string&)
{
    std::uint64_t trigger = 0;
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        for (;;) {
            if (SoftwareTriggered()) {
                if (!WaitForTrigger(lock, trigger)) {
                    return Next::kInterrupted;
                }
                if (trigger != 0) {
                    break;
                }
                // Free run again: the schedule starts afresh.
                m_ScheduleBase = Clock::now();
                m_nScheduled = 0;
                continue;
            }
            if (!WaitForSchedule(lock)) {
                return Next::kInterrupted;
            }
            if (!SoftwareTriggered()) {
                break;
            }
        }
    }
    const std::uint64_t number = ++m_nDelivered;
    const std::int32_t exposure = m_Parameters[kExposureTime].load(std::memory_order_relaxed);
    if (exposure != m_Pattern.Exposure()) {
        m_Pattern.SetExposure(exposure);
    }
    int index = frame.m_nBuffer;
    if (index < 0 || index >= m_nBufferCount) {
        index = 0;
    }
    m_Pattern.Render(m_ppBuffers[index], number);
    frame.m_nBuffer = index;
    frame.m_pData = nullptr;
    frame.m_bTrash = m_Config.IsTrash(number);
    frame.m_bAddress = !m_Config.IsNoAddress(number);
    frame.m_nFrameId = number;
    frame.m_nTrigger = trigger;
    frame.m_nTimestamp = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
    return Next::kFrame;
}

void SapSimSource::Release(const Frame&) {}

void SapSimSource::Stop()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bRunning = false;
    m_PendingTriggers.clear();
}

bool SapSimSource::FireSoftwareTrigger(std::uint64_t trigger, std::string& error)
{
    if (!SoftwareTriggered()) {
        error = "the simulated camera takes a software trigger in trigger mode 2 with trigger source 0 (software) only";
        return false;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Before the start, or while the frames of earlier triggers are still to be made: no frame.
    if (m_bRunning && m_PendingTriggers.size() < kMostPendingTriggers) {
        try {
            m_PendingTriggers.push_back(trigger);
        } catch (const std::bad_alloc&) {
            return true;  // lost, as a trigger the camera had no room for
        }
        m_Changed.notify_all();
    }
    return true;
}

void SapSimSource::Interrupt()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bInterrupted = true;
    m_Changed.notify_all();
}

bool SapSimSource::RefusesFreeze() const { return m_Config.m_eFail == SapSimConfig::Fault::kFreeze; }
