// SapRecordingSource: a camrec recording played back as a camera, a frame source that reads the file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "SapConfigFile.h"
#include "SapFrameSource.h"
#include "SapRecordingFile.h"
#include "SapRecordingReadAhead.h"

// The camera of a configuration file with source = recording. Its keys:
//   file = the recording (required); a relative path is taken from the current folder.
//   timing = recorded (the default): frames follow one another at the intervals they were
//            received at | fastest: as fast as the transfer takes them.
//   frame_rate = frames per second (0.001 to 1000000): at this rate instead (not with timing).
// The geometry and pixel format are the recording's (SapRecordingFile). Each frame's camera
// timestamp and frame id are the recorded ones. The end of the file ends the transfer
// (Next::kEnded, "end of the recording") as a camera that stops does, and the next Start plays it
// again from its first frame. The recording must be the only camera: server 0, resource 0.
//
// Parameters: the trigger method 1 (free-running) or 8 (trigger mode 2: one frame per software
// trigger, FireSoftwareTrigger, at any pace), the trigger enable 0 or 1 (stored), the trigger
// source only 0 (software); the exposure time is refused, since a recording has none.
//
// The pages are read ahead of the playback on a thread of the source's own into a ring of its own
// (SapRecordingReadAhead), and each is handed over as the source's memory (Frame's m_pData), so
// that the transfer's copy into the block is the only one; where that ring cannot be had (memory
// ran out), each page is read into the grabber's buffer when it is due.
//
// Threads: as SapFrameSource. The file, the schedule and the page handed out belong to the thread
// that runs the transfer (and to the host thread in Start); the parameters are atomic; the
// triggers and the interruption are guarded by m_Mutex; the read-ahead guards its own.
class SapRecordingSource final : public SapFrameSource {
public:
    struct Settings {
        std::string m_strFile;
        int m_nFileLine = 0;
        bool m_bFastest = false;
        double m_dFrameRate = 0.0;  // 0: as timing says
    };

    // Reads the keys of a camera file with source = recording: true, or false with the reason.
    static bool Parse(const std::vector<SapConfigEntry>& entries, Settings& settings, std::string& error);

    explicit SapRecordingSource(Settings settings);

    // Opens and checks the recording: false with the reason.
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
    bool FireSoftwareTrigger(std::uint64_t trigger, std::string& error) override;

private:
    using Clock = std::chrono::steady_clock;

    const Settings m_Settings;
    SapRecordingFile m_File;
    SapRecordingReadAhead m_ReadAhead{m_File};  // after m_File: its reader stops before the file closes
    unsigned char* m_pHandedOut = nullptr;      // the read-ahead's page given as the current frame
    unsigned char* const* m_ppBuffers = nullptr;
    int m_nBufferCount = 0;

    std::atomic<std::int32_t> m_nTriggerMethod{1};
    std::atomic<std::int32_t> m_nTriggerEnable{0};

    std::size_t m_nNext = 0;  // the page played next
    Clock::time_point m_Start;

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_bInterrupted = false;  // guarded by m_Mutex
    // The triggers fired and not yet answered with a frame, oldest first, at most
    // kMostPendingTriggers (later ones are lost, as a busy camera loses them); guarded by m_Mutex.
    static constexpr std::size_t kMostPendingTriggers = 64;
    std::uint64_t m_PendingTriggers[kMostPendingTriggers] = {};
    std::size_t m_nFirstPending = 0;
    std::size_t m_nPending = 0;
};
