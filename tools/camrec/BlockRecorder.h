// CBlockRecorder: records every frame a block stores, from the recorder's start, into recording files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "CameraBlock.h"
#include "LoopRing.h"
#include "TiffRecording.h"

struct CRecorderSettings {
    std::string m_strBlock;
    std::string m_strPath;  // the first file; later ones (another geometry) add "-2", "-3" ... before the extension
    bool m_bReplace = false;
    bool m_bDirect = true;
    std::uint64_t m_nFrames = 0;  // stop after so many frames; 0: no limit
    double m_dKeepLast = 0.0;     // seconds kept by a loop recording; 0: keep every frame
};

// The recorder's figures, for the status line and the summary.
struct CRecorderStatus {
    std::uint64_t m_nFrames = 0;   // recorded (a loop recording: taken into its ring)
    std::uint64_t m_nMissed = 0;   // stored by the writer, overwritten before they were copied
    std::uint64_t m_nDropped = 0;  // lost by the camera (the companion's count) since the start
    std::uint64_t m_nBytes = 0;    // of the files so far
    int m_nFiles = 0;
    std::string m_strFile;  // the one being written
};

// A recorder holds a block reader of its own and follows the block's writer: the frames of every
// acquisition go on into the same file, while the frames keep the geometry the file was begun
// with; a writer of another geometry ends that file and begins the next. Frames are found by
// their records (acquisition and sequence), never by the slot they are expected in, so a writer
// that skips slots or restarts is followed; a frame the writer overwrote before or while it was
// copied is counted as missed. It never writes to the block: the writer is never slowed.
//
// Threads: Open, Start, Stop, Join on the owner's thread; the recording runs on a thread of its
// own; GetStatus from any thread.
class CBlockRecorder {
public:
    CBlockRecorder() = default;
    ~CBlockRecorder();
    CBlockRecorder(const CBlockRecorder&) = delete;
    CBlockRecorder& operator=(const CBlockRecorder&) = delete;

    // Opens the block and creates the first file: false with the reason (no such block, one
    // without a companion, a file that exists).
    bool Open(const CRecorderSettings& settings, std::string& error);
    bool Start(std::string& error);
    // Asks the recording to end: why goes into the file ("seconds", "signal").
    void Stop(const char* why);
    bool IsDone() const { return m_bDone.load(std::memory_order_acquire); }
    // Waits for the end: true when every file was finished whole; false with the reason. diskFull:
    // the reason was a full disk.
    bool Join(std::string& error, bool& diskFull);

    CRecorderStatus GetStatus() const;
    const std::string& GetBlock() const { return m_Settings.m_strBlock; }
    // The files written, in order.
    std::string GetFiles() const;

private:
    enum class Step { kIdle, kProgress, kChanged, kFailed };

    void Run();
    Step Next();
    Step Record(int slot);
    bool SkipAhead(const CCameraFrameRecord& next, int slots);
    bool BeginFile(std::string& error);
    bool EndFile(const char* why);
    bool Reopen(bool& changed);
    std::string PathOf(int file) const;
    void Publish();
    bool Failure(const std::string& reason);

    CRecorderSettings m_Settings;
    std::unique_ptr<CCameraBlockReader> m_pReader;
    CCameraBlockGeometry m_Geometry;  // of the file being written
    std::unique_ptr<CTiffRecording> m_pFile;
    std::unique_ptr<CLoopRing> m_pRing;
    int m_nFile = 0;
    std::string m_strFiles;
    std::uint64_t m_nStartTime = 0;

    // The recording's position: the acquisition whose frames it copies, the next sequence.
    std::uint32_t m_nAcquisition = 0;
    std::uint64_t m_nNext = 1;
    std::uint64_t m_nNewestSeen = 0;  // the highest sequence of that acquisition seen in a record
    int m_nLastSlot = -1;
    double m_dCopySeconds = 0.0;  // how long a frame's copy out of the ring takes, averaged
    std::uint64_t m_nRecorded = 0;
    std::uint64_t m_nMissed = 0;
    std::uint64_t m_nDroppedBefore = 0;  // of acquisitions that ended
    std::uint64_t m_nDroppedBase = 0;    // of the current acquisition, at the start
    std::uint64_t m_nDroppedNow = 0;
    std::uint64_t m_nBytesBefore = 0;  // of files already ended

    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bDone{false};
    mutable std::mutex m_Mutex;
    const char* m_pszStopWhy = "signal";  // guarded by m_Mutex
    CRecorderStatus m_Status;             // guarded by m_Mutex
    std::string m_strError;               // the recording thread's until done, then the owner's
    bool m_bDiskFull = false;
    std::thread m_Thread;
};
