// CCameraBlockReader: opens a shared frame block by its name and reads whole frames from it, in
// any process; the reader library's interface (the block's format is CameraBlockFormat.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "CameraBlockFormat.h"
#include "CameraBlockReaderExport.h"

// ---- Reading ----------------------------------------------------------------------------------

// What a reader knows of a block's frames.
struct CCameraBlockGeometry {
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nBytesPerPixel = 0;
    int m_nSlots = 0;
    int m_nFrameBytes = 0;
    char m_Format[16] = "unknown";
};

// The state of the block's writer and counts, from the companion.
struct CCameraBlockState {
    std::uint32_t m_nAcquisition = 0;
    std::uint32_t m_nWriterProcess = 0;  // 0: no writer
    bool m_bWriterAlive = false;         // that process still runs
    std::uint64_t m_nFramesStored = 0;
    std::uint64_t m_nFramesDropped = 0;
};

// A frame copied whole from its slot, and what its record says of it.
struct CCameraFrameRecord {
    int m_nSlot = -1;
    std::uint64_t m_nSequence = 0;  // 0 for a block without a companion
    std::uint32_t m_nAcquisition = 0;
    std::uint64_t m_nReceiveTime = 0;
    std::uint64_t m_nCameraTimestamp = 0;
    std::uint64_t m_nCameraFrameId = 0;
    std::uint64_t m_nTrigger = 0;  // the writer's software trigger that made it, 0 when not its own
};

// Opens an existing block and its companion by name, read-only (the companion's waiter count
// excepted), without creating either, and counts as one of the block's holders while open (on
// POSIX a shared record lock on the object, see docs/block-format.md), so that the block and its
// memory stay while it reads. A block whose writer wrote no companion is read with a geometry the
// caller gives (SetGeometry); its copies cannot be checked for being whole.
//
// Threads: one thread uses a reader at a time; any number of readers in any processes.
class CAMCTL_READER_API CCameraBlockReader {
public:
    // Results of ReadFrame (an enumeration, so that a host linking the DLL needs no symbol for them).
    enum : int {
        kWhole = 1,     // the copy is whole: the slot was not written while it was copied
        kNoFrame = 0,   // no frame yet (frame number 0, or a slot never written)
        kTorn = -1,     // the writer wrote the slot during the copy: read again
        kError = -2,    // a slot outside the ring, a destination too small, a closed reader, a
                        // geometry the block cannot hold (GetReason says why)
        kChanged = -3,  // a writer of another geometry took the block: GetGeometry gives the new one;
                        // read again with a destination that holds its frames
    };

    CCameraBlockReader();
    ~CCameraBlockReader();
    CCameraBlockReader(const CCameraBlockReader&) = delete;
    CCameraBlockReader& operator=(const CCameraBlockReader&) = delete;

    // 1 when the block (and its companion, where there is one) is open; 0 when no block has the
    // name; -1 when it exists but cannot be opened (another process keeps it or its companion
    // locked for more than about a second, ...) or is not a valid block, or its companion
    // describes a geometry the block cannot hold (GetReason says why). A block without frames yet
    // may belong to a writer that is making it right now: its companion, made a moment after it,
    // is looked for during up to a second before the block is opened without one. A reader that
    // was open is closed first.
    int Open(const char* name);
    void Close();
    bool IsOpen() const { return m_pBlock != nullptr; }
    bool HasCompanion() const { return m_pCompanion != nullptr; }

    // The geometry to read a block without a companion with: 1; 0 (reason) when it is no geometry
    // a block can have (a factor below 1, a frame of more than 2^31 - 1 bytes), the block is
    // smaller than it needs, or the reader has a companion (whose geometry stands).
    int SetGeometry(int width, int height, int bytesPerPixel, int slots);
    // The geometry of the frames ReadFrame returns whole. With a companion it is taken again
    // whenever the companion's acquisition changed since it was taken, and ReadFrame says
    // kChanged when it then differs.
    const CCameraBlockGeometry& GetGeometry() const { return m_Geometry; }

    CCameraBufferInfo LoadHeader() const;
    // The companion's state. Whether the writer runs is looked up in the system at most every
    // 50 ms (and whenever another process becomes the writer), so that a reader may call this for
    // every frame.
    CCameraBlockState LoadState() const;

    // Copies the frame of slot (0 to slots - 1; -1: the newest, the slot the header's frame number
    // names, kNoFrame when it names none) into destination, which holds bytes >= the frame bytes; see the results
    // above. With a companion the record is filled for kWhole (and the slot for every result but kError).
    int ReadFrame(int slot, void* destination, std::size_t bytes, CCameraFrameRecord* record);
    // The record of slot alone, without its frame: kWhole with record filled when the slot holds
    // a frame and was not being written, kTorn when it was, kNoFrame when it was never written,
    // kError for a slot outside the ring or a block without a companion.
    int LoadRecord(int slot, CCameraFrameRecord* record) const;
    // ReadFrame of the newest frame, again while it comes back torn, at most attempts times: a
    // writer that keeps lapping the reader (a ring of one slot at full speed) can make every
    // attempt torn, and then kTorn is returned.
    int ReadNewest(void* destination, std::size_t bytes, CCameraFrameRecord* record, int attempts = 64);

    // Waits until something happens to the block after the reader's last look (a frame stored, an
    // acquisition started, the writer gone or come), at most timeoutMs: 1 when it did (also at
    // once when it did since the last call), 0 when the time ran out. Uses no CPU while it waits
    // (Linux: a futex; Windows: a named semaphore). Without a companion it looks at the frame
    // number every millisecond.
    int WaitForFrame(unsigned int timeoutMs);

    // The whole block: header and slots; null while closed.
    const unsigned char* GetData() const { return m_pBlock; }
    std::size_t GetSize() const { return m_nBlockSize; }
    const char* GetReason() const { return m_szReason; }

private:
    void SetReason(const char* format, ...);
    bool SlotInRange(int slot) const { return slot >= 0 && slot < m_Geometry.m_nSlots; }
    // Takes the companion's geometry as of acquisition: kWhole when it is the one held, kChanged
    // when it differs (and is taken), kTorn when a writer is taking the block right now, kError
    // (reason) when the block cannot hold it (nothing is taken).
    int TakeGeometry(std::uint32_t acquisition);
    // Opens and maps the companion of that name: 1 when it is one this library reads; 0 when there
    // is none, or its magic is not whole yet (then with a reason, for when it stays so); -1 with
    // the reason when it cannot be opened or is another thing.
    int OpenCompanion(const char* companionName);

    void* m_hBlock;
    void* m_hCompanion;
    const unsigned char* m_pBlock;
    std::size_t m_nBlockSize;
    CCameraCompanion* m_pCompanion;  // mapped for reading and writing: waiting counts in m_nWaiters
    std::size_t m_nCompanionSize;
    CCameraBlockGeometry m_Geometry;
    std::uint32_t m_nGeometryAcquisition;  // the companion's acquisition when m_Geometry was taken
    std::uint32_t m_nLastWake;
    int m_nLastFrameNumber;
    // The last look at whether the writer runs: its process, start, the answer and when.
    mutable std::uint32_t m_nAliveProcess;
    mutable std::uint64_t m_nAliveStart;
    mutable bool m_bAlive;
    mutable std::int64_t m_nAliveCheckedNs;
    char m_szName[256];
    char m_szReason[256];
};
