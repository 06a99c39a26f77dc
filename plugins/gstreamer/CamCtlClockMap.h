// CCamCtlClockMap: turns the time a frame was received (nanoseconds since 1970, UTC) into the
// pipeline's running time.
#pragma once

#include <cstdint>

// The companion stamps every frame with the wall-clock time its host received it; a pipeline
// times buffers by its own clock's running time. At each frame the map reads both clocks (the
// caller does) and places the frame as far before the running time now as it was received
// before the wall-clock time now, so that the map follows any drift between the two clocks.
// Running times never go backwards: a frame that would land at or before the previous one (the
// two clocks read a little apart) lands one nanosecond after it; a frame from before the
// pipeline's start lands at 0.
//
// Threads: one thread at a time (the streaming thread).
class CCamCtlClockMap {
public:
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};  // GST_CLOCK_TIME_NONE

    // The running time of a frame received at receiveTime, with the wall clock at realNow and
    // the running time at runningNow, read together.
    std::uint64_t Map(std::uint64_t receiveTime, std::uint64_t realNow, std::uint64_t runningNow);
    // The running time of a frame with no receive time: runningNow, kept monotonic likewise.
    std::uint64_t Now(std::uint64_t runningNow) { return Monotonic(runningNow); }
    // Forgets the previous frame (a new start of the element).
    void Reset() { m_nLast = kNone; }

private:
    std::uint64_t Monotonic(std::uint64_t time);

    std::uint64_t m_nLast = kNone;
};
