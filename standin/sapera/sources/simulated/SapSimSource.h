// SapSimSource: the simulated camera, a frame source that draws a test pattern at a frame rate.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "SapFrameSource.h"
#include "SapSimConfig.h"
#include "SapSimPattern.h"

// The camera of a configuration file with source = simulated (or no source): the geometry,
// pattern, frame rate and faults of SapSimConfig. Frame n of a transfer (counted from 1 after each
// Start, trash frames included) is rendered into the buffer the transfer suggests and carries n
// in its first bytes; it is trash when the trash list names n and has no address when the
// no_address list does. Its frame id is n and its timestamp the simulated camera's clock (a
// steady clock, in nanoseconds). The parameters are stored as given; the exposure time scales
// the pattern's brightness from the next frame.
//
// Frame n is due n periods after Start. A transfer that has fallen more than a period behind (a
// slow callback) starts a new schedule instead of catching up in a burst.
//
// Threads: as SapFrameSource. The pattern and the schedule belong to the thread that runs the
// transfer (and to the host thread in Start, before that thread runs); the parameters are atomic.
class SapSimSource final : public SapFrameSource {
public:
    // The configuration, already read; location is checked against its servers and resources.
    SapSimSource(SapSimConfig config);

    // The location check and fail = acquisition: false with the reason.
    bool Open(const SapLocation& location, std::string& error);

    Geometry GetGeometry() const override;
    bool SetParameter(Parameter parameter, std::int32_t value, std::string& error) override;
    bool GetParameter(Parameter parameter, std::int32_t& value, std::string& error) override;
    bool AttachBuffers(unsigned char* const* buffers, int count, std::string& error) override;
    void DetachBuffers() override;
    bool PrepareTransfer(std::string& error) override;
    bool Start(std::int64_t count, std::string& error) override;
    Next NextFrame(Frame& frame, std::string& reason) override;
    void Release(const Frame& frame) override;
    void Stop() override;
    void Interrupt() override;
    bool RefusesFreeze() const override;

private:
    using Clock = std::chrono::steady_clock;

    SapSimConfig m_Config;
    std::atomic<std::int32_t> m_Parameters[kParameterCount];
    unsigned char* const* m_ppBuffers = nullptr;
    int m_nBufferCount = 0;

    SapSimPattern m_Pattern;
    std::uint64_t m_nDelivered = 0;  // frames since Start
    Clock::time_point m_ScheduleBase;
    std::uint64_t m_nScheduled = 0;  // frames due since m_ScheduleBase

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_bInterrupted = false;  // guarded by m_Mutex
};
