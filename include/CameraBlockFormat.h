// The shared frame block's format, for its writer and every reader alike: the names, the 16-byte
// header, the companion and its slot records, and the rules by which they are stored and loaded.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// Only the standard library: the writer (CameraBuffer.h) and the reader (CameraBlock.h) both
// include this header, and neither the other.
//
// Threads: the functions keep no state; any thread of any process that maps a block.

// ---- Names ----------------------------------------------------------------------------------
// Block S of a frame buffer with base name B is B + "_SCAN_%03d"(S); a controller's base name is
// "Sapera_%02d" of its camera number. Beside every block lies its companion, named block + ".info",
// which describes the block (geometry, format, writer, counts, one record per slot), and, where
// the platform needs a name for it (Windows), the wake-up of its waiting readers, block + ".wake".
// These functions are the rule: nothing else makes a block's name.

// Room for a block's suffix, or a controller's base name, with its NUL.
constexpr std::size_t kCameraNamePartBytes = 32;

// "_SCAN_%03d"(scan) into suffix, without allocating (a writer's frame-arrival path may not).
inline void CameraBlockSuffix(int scan, char (&suffix)[kCameraNamePartBytes])
{
    std::snprintf(suffix, sizeof suffix, "_SCAN_%03d", scan);
}

// "Sapera_%02d"(cameraNo) into base, without allocating.
inline void CameraControllerBaseName(int cameraNo, char (&base)[kCameraNamePartBytes])
{
    std::snprintf(base, sizeof base, "Sapera_%02d", cameraNo);
}

inline std::string CameraBlockName(const std::string& base, int scan)
{
    char suffix[kCameraNamePartBytes];
    CameraBlockSuffix(scan, suffix);
    return base + suffix;
}

inline std::string CameraControllerBlockName(int cameraNo)
{
    char base[kCameraNamePartBytes];
    CameraControllerBaseName(cameraNo, base);
    return CameraBlockName(base, 0);
}

constexpr const char* kCameraCompanionSuffix = ".info";
constexpr const char* kCameraWakeSuffix = ".wake";

inline std::string CameraCompanionName(const std::string& block) { return block + kCameraCompanionSuffix; }
inline std::string CameraWakeName(const std::string& block) { return block + kCameraWakeSuffix; }

// ---- The block header -----------------------------------------------------------------------
// The header at offset 0 of every block. Little-endian; written by the frame-arrival path
// without a lock (StoreHeader and LoadHeader below are the rule: the slot and the other fields
// are written before the frame number, which readers load first).
struct CCameraBufferInfo {
    unsigned char m_Reserved[8];  // not interpreted; copied verbatim by SetBufferInfo
    short m_nCameraIndex;         // low 16 bits of the writing controller's index
    short m_nHeaderScanIndex;     // low 16 bits of that controller's scan-index setting
    int m_nFrameNumber;           // 0: no frame since the start; n >= 1: newest frame in slot n - 1
};
static_assert(sizeof(CCameraBufferInfo) == 16, "the block header is 16 bytes");
static_assert(offsetof(CCameraBufferInfo, m_Reserved) == 0, "header layout");
static_assert(offsetof(CCameraBufferInfo, m_nCameraIndex) == 8, "header layout");
static_assert(offsetof(CCameraBufferInfo, m_nHeaderScanIndex) == 10, "header layout");
static_assert(offsetof(CCameraBufferInfo, m_nFrameNumber) == 12, "header layout");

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

// The record of slot, in a companion mapped with all its records.
inline CCameraSlotRecord& CameraSlotRecord(CCameraCompanion* companion, int slot)
{
    return reinterpret_cast<CCameraSlotRecord*>(companion + 1)[slot];
}

inline const CCameraSlotRecord& CameraSlotRecord(const CCameraCompanion* companion, int slot)
{
    return reinterpret_cast<const CCameraSlotRecord*>(companion + 1)[slot];
}

// The largest frame a block holds: its bytes fit a signed 32-bit count.
constexpr std::uint64_t kCameraMaxFrameBytes = 0x7FFFFFFFu;

// An atomic load of a companion field, which the writer may be changing.
template <typename T>
inline T LoadCompanionField(const T& field, std::memory_order order = std::memory_order_relaxed)
{
    return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}
