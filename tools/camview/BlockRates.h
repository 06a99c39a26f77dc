// CBlockRates: the frame rate of each block as camview measures it, over the last second.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

// Keeps, per block, the count of frames stored as camview saw it at moments of the last few
// seconds (every request that looks at a block adds one), and answers the rate over the last
// second: the frames stored between the newest look at least a second old (or, when the looks
// go back less far, the oldest one at least a quarter of a second old) and now, over that time.
// A new acquisition starts the count again. Blocks not seen for a while are forgotten.
//
// Threads: any thread of the server; one lock guards everything.
class CBlockRates {
public:
    using Clock = std::chrono::steady_clock;

    CBlockRates() = default;
    CBlockRates(const CBlockRates&) = delete;
    CBlockRates& operator=(const CBlockRates&) = delete;

    // Adds a look at a block (its acquisition and frames stored at time now) and returns the rate
    // in frames per second, or a negative number while too little time is known.
    double Observe(const std::string& name, std::uint32_t acquisition, std::uint64_t stored, Clock::time_point now);

private:
    struct CSample {
        Clock::time_point m_Time;
        std::uint64_t m_nStored;
    };
    struct CHistory {
        std::uint32_t m_nAcquisition = 0;
        std::deque<CSample> m_Samples;  // oldest first
    };

    void Forget(Clock::time_point now);

    std::mutex m_Lock;
    std::map<std::string, CHistory> m_Blocks;
    Clock::time_point m_LastForget;
};
