// CCamCtlClockMap: a frame's receive time placed on the pipeline's running time.
#include "CamCtlClockMap.h"

std::uint64_t CCamCtlClockMap::Map(std::uint64_t receiveTime, std::uint64_t realNow, std::uint64_t runningNow)
{
    // A receive time after the wall clock's now (the two read on different processors, or the
    // wall clock set back) counts as received now.
    const std::uint64_t age = realNow > receiveTime ? realNow - receiveTime : 0;
    return Monotonic(runningNow > age ? runningNow - age : 0);
}

std::uint64_t CCamCtlClockMap::Monotonic(std::uint64_t time)
{
    if (m_nLast != kNone && time <= m_nLast) {
        time = m_nLast + 1;
    }
    m_nLast = time;
    return time;
}
