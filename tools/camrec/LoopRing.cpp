// The newest seconds of frames of a loop recording, in slots of an unnamed file.
#include "LoopRing.h"

#include <cmath>

bool CLoopRing::Create(const std::string& folder, std::size_t frameBytes, double window, bool direct,
                       std::string& error)
{
    m_nFrameBytes = frameBytes;
    // Whole alignment units per slot, so that every slot starts at an offset direct I/O accepts: a
    // frame of 5000 bytes takes 8192.
    m_nSlotBytes = (frameBytes + CDirectFile::kAlignment - 1) / CDirectFile::kAlignment * CDirectFile::kAlignment;
    m_nWindowNs = static_cast<std::uint64_t>(std::llround(window * 1e9));
    // One chunk holds one frame. Of the four, one stays as the file's own unused window and three
    // carry frames.
    if (!m_File.Create(folder, false, direct, true, frameBytes, 4, error)) {
        error = "loop recording: " + error;
        return false;
    }
    return true;
}

unsigned char* CLoopRing::Destination()
{
    // Asking again before Put returns the same buffer, so no chunk is lost from the pool.
    if (m_pPending == nullptr) {
        m_pPending = m_File.TakeChunk();
    }
    return m_pPending;
}

bool CLoopRing::Put(const CPageRecord& record)
{
    if (m_pPending == nullptr || m_File.Failed()) {
        return false;
    }
    const std::uint64_t newest = record.m_nReceiveTime;
    // Adding the window avoids unsigned wrap-around early on. A frame exactly as old as the window
    // stays.
    while (!m_Kept.empty() && m_Kept.front().m_Record.m_nReceiveTime + m_nWindowNs < newest) {
        m_FreeSlots.push_back(m_Kept.front().m_nSlot);
        m_Kept.pop_front();
        ++m_nDiscarded;
    }
    std::uint64_t slot = m_nSlots;
    if (!m_FreeSlots.empty()) {
        slot = m_FreeSlots.back();
        m_FreeSlots.pop_back();
    } else {
        ++m_nSlots;
    }
    m_File.WriteChunkAt(m_pPending, slot * m_nSlotBytes, m_nFrameBytes);
    // The chunk is the writer's now; the next frame needs another Destination call.
    m_pPending = nullptr;
    m_Kept.push_back(Entry{slot, record});
    return !m_File.Failed();
}

bool CLoopRing::WriteInto(CTiffRecording& recording, std::string& error)
{
    for (const Entry& entry : m_Kept) {
        unsigned char* destination = recording.FrameDestination();
        // ReadAt waits for queued frames, then reads straight into the recording's buffer.
        if (destination == nullptr || !m_File.ReadAt(entry.m_nSlot * m_nSlotBytes, destination, m_nFrameBytes)) {
            error = destination == nullptr ? recording.GetReason() : "loop recording: " + m_File.GetReason();
            return false;
        }
        if (!recording.WritePage(entry.m_Record)) {
            error = recording.GetReason();
            return false;
        }
    }
    // Reached only when every page was written; a failure leaves the entries listed.
    m_Kept.clear();
    m_FreeSlots.clear();
    return true;
}
