// SapSimSource: the simulated camera, a frame source that draws a test pattern at a frame rate.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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
// Trigger mode 2 (trigger signal 8) with trigger source 0 (software) makes one frame per software
// trigger, as a GenICam camera does: the frame is made as soon as the trigger comes (the frame rate
// does not pace it) and carries the trigger's number. Triggers fired while no transfer runs make no
// frame; at most kMostPendingTriggers wait for their frames, later ones are lost as a busy camera
// loses them. A software trigger in any other mode is refused with the reason. Trigger mode 2 with
// another source (a trigger line) runs at the frame rate, as a line pulsed at that rate would.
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
    bool FireSoftwareTrigger(std::uint64_t trigger, std::string& error) override;

    static constexpr std::size_t kMostPendingTriggers = 64;

private:
    using Clock = std::chrono::steady_clock;

    // Trigger mode 2 with the software source: frames wait for triggers.
    bool SoftwareTriggered() const;
    // Waits until the frame rate says the next frame is due: false when interrupted.
    bool WaitForSchedule(std::unique_lock<std::mutex>& lock);
    // Waits for the next software trigger and takes it: false when interrupted; trigger 0 when the
    // mode changed to free run meanwhile.
    bool WaitForTrigger(std::unique_lock<std::mutex>& lock, std::uint64_t& trigger);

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
    bool m_bInterrupted = false;                  // guarded by m_Mutex
    bool m_bRunning = false;                      // from Start to Stop; guarded by m_Mutex
    std::deque<std::uint64_t> m_PendingTriggers;  // fired, no frame made yet; guarded by m_Mutex
};
