// The shared frame block as every reader and writer sees it: names, the header and companion layouts
// with their loads and stores, and CCameraBlockReader, which opens a block by name and reads whole frames.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "CameraBuffer.h"
#include "CameraControlExport.h"

// ---- Names ----------------------------------------------------------------------------------
// Block S of a frame buffer with base name B is B + "_SCAN_%03d"(S); a controller's base name is
// "Sapera_%02d" of its camera number. Beside every block lies its companion, named block + ".info",
// which describes the block (geometry, format, writer, counts, one record per slot).

inline std::string CameraBlockName(const std::string& base, int scan)
{
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_SCAN_%03d", scan);
    return base + suffix;
}

inline std::string CameraControllerBlockName(int cameraNo)
{
    char base[32];
    std::snprintf(base, sizeof base, "Sapera_%02d", cameraNo);
    return CameraBlockName(base, 0);
}

constexpr const char* kCameraCompanionSuffix = ".info";

inline std::string CameraCompanionName(const std::string& block) { return block + kCameraCompanionSuffix; }

// ---- The block header -----------------------------------------------------------------------
// The writer stores a frame's slot first, then the camera index and scan index, then the frame
// number last with release ordering; a reader loads the frame number first with acquire ordering
// and then finds the slot it names written and the other fields current. These two functions are
// that rule, for every writer and reader of the library.

inline void StoreHeader(CCameraBufferInfo* header, int cameraIndex, int scanIndex, int frameNumber)
{
    std::atomic_ref<short>(header->m_nCameraIndex).store(static_cast<short>(cameraIndex), std::memory_order_relaxed);
    std::atomic_ref<short>(header->m_nHeaderScanIndex).store(static_cast<short>(scanIndex), std::memory_order_relaxed);
    std::atomic_ref<int>(header->m_nFrameNumber).store(frameNumber, std::memory_order_release);
}

inline CCameraBufferInfo LoadHeader(const CCameraBufferInfo* header)
{
    // The writer may store the next header at any time: every field is loaded atomically, the
    // frame number first. (The loads only read; the casts let atomic_ref view read-only memory.)
    auto& shared = const_cast<CCameraBufferInfo&>(*header);
    CCameraBufferInfo info;
    info.m_nFrameNumber = std::atomic_ref<int>(shared.m_nFrameNumber).load(std::memory_order_acquire);
    info.m_nCameraIndex = std::atomic_ref<short>(shared.m_nCameraIndex).load(std::memory_order_relaxed);
    info.m_nHeaderScanIndex = std::atomic_ref<short>(shared.m_nHeaderScanIndex).load(std::memory_order_relaxed);
    std::memcpy(info.m_Reserved, header->m_Reserved, sizeof info.m_Reserved);
    return info;
}

// ---- The companion --------------------------------------------------------------------------
// Little-endian, 128 bytes of header followed by one 64-byte record per slot. Every field that
// the writer changes while it runs is stored and loaded atomically.

constexpr char kCameraCompanionMagic[8] = {'C', 'A', 'M', 'B', 'L', 'O', 'C', 'K'};
constexpr std::uint32_t kCameraCompanionVersion = 1;

struct CCameraCompanion {
    char m_Magic[8];              // kCameraCompanionMagic, stored last when a companion is made
    std::uint32_t m_nVersion;     // kCameraCompanionVersion
    std::uint32_t m_nHeaderSize;  // 128: where slot record 0 starts
    std::uint32_t m_nRecordSize;  // 64
    std::uint32_t m_nSlots;       // frame slots in the block
    std::int32_t m_nWidth;        // pixels
    std::int32_t m_nHeight;       // lines
    std::int32_t m_nBytesPerPixel;
    std::int32_t m_nFrameBytes;      // width x height x bytes per pixel: one slot
    char m_Format[16];               // "mono8", "mono16", "bgr8", "bgra8", "bayer_rg8" ..., "unknown"; NUL-padded
    std::uint32_t m_nWriterProcess;  // the writing process's id; 0 while no writer has the block
    std::uint32_t m_nAcquisition;    // changes at every start of an acquisition (and when a writer takes the block)
    std::uint64_t m_nWriterStart;    // the writing process's start, telling it from a later process of the same id
    std::uint64_t m_nFramesStored;   // frames stored since the acquisition started
    std::uint64_t m_nFramesDropped;  // frames lost since then: trash, no address, lost by the camera's source
    std::uint64_t m_nSourceDropped;  // the writer's own count of the source's losses, for the line above
    std::uint32_t m_nWake;           // changes after every stored frame, start and writer change: the futex word
    std::uint32_t m_nWaiters;        // not 0 while a reader may wait for m_nWake: readers set it, the writer clears it
    unsigned char m_Reserved[24];    // zero
};
static_assert(sizeof(CCameraCompanion) == 128, "the companion header is 128 bytes");
static_assert(offsetof(CCameraCompanion, m_Format) == 40, "companion layout");
static_assert(offsetof(CCameraCompanion, m_nWriterProcess) == 56, "companion layout");
static_assert(offsetof(CCameraCompanion, m_nWriterStart) == 64, "companion layout");
static_assert(offsetof(CCameraCompanion, m_nWake) == 96, "companion layout");

// One slot's record, a sequence lock: m_nVersion is odd while the slot is being written and goes
// up by one before and after each write, so a copy of the slot is whole exactly when the version
// read before it (even) equals the version read after it.
struct CCameraSlotRecord {
    std::uint64_t m_nVersion;          // 0: never written; odd: being written
    std::uint64_t m_nSequence;         // 1-based count of frames stored since the acquisition started
    std::uint64_t m_nReceiveTime;      // when the host received the frame: nanoseconds since 1970 (UTC)
    std::uint64_t m_nCameraTimestamp;  // the camera's own timestamp, 0 when it gives none
    std::uint64_t m_nCameraFrameId;    // the camera's own frame id, 0 when it gives none
    std::uint32_t m_nAcquisition;      // m_nAcquisition of the companion when the frame was stored
    std::uint32_t m_nReserved0;
    std::uint64_t m_nTrigger;  // which software trigger of the writer's process made the frame (1, 2, ...),
                               // 0 when the trigger was not the process's own (free run, a trigger line)
    unsigned char m_Reserved[8];
};
static_assert(sizeof(CCameraSlotRecord) == 64, "a slot record is 64 bytes");
static_assert(offsetof(CCameraSlotRecord, m_nAcquisition) == 40, "slot record layout");
static_assert(offsetof(CCameraSlotRecord, m_nTrigger) == 48, "slot record layout");

constexpr std::size_t CameraCompanionSize(std::uint32_t slots)
{
    return sizeof(CCameraCompanion) + static_cast<std::size_t>(slots) * sizeof(CCameraSlotRecord);
}

// An atomic load of a companion field, which the writer may be changing.
template <typename T>
inline T LoadCompanionField(const T& field, std::memory_order order = std::memory_order_relaxed)
{
    return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}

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
class CAMCTL_API CCameraBlockReader {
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
