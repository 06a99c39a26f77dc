// SapRecordingReadAhead: the pages of a recording read ahead of the playback, on a thread of their own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "SapRecordingFile.h"

// A ring of aligned buffers of its own, one page each, which kReaders reader threads fill in
// order (each takes the next page) with one aligned read per page (ReadFrameAligned: past the
// page cache where the platform can), while the playback hands the pages before them over as the
// frame's memory. So the transfer's copy into the block is the only copy of a frame, and the disk
// reads the next pages while it is made. The readers stop at the recording's last page, at the
// first failed read, or wait while the ring is full until a page is released; a page is handed
// out only once every page before it has been read.
//
// Threads: Allocate, Free, Start, Stop and the destructor on the thread that owns the playback
// (never two at once); WaitFor and Release on the transfer's thread; Interrupt from any thread.
// The ring's positions are guarded by m_Mutex; a buffer belongs to the reader that took its page
// until it has marked it read, then to the playback until it is released.
class SapRecordingReadAhead {
public:
    enum class Wait { kReady, kInterrupted, kFailed };

    explicit SapRecordingReadAhead(SapRecordingFile& file) : m_File(file) {}
    ~SapRecordingReadAhead();
    SapRecordingReadAhead(const SapRecordingReadAhead&) = delete;
    SapRecordingReadAhead& operator=(const SapRecordingReadAhead&) = delete;

    // Makes the ring for the file's pages, of about kRingBytes: false when memory ran out (the
    // playback then reads each page itself).
    bool Allocate();
    bool IsAllocated() const { return !m_Buffers.empty(); }
    void Free();

    // Reads from page first on: false with the reason when no thread could be started. Stops a
    // reader still running, and clears an earlier Interrupt.
    bool Start(std::size_t first, std::string& error);
    // Waits for page index, the next after the one released last: kReady with frame pointing at
    // its pixels (valid until Release), kFailed with the reason, or kInterrupted.
    Wait WaitFor(std::size_t index, unsigned char*& frame, std::string& reason);
    // The page handed out last may be read over.
    void Release();
    // Makes a WaitFor in progress, and every later one until Start, return kInterrupted.
    void Interrupt();
    // Stops the readers and waits for them.
    void Stop();

    static constexpr std::size_t kRingBytes = 32u << 20;
    static constexpr std::size_t kLeastBuffers = 3;
    static constexpr std::size_t kMostBuffers = 16;
    // Reads in flight at once: the next read is on its way while one completes (on the virtual
    // disk of the benchmarks, one to four readers played at the same rate: bench/README.md).
    static constexpr int kReaders = 2;

private:
    struct FreeAligned {
        void operator()(unsigned char* p) const noexcept
        {
            ::operator delete[](p, std::align_val_t(SapRecordingFile::kAlignment));
        }
    };

    void Run();

    SapRecordingFile& m_File;
    std::vector<std::unique_ptr<unsigned char, FreeAligned>> m_Buffers;
    std::vector<unsigned char*> m_Frames;  // where each buffer's page starts, once read

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::size_t m_nTaken = 0;     // the next page a reader takes (an absolute page index); guarded
    std::size_t m_nRead = 0;      // the pages before it are read; guarded
    std::size_t m_nReleased = 0;  // pages released: the next to hand out; guarded
    std::vector<bool> m_Done;     // of each buffer: its page taken is read (readers finish out of order); guarded
    bool m_bQuit = false;         // guarded
    bool m_bInterrupted = false;  // guarded
    bool m_bFailed = false;       // guarded
    std::size_t m_nFailedAt = 0;  // the page whose read failed; guarded
    std::string m_strReason;      // guarded
    std::vector<std::thread> m_Readers;
};
