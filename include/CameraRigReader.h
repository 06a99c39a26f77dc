// CCameraRigReader: the blocks of a rig of cameras read together, as matched sets of one frame per camera.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CameraBlock.h"
#include "CameraBlockReaderExport.h"

// Opens the blocks of a rig (each with its companion: the slot records are what frames are matched
// by) and returns the frames that belong together, one per camera, as a set:
//   - by trigger: frames whose records carry the same trigger number (the writer's own software
//     trigger, which one firing gives every camera of the writing process; camrig --soft-trigger);
//   - by frame id: the cameras' own frame ids, for cameras started together whose ids count from
//     their start (the simulated camera does, a hardware-triggered rig whose cameras reset them);
//   - by time: receive times within half the trigger period of the set's first frame.
// kAuto takes the trigger where every candidate frame has one, else the time where a trigger period
// is set, else the frame id. Each camera's frames are taken in the order they were stored, once.
// A set that lacks a camera's frame (dropped, overwritten before it was read, lost by the camera)
// is incomplete: it is counted and skipped, and never completed with a frame of another set.
// Sets before the first complete one after Open are skipped without being counted (the reader came
// in the middle of them). A camera whose writer starts a new acquisition or changes its geometry
// is followed: its buffer takes the new geometry.
//
// Threads: one thread uses a reader at a time; any number of readers in any processes.
class CAMCTL_READER_API CCameraRigReader {
public:
    enum : int {
        kSet = 1,      // a complete set: every camera's frame copied whole (GetFrame, GetRecord)
        kTimeout = 0,  // no complete set within the time
        kError = -2,   // a closed reader, a camera that cannot be read (GetReason says why)
    };
    enum Matching : int { kAuto = 0, kByTrigger = 1, kByFrameId = 2, kByTime = 3 };

    // The most cameras of a rig.
    static constexpr int kMostCameras = 64;

    CCameraRigReader();
    ~CCameraRigReader();
    CCameraRigReader(const CCameraRigReader&) = delete;
    CCameraRigReader& operator=(const CCameraRigReader&) = delete;

    // Opens the count blocks named (1 to kMostCameras): 1 when every one is open with its companion;
    // 0 when one of them does not exist (yet); -1 when one cannot be read as a rig's block (no
    // companion, not a block: GetReason says which and why). Nothing stays open unless all are.
    // Reading starts with the frames stored after Open.
    int Open(const char* const* names, int count);
    void Close();
    bool IsOpen() const { return m_nCameras > 0; }
    int GetCameraCount() const { return m_nCameras; }

    // How frames are matched (kAuto by default), and the trigger period for matching by time (0
    // while unknown). Take effect from the next set.
    void SetMatching(Matching matching) { m_eMatching = matching; }
    void SetTriggerPeriod(std::uint64_t periodNs) { m_nPeriodNs = periodNs; }

    // Waits at most timeoutMs for the next complete set and copies it whole: kSet, kTimeout or kError
    // (see above). Uses no CPU while it waits (it waits on a block whose frame is missing).
    int ReadNextSet(unsigned int timeoutMs);

    // The last set (after kSet): each camera's frame (in the block's geometry, GetGeometry), its
    // record, how it was matched, its key (the trigger number, frame id or first receive time) and
    // the spread of its receive times (latest minus earliest, ns).
    const unsigned char* GetFrame(int camera) const;
    const CCameraFrameRecord& GetRecord(int camera) const;
    const CCameraBlockGeometry& GetGeometry(int camera) const;
    Matching GetSetMatching() const { return m_eSetMatching; }
    std::uint64_t GetSetKey() const { return m_nSetKey; }
    std::uint64_t GetSpreadNs() const { return m_nSpreadNs; }

    // Counts since Open: complete sets returned, incomplete sets skipped; and the key of the last
    // incomplete set with the first camera that lacked its frame (-1 before any).
    std::uint64_t GetCompleteSets() const { return m_nComplete; }
    std::uint64_t GetIncompleteSets() const { return m_nIncomplete; }
    std::uint64_t GetLastIncompleteKey() const { return m_nLastIncompleteKey; }
    int GetLastIncompleteCamera() const { return m_nLastIncompleteCamera; }

    // A camera's block reader (its state, its writer).
    const CCameraBlockReader* GetBlock(int camera) const;
    const char* GetReason() const { return m_szReason; }

private:
    struct CCamera;
    // Finds the next frame (by sequence) of camera after its cursor: true with its record.
    bool NextRecord(CCamera& camera, CCameraFrameRecord& record);
    // Copies the frame of record into the camera's buffer: true when whole and still that frame.
    bool CopyFrame(CCamera& camera, const CCameraFrameRecord& record);
    // The key of record under matching.
    std::uint64_t Key(const CCameraFrameRecord& record, Matching matching) const;
    void SetReason(const char* format, ...);

    CCamera* m_pCameras;
    int m_nCameras;
    Matching m_eMatching;
    std::uint64_t m_nPeriodNs;
    Matching m_eSetMatching;
    std::uint64_t m_nSetKey;
    std::uint64_t m_nSpreadNs;
    std::uint64_t m_nComplete;
    std::uint64_t m_nIncomplete;
    std::uint64_t m_nLastIncompleteKey;
    int m_nLastIncompleteCamera;
    char m_szReason[320];
};
