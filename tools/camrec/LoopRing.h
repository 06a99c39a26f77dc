// CLoopRing: the newest seconds of frames of a loop recording, in an unnamed file beside the recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "DirectFile.h"
#include "TiffRecording.h"

// Frames kept in slots of an unnamed file (it vanishes with the process) in the recording's
// folder, with their records in memory: a frame is kept while it was received at most the
// window's seconds before the newest one. A slot of a frame that fell out of the window is used
// again, so the file grows to the most frames the window has held. At the end the kept frames,
// oldest first, are written into the recording as its pages.
//
// Threads: the block's recorder thread; the file has its writer thread.
class CLoopRing {
public:
    // folder: where the unnamed file goes; window: seconds kept. False with the reason.
    bool Create(const std::string& folder, std::size_t frameBytes, double window, bool direct, std::string& error);

    // Where the next frame goes (an aligned buffer of frameBytes): waits for one the writer has
    // finished with.
    unsigned char* Destination();
    // Keeps the frame put at Destination with its record, and lets go of the frames that fell out
    // of the window. False after a write failed.
    bool Put(const CPageRecord& record);

    std::size_t Kept() const { return m_Kept.size(); }
    std::uint64_t Discarded() const { return m_nDiscarded; }
    // Writes the kept frames into recording, oldest first, and empties the ring: false with the
    // reason (the recording's own failure, or the ring's).
    bool WriteInto(CTiffRecording& recording, std::string& error);

private:
    struct Entry {
        std::uint64_t m_nSlot;
        CPageRecord m_Record;
    };

    CDirectFile m_File;
    std::size_t m_nFrameBytes = 0;
    std::uint64_t m_nSlotBytes = 0;
    std::uint64_t m_nWindowNs = 0;
    std::uint64_t m_nSlots = 0;  // slots the file has
    std::vector<std::uint64_t> m_FreeSlots;
    std::deque<Entry> m_Kept;
    std::uint64_t m_nDiscarded = 0;
    unsigned char* m_pPending = nullptr;  // the buffer Destination gave
};
