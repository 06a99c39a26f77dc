// The simulated camera: a pattern drawn into the grabber buffers at the configured frame rate.
#include "SapSimSource.h"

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
    m_nDelivered = 0;
    m_ScheduleBase = Clock::now();
    m_nScheduled = 0;
    return true;
}

SapFrameSource::Next SapSimSource::NextFrame(Frame& frame, std::string&)
{
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (m_Config.m_dFrameRate > 0.0) {
            const double period = 1.0 / m_Config.m_dFrameRate;
            Clock::time_point due = m_ScheduleBase + Seconds(period * static_cast<double>(m_nScheduled + 1));
            const Clock::time_point now = Clock::now();
            if (now - due > Seconds(period)) {
                m_ScheduleBase = now - Seconds(period);
                m_nScheduled = 0;
                due = now;
            }
            if (m_Changed.wait_until(lock, due, [this] { return m_bInterrupted; })) {
                return Next::kInterrupted;
            }
            ++m_nScheduled;
        } else if (m_bInterrupted) {
            return Next::kInterrupted;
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
    frame.m_nTimestamp = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
    return Next::kFrame;
}

void SapSimSource::Release(const Frame&) {}

void SapSimSource::Stop() {}

void SapSimSource::Interrupt()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bInterrupted = true;
    m_Changed.notify_all();
}

bool SapSimSource::RefusesFreeze() const { return m_Config.m_eFail == SapSimConfig::Fault::kFreeze; }
