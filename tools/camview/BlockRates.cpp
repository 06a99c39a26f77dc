// CBlockRates: the frame rate of each block as camview measures it, over the last second.
#include "BlockRates.h"

namespace {

using Clock = CBlockRates::Clock;

constexpr Clock::duration kWindow = std::chrono::seconds(1);
constexpr Clock::duration kShortest = std::chrono::milliseconds(250);
constexpr Clock::duration kKept = std::chrono::seconds(3);
constexpr Clock::duration kCloser = std::chrono::milliseconds(20);  // looks closer than this are not kept
constexpr Clock::duration kForgotten = std::chrono::seconds(10);

}  // namespace

double CBlockRates::Observe(const std::string& name, std::uint32_t acquisition, std::uint64_t stored,
                            Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    Forget(now);
    CHistory& history = m_Blocks[name];
    std::deque<CSample>& samples = history.m_Samples;
    if (history.m_nAcquisition != acquisition || (!samples.empty() && samples.back().m_nStored > stored)) {
        history.m_nAcquisition = acquisition;
        samples.clear();
    }
    // The rate is measured against the looks kept; a look close after the last one adds nothing.
    if (samples.empty() || now - samples.back().m_Time >= kCloser) {
        samples.push_back({now, stored});
    }
    while (samples.size() > 1 && now - samples[1].m_Time >= kKept) {
        samples.pop_front();
    }
    // The newest look at least a window old, else the oldest one.
    const CSample* reference = nullptr;
    for (const CSample& sample : samples) {
        if (now - sample.m_Time >= kWindow || reference == nullptr) {
            reference = &sample;
        }
        if (now - sample.m_Time < kWindow) {
            break;
        }
    }
    const Clock::duration span = now - reference->m_Time;
    if (span < kShortest) {
        return -1.0;
    }
    return static_cast<double>(stored - reference->m_nStored) / std::chrono::duration<double>(span).count();
}

void CBlockRates::Forget(Clock::time_point now)
{
    if (now - m_LastForget < kForgotten) {
        return;
    }
    m_LastForget = now;
    for (auto it = m_Blocks.begin(); it != m_Blocks.end();) {
        if (it->second.m_Samples.empty() || now - it->second.m_Samples.back().m_Time >= kForgotten) {
            it = m_Blocks.erase(it);
        } else {
            ++it;
        }
    }
}
