// CCameraBlockReader: a block and its companion opened by name, whole frames copied out, waits for the next one.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "CameraBlock.h"
#include "SharedWait.h"
#include "Win32.h"
#include "WriterProcess.h"

namespace {

// The whole view of a mapping and its size (rounded up to whole pages), or null.
const void* MapWhole(HANDLE mapping, DWORD access, std::size_t& size)
{
    void* view = MapViewOfFile(mapping, access, 0, 0, 0);
    MEMORY_BASIC_INFORMATION region;
    if (view == nullptr || VirtualQuery(view, &region, sizeof region) == 0) {
        if (view != nullptr) {
            UnmapViewOfFile(view);
        }
        return nullptr;
    }
    size = static_cast<std::size_t>(region.RegionSize);
    return view;
}

template <typename T>
T Load(const T& field, std::memory_order order = std::memory_order_relaxed)
{
    return LoadCompanionField(field, order);
}

// How long Open waits for the companion of a block whose writer may be making it right now (the
// companion comes a moment after its block, its magic last), and the pause between two looks.
constexpr std::chrono::milliseconds kCompanionWait(1000);
constexpr std::chrono::milliseconds kCompanionRetry(1);

// The bytes of a frame of width x height x bytesPerPixel, with every factor checked before it is
// multiplied, so that no product wraps into a size that looks right: -1 unless each is at least 1
// and the frame holds at most kCameraMaxFrameBytes.
std::int64_t CheckedFrameBytes(int width, int height, int bytesPerPixel)
{
    if (width < 1 || height < 1 || bytesPerPixel < 1) {
        return -1;
    }
    const std::uint64_t area = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);  // < 2^62
    if (area > kCameraMaxFrameBytes) {
        return -1;
    }
    const std::uint64_t bytes = area * static_cast<std::uint64_t>(bytesPerPixel);  // < 2^62
    return bytes > kCameraMaxFrameBytes ? -1 : static_cast<std::int64_t>(bytes);
}

// What the magic of a companion says: whole, not whole yet (each byte either its own or still
// zero: its writer is making the companion right now), or something else.
enum class MagicState { kWhole, kPending, kWrong };

MagicState LoadMagic(const CCameraCompanion& companion)
{
    bool whole = true;
    for (std::size_t i = 0; i < sizeof companion.m_Magic; ++i) {
        const char byte = Load(companion.m_Magic[i], std::memory_order_acquire);
        if (byte == '\0') {
            whole = false;
        } else if (byte != kCameraCompanionMagic[i]) {
            return MagicState::kWrong;
        }
    }
    return whole ? MagicState::kWhole : MagicState::kPending;
}

// Why a mapping could not be opened, from the system's error code.
const char* OpenFailureText(DWORD error)
{
    return error == ERROR_ACCESS_DENIED           ? "it belongs to another user, or may not be opened"
           : error == ERROR_BAD_FILE_TYPE         ? "it is not a shared-memory block (a FIFO, a folder)"
           : error == ERROR_CANT_RESOLVE_FILENAME ? "it is a symbolic link, not a shared-memory block"
           : error == ERROR_INVALID_NAME          ? "not a block name"
           : error == ERROR_LOCK_VIOLATION
               ? "it is locked by another process; it could not be held within 1 s (a creator sizing it or a last "
                 "holder removing it locks it for a moment only)"
               : "it cannot be opened";
}

// The fields of a slot's record after its version, as they are; whether they belong together
// the version read before and after them tells.
CCameraFrameRecord LoadFields(const CCameraSlotRecord& shared, int slot)
{
    CCameraFrameRecord read;
    read.m_nSlot = slot;
    read.m_nSequence = Load(shared.m_nSequence);
    read.m_nAcquisition = Load(shared.m_nAcquisition);
    read.m_nReceiveTime = Load(shared.m_nReceiveTime);
    read.m_nCameraTimestamp = Load(shared.m_nCameraTimestamp);
    read.m_nCameraFrameId = Load(shared.m_nCameraFrameId);
    read.m_nTrigger = Load(shared.m_nTrigger);
    return read;
}

}  // namespace

CCameraBlockReader::CCameraBlockReader()
    : m_hBlock(nullptr),
      m_hCompanion(nullptr),
      m_pBlock(nullptr),
      m_nBlockSize(0),
      m_pCompanion(nullptr),
      m_nCompanionSize(0),
      m_Geometry(),
      m_nGeometryAcquisition(0),
      m_nLastWake(0),
      m_nLastFrameNumber(0),
      m_nAliveProcess(0),
      m_nAliveStart(0),
      m_bAlive(false),
      m_nAliveCheckedNs(0),
      m_szName(),
      m_szReason()
{
}

CCameraBlockReader::~CCameraBlockReader() { Close(); }

void CCameraBlockReader::SetReason(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(m_szReason, sizeof m_szReason, format, args);
    va_end(args);
}

void CCameraBlockReader::Close()
{
    if (m_pCompanion != nullptr) {
        UnmapViewOfFile(m_pCompanion);
    }
    if (m_hCompanion != nullptr) {
        CloseHandle(m_hCompanion);
    }
    if (m_pBlock != nullptr) {
        UnmapViewOfFile(m_pBlock);
    }
    if (m_hBlock != nullptr) {
        CloseHandle(m_hBlock);
    }
    m_hBlock = m_hCompanion = nullptr;
    m_pBlock = nullptr;
    m_pCompanion = nullptr;
    m_nBlockSize = m_nCompanionSize = 0;
    m_Geometry = CCameraBlockGeometry();
    m_nGeometryAcquisition = 0;
    m_nLastWake = 0;
    m_nLastFrameNumber = 0;
    m_nAliveProcess = 0;
    m_nAliveStart = 0;
    m_bAlive = false;
    m_nAliveCheckedNs = 0;
    m_szName[0] = '\0';
}

int CCameraBlockReader::Open(const char* name)
{
    Close();
    m_szReason[0] = '\0';
    if (name == nullptr || *name == '\0' || std::strlen(name) >= sizeof m_szName) {
        SetReason("not a block name");
        return -1;
    }
    std::snprintf(m_szName, sizeof m_szName, "%s", name);
    HANDLE block = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    if (block == nullptr) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            return 0;
        }
        SetReason("%s", OpenFailureText(error));
        return -1;
    }
    m_hBlock = block;
    m_pBlock = static_cast<const unsigned char*>(MapWhole(block, FILE_MAP_READ, m_nBlockSize));
    if (m_pBlock == nullptr || m_nBlockSize < sizeof(CCameraBufferInfo)) {
        SetReason("it cannot be mapped, or is smaller than a block header");
        Close();
        return -1;
    }

    // A writer makes the companion a moment after the block, its magic last: a block without
    // frames yet may belong to a writer that is making it right now, so its companion is waited
    // for (a little). A block with frames and without a companion comes from a writer that
    // writes none.
    const std::string companionName = CameraCompanionName(name);
    const auto deadline = std::chrono::steady_clock::now() + kCompanionWait;
    for (;;) {
        const int found = OpenCompanion(companionName.c_str());
        if (found < 0) {
            Close();
            return -1;
        }
        if (found > 0) {
            break;
        }
        if (LoadHeader().m_nFrameNumber != 0 || std::chrono::steady_clock::now() >= deadline) {
            if (m_szReason[0] != '\0') {
                Close();  // a companion whose magic never became whole
                return -1;
            }
            return 1;  // a writer without a companion: the caller gives the geometry
        }
        m_szReason[0] = '\0';
        std::this_thread::sleep_for(kCompanionRetry);
    }
    // A writer that is taking the block right now is done within moments: look again meanwhile.
    int taken = kTorn;
    for (int attempt = 0; attempt < 1000 && taken == kTorn; ++attempt) {
        if (attempt > 0) {
            std::this_thread::yield();
        }
        taken = TakeGeometry(Load(m_pCompanion->m_nAcquisition, std::memory_order_acquire));
    }
    if (taken == kError || taken == kTorn) {
        if (taken == kTorn) {
            SetReason("its writer kept changing its geometry while it was opened");
        }
        Close();
        return -1;
    }
    m_nLastWake = Load(m_pCompanion->m_nWake, std::memory_order_acquire);
    m_nLastFrameNumber = LoadHeader().m_nFrameNumber;
    return 1;
}

int CCameraBlockReader::OpenCompanion(const char* companionName)
{
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, companionName);
    if (mapping == nullptr) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            return 0;
        }
        SetReason("its companion %s cannot be opened: %s", companionName, OpenFailureText(error));
        return -1;
    }
    std::size_t size = 0;
    void* view = const_cast<void*>(MapWhole(mapping, FILE_MAP_READ | FILE_MAP_WRITE, size));
    auto* companion = static_cast<CCameraCompanion*>(view);
    const MagicState magic =
        companion != nullptr && size >= sizeof(CCameraCompanion) ? LoadMagic(*companion) : MagicState::kWrong;
    // The magic is loaded with acquire ordering: the fields below were stored before it.
    if (magic != MagicState::kWhole || Load(companion->m_nVersion) != kCameraCompanionVersion ||
        Load(companion->m_nHeaderSize) != sizeof(CCameraCompanion) ||
        Load(companion->m_nRecordSize) != sizeof(CCameraSlotRecord)) {
        SetReason("its companion %s is not one this library can read", companionName);
        if (view != nullptr) {
            UnmapViewOfFile(view);
        }
        CloseHandle(mapping);
        return magic == MagicState::kPending ? 0 : -1;
    }
    m_hCompanion = mapping;
    m_pCompanion = companion;
    m_nCompanionSize = size;
    return 1;
}

int CCameraBlockReader::SetGeometry(int width, int height, int bytesPerPixel, int slots)
{
    if (m_pBlock == nullptr) {
        SetReason("the reader is closed");
        return 0;
    }
    if (m_pCompanion != nullptr) {
        SetReason("the block's companion gives its geometry");
        return 0;
    }
    const std::int64_t frameBytes = CheckedFrameBytes(width, height, bytesPerPixel);
    if (frameBytes < 0 || slots < 1) {
        SetReason("%d slots of %d x %d x %d bytes: not a geometry a block can have", slots, width, height,
                  bytesPerPixel);
        return 0;
    }
    // Both factors below 2^31: the product cannot wrap.
    const std::uint64_t needed =
        sizeof(CCameraBufferInfo) + static_cast<std::uint64_t>(slots) * static_cast<std::uint64_t>(frameBytes);
    if (needed > m_nBlockSize) {
        SetReason("the block holds %zu bytes, fewer than the %llu that %d slots of %d x %d x %d bytes need",
                  m_nBlockSize, static_cast<unsigned long long>(needed), slots, width, height, bytesPerPixel);
        return 0;
    }
    m_Geometry.m_nWidth = width;
    m_Geometry.m_nHeight = height;
    m_Geometry.m_nBytesPerPixel = bytesPerPixel;
    m_Geometry.m_nSlots = slots;
    m_Geometry.m_nFrameBytes = static_cast<int>(frameBytes);
    std::snprintf(m_Geometry.m_Format, sizeof m_Geometry.m_Format, "unknown");
    return 1;
}

int CCameraBlockReader::TakeGeometry(std::uint32_t acquisition)
{
    const CCameraCompanion& companion = *m_pCompanion;
    CCameraBlockGeometry geometry;
    geometry.m_nWidth = Load(companion.m_nWidth);
    geometry.m_nHeight = Load(companion.m_nHeight);
    geometry.m_nBytesPerPixel = Load(companion.m_nBytesPerPixel);
    geometry.m_nFrameBytes = Load(companion.m_nFrameBytes);
    const std::uint32_t slots = Load(companion.m_nSlots);
    bool terminated = false;
    for (std::size_t i = 0; i < sizeof geometry.m_Format; ++i) {
        geometry.m_Format[i] = Load(companion.m_Format[i]);
        terminated = terminated || geometry.m_Format[i] == '\0';
    }
    geometry.m_Format[sizeof geometry.m_Format - 1] = '\0';
    std::atomic_thread_fence(std::memory_order_acquire);
    if (Load(companion.m_nAcquisition) != acquisition) {
        return kTorn;  // a writer is taking the block right now
    }
    const std::int64_t frameBytes = CheckedFrameBytes(geometry.m_nWidth, geometry.m_nHeight, geometry.m_nBytesPerPixel);
    if (frameBytes < 0 || frameBytes != geometry.m_nFrameBytes) {
        SetReason(
            "its companion describes frames of %d x %d x %d bytes, stated as %d bytes: not a geometry a block "
            "can have",
            geometry.m_nWidth, geometry.m_nHeight, geometry.m_nBytesPerPixel, geometry.m_nFrameBytes);
        return kError;
    }
    // Both factors below 2^31: neither product wraps.
    const std::uint64_t needed =
        sizeof(CCameraBufferInfo) + static_cast<std::uint64_t>(slots) * static_cast<std::uint64_t>(frameBytes);
    const std::uint64_t records =
        sizeof(CCameraCompanion) + static_cast<std::uint64_t>(slots) * sizeof(CCameraSlotRecord);
    if (slots < 1 || slots > 0x7FFFFFFFu || needed > m_nBlockSize || records > m_nCompanionSize) {
        SetReason(
            "its companion describes %u slots of %d x %d x %d bytes, which the block (%zu bytes) and its "
            "companion (%zu bytes) cannot hold",
            slots, geometry.m_nWidth, geometry.m_nHeight, geometry.m_nBytesPerPixel, m_nBlockSize, m_nCompanionSize);
        return kError;
    }
    if (!terminated) {
        SetReason("its companion's format is not a name of at most 15 characters ended by a NUL byte");
        return kError;
    }
    geometry.m_nSlots = static_cast<int>(slots);
    const bool changed = geometry.m_nWidth != m_Geometry.m_nWidth || geometry.m_nHeight != m_Geometry.m_nHeight ||
                         geometry.m_nBytesPerPixel != m_Geometry.m_nBytesPerPixel ||
                         geometry.m_nSlots != m_Geometry.m_nSlots ||
                         std::strcmp(geometry.m_Format, m_Geometry.m_Format) != 0;
    m_Geometry = geometry;
    m_nGeometryAcquisition = acquisition;
    return changed ? kChanged : kWhole;
}

CCameraBufferInfo CCameraBlockReader::LoadHeader() const
{
    CCameraBufferInfo header{};
    if (m_pBlock != nullptr) {
        header = ::LoadHeader(reinterpret_cast<const CCameraBufferInfo*>(m_pBlock));
    }
    return header;
}

CCameraBlockState CCameraBlockReader::LoadState() const
{
    CCameraBlockState state;
    if (m_pCompanion == nullptr) {
        return state;
    }
    state.m_nAcquisition = Load(m_pCompanion->m_nAcquisition, std::memory_order_acquire);
    state.m_nWriterProcess = Load(m_pCompanion->m_nWriterProcess, std::memory_order_acquire);
    state.m_nFramesStored = Load(m_pCompanion->m_nFramesStored, std::memory_order_acquire);
    state.m_nFramesDropped = Load(m_pCompanion->m_nFramesDropped);
    const std::uint64_t start = Load(m_pCompanion->m_nWriterStart);
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    constexpr std::int64_t kAliveCheckNs = 50000000;
    if (state.m_nWriterProcess != m_nAliveProcess || start != m_nAliveStart ||
        now - m_nAliveCheckedNs >= kAliveCheckNs || m_nAliveCheckedNs == 0) {
        m_bAlive = CWriterProcess::IsAlive(state.m_nWriterProcess, start);
        m_nAliveProcess = state.m_nWriterProcess;
        m_nAliveStart = start;
        m_nAliveCheckedNs = now;
    }
    state.m_bWriterAlive = m_bAlive;
    return state;
}

int CCameraBlockReader::ReadFrame(int slot, void* destination, std::size_t bytes, CCameraFrameRecord* record)
{
    if (m_pBlock == nullptr || destination == nullptr) {
        return kError;
    }
    // The geometry is taken anew whenever the acquisition changed since it was taken: a writer of
    // another geometry may have taken the block meanwhile.
    const std::uint32_t acquisition =
        m_pCompanion != nullptr ? Load(m_pCompanion->m_nAcquisition, std::memory_order_acquire) : 0;
    if (m_pCompanion != nullptr && acquisition != m_nGeometryAcquisition) {
        const int taken = TakeGeometry(acquisition);
        if (taken != kWhole) {
            return taken;
        }
    }
    if (m_Geometry.m_nSlots < 1 || bytes < static_cast<std::size_t>(m_Geometry.m_nFrameBytes)) {
        return kError;
    }
    if (slot < 0) {
        // The header is anyone's to write: a frame number outside 1 to slots names no slot of
        // this geometry (one of an earlier geometry, or nonsense), and is no frame.
        const int number = LoadHeader().m_nFrameNumber;
        if (number < 1 || number > m_Geometry.m_nSlots) {
            return kNoFrame;
        }
        slot = number - 1;
    }
    if (!SlotInRange(slot)) {
        return kError;
    }
    if (record != nullptr) {
        *record = CCameraFrameRecord();
        record->m_nSlot = slot;
    }
    const std::size_t frameBytes = static_cast<std::size_t>(m_Geometry.m_nFrameBytes);
    const unsigned char* source = m_pBlock + sizeof(CCameraBufferInfo) + static_cast<std::size_t>(slot) * frameBytes;
    if (m_pCompanion == nullptr) {
        std::memcpy(destination, source, frameBytes);
        return kWhole;  // nothing tells whether it is; the best a block without a companion allows
    }
    const CCameraSlotRecord& shared = CameraSlotRecord(m_pCompanion, slot);
    const std::uint64_t before = Load(shared.m_nVersion, std::memory_order_acquire);
    if (before == 0) {
        return kNoFrame;
    }
    if ((before & 1) != 0) {
        return kTorn;
    }
    const CCameraFrameRecord read = LoadFields(shared, slot);
    std::memcpy(destination, source, frameBytes);
    // Orders the copy's loads before the second look at the version, whatever instructions the
    // copy used.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (Load(shared.m_nVersion) != before || Load(m_pCompanion->m_nAcquisition) != acquisition) {
        return kTorn;
    }
    if (record != nullptr) {
        *record = read;
    }
    return kWhole;
}

int CCameraBlockReader::LoadRecord(int slot, CCameraFrameRecord* record) const
{
    if (m_pCompanion == nullptr || record == nullptr || !SlotInRange(slot)) {
        return kError;
    }
    const CCameraSlotRecord& shared = CameraSlotRecord(m_pCompanion, slot);
    const std::uint64_t before = Load(shared.m_nVersion, std::memory_order_acquire);
    if (before == 0) {
        return kNoFrame;
    }
    const CCameraFrameRecord read = LoadFields(shared, slot);
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((before & 1) != 0 || Load(shared.m_nVersion) != before) {
        return kTorn;
    }
    *record = read;
    return kWhole;
}

int CCameraBlockReader::ReadNewest(void* destination, std::size_t bytes, CCameraFrameRecord* record, int attempts)
{
    int result = kTorn;
    for (int attempt = 0; attempt < attempts && result == kTorn; ++attempt) {
        result = ReadFrame(-1, destination, bytes, record);
    }
    return result;
}

int CCameraBlockReader::WaitForFrame(unsigned int timeoutMs)
{
    if (m_pBlock == nullptr) {
        return 0;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (m_pCompanion == nullptr) {
        // No word to wait on: look at the frame number every millisecond.
        for (;;) {
            const int number = LoadHeader().m_nFrameNumber;
            if (number != m_nLastFrameNumber) {
                m_nLastFrameNumber = number;
                return 1;
            }
            if (Clock::now() >= deadline) {
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    auto* word = reinterpret_cast<volatile LONG*>(&m_pCompanion->m_nWake);
    std::atomic_ref<std::uint32_t> wake(m_pCompanion->m_nWake);
    std::atomic_ref<std::uint32_t> waiters(m_pCompanion->m_nWaiters);
    const std::string wakeName = CameraWakeName(m_szName);
    std::uint32_t now = wake.load(std::memory_order_acquire);
    while (now == m_nLastWake) {
        const Clock::time_point start = Clock::now();
        if (start >= deadline) {
            return 0;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start).count() + 1;
        // Set before the last look at the word: a writer that changes it after that look sees the
        // flag and wakes us (it clears the flag; every wait sets it again).
        waiters.store(1, std::memory_order_seq_cst);
        if (wake.load(std::memory_order_seq_cst) == m_nLastWake) {
            WaitOnSharedWord(word, static_cast<LONG>(m_nLastWake), wakeName.c_str(), static_cast<DWORD>(left));
        }
        now = wake.load(std::memory_order_acquire);
    }
    m_nLastWake = now;
    return 1;
}
