// CCameraBuffer: creates, maps and lets go of the blocks of one base name and their companions,
// hands out their headers and frame slots, and publishes frames into them.
#include "CameraBuffer.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "CameraBlockFormat.h"
#include "MappingHolders.h"
#include "SharedWait.h"
#include "WriterProcess.h"

namespace {

// The largest block the frame buffer creates; 0xFFFFFFFF and above are refused.
constexpr std::uint64_t kBlockSizeLimit = 0xFFFFFFFFull;

// Bytes of one frame, or -1 when the geometry is negative or the frame does not fit an int:
// such a frame could not be addressed by the 32-bit slot arithmetic.
std::int64_t FrameBytes(int width, int height, int channels)
{
    if (width < 0 || height < 0 || channels < 0) {
        return -1;
    }
    const std::int64_t limit = std::numeric_limits<int>::max();
    std::int64_t area = static_cast<std::int64_t>(width) * height;
    if (area > limit) {
        return -1;
    }
    std::int64_t bytes = area * channels;
    return bytes > limit ? -1 : bytes;
}

// The name of block scan of base name base, by the block format's rule. False when the string
// could not be built whole: a truncated name would create or open some other block.
bool BlockName(const CString& base, int scan, CString& name)
{
    char suffix[kCameraNamePartBytes];
    CameraBlockSuffix(scan, suffix);
    name = base + suffix;
    return name.GetLength() == base.GetLength() + static_cast<int>(std::strlen(suffix));
}

// Whether the view reaches at least bytes. A block that already exists under the name keeps the
// size its creator gave it, and the view then covers only that: a smaller one would make every
// slot past its end a write out of bounds.
bool ViewHolds(LPVOID view, std::uint64_t bytes)
{
    MEMORY_BASIC_INFORMATION region;
    return VirtualQuery(view, &region, sizeof region) != 0 && static_cast<std::uint64_t>(region.RegionSize) >= bytes;
}

template <typename T>
std::atomic_ref<T> Shared(T& field)
{
    return std::atomic_ref<T>(field);
}

// Adds to a count of the companion that only the block's one writer changes: a plain load and
// store, no read-modify-write, since no other writer races with it.
void AddOwnCount(std::uint64_t& count, std::uint64_t add)
{
    Shared(count).store(Shared(count).load(std::memory_order_relaxed) + add, std::memory_order_relaxed);
}

// Marks a record as being written: its version becomes odd (and differs from any it had, also
// when a writer died while its version was odd). The fence orders the mark before the slot's
// bytes, the cache-bypassing stores of a streamed copy included.
void MarkWriting(CCameraSlotRecord& record)
{
    const std::uint64_t version = Shared(record.m_nVersion).load(std::memory_order_relaxed);
    Shared(record.m_nVersion).store(version + 1 + (version & 1), std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Marks a record as written, with release ordering: the slot's bytes and the record's other
// fields are seen by whoever sees the new version.
void MarkWritten(CCameraSlotRecord& record)
{
    const std::uint64_t version = Shared(record.m_nVersion).load(std::memory_order_relaxed);
    Shared(record.m_nVersion).store(version + (version & 1), std::memory_order_release);
}

// Wake-ups a writer hands out when readers wait, where the platform counts them (Windows): more
// than readers usually wait; a surplus only makes a later wait look once more.
constexpr LONG kWakeUps = 16;

// Something happened to the block: the wake word changes, and readers waiting on it wake.
void Wake(CCameraCompanion* companion, const char* name)
{
    const std::uint32_t wake = Shared(companion->m_nWake).load(std::memory_order_relaxed);
    // Sequentially consistent with the waiters' flag: a reader that sets it before it looks at
    // the word again either sees the new word or is seen here. Nobody waiting costs one load.
    Shared(companion->m_nWake).store(wake + 1, std::memory_order_seq_cst);
    if (Shared(companion->m_nWaiters).load(std::memory_order_seq_cst) != 0 &&
        Shared(companion->m_nWaiters).exchange(0, std::memory_order_seq_cst) != 0) {
        WakeSharedWord(reinterpret_cast<volatile LONG*>(&companion->m_nWake), name, kWakeUps);
    }
}

// A new acquisition number, with release ordering: a reader that sees it sees everything the
// writer stored before it.
void BumpAcquisition(CCameraCompanion* companion)
{
    Shared(companion->m_nAcquisition)
        .store(Shared(companion->m_nAcquisition).load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Whether the companion already describes this geometry.
bool HasGeometry(CCameraCompanion* companion, int slots, int width, int height, int channels, int frameBytes)
{
    return Shared(companion->m_nSlots).load(std::memory_order_relaxed) == static_cast<std::uint32_t>(slots) &&
           Shared(companion->m_nWidth).load(std::memory_order_relaxed) == width &&
           Shared(companion->m_nHeight).load(std::memory_order_relaxed) == height &&
           Shared(companion->m_nBytesPerPixel).load(std::memory_order_relaxed) == channels &&
           Shared(companion->m_nFrameBytes).load(std::memory_order_relaxed) == frameBytes;
}

// The format name, NUL-padded (a name of 16 characters or more is cut to 15), stored byte by byte
// atomically: readers may be loading it.
void SetFormat(CCameraCompanion* companion, const char* format)
{
    char text[sizeof companion->m_Format] = {};
    std::snprintf(text, sizeof text, "%s", format != nullptr && *format != '\0' ? format : "unknown");
    for (std::size_t i = 0; i < sizeof text; ++i) {
        Shared(companion->m_Format[i]).store(text[i], std::memory_order_relaxed);
    }
}

// Fills a new companion (all zero) with the geometry; the magic goes last, each of its bytes with
// release ordering: a reader that finds the magic whole finds everything before it.
void InitCompanion(CCameraCompanion* companion, int width, int height, int channels, int frames, int frameBytes)
{
    Shared(companion->m_nVersion).store(kCameraCompanionVersion, std::memory_order_relaxed);
    Shared(companion->m_nHeaderSize)
        .store(static_cast<std::uint32_t>(sizeof(CCameraCompanion)), std::memory_order_relaxed);
    Shared(companion->m_nRecordSize)
        .store(static_cast<std::uint32_t>(sizeof(CCameraSlotRecord)), std::memory_order_relaxed);
    Shared(companion->m_nSlots).store(static_cast<std::uint32_t>(frames), std::memory_order_relaxed);
    Shared(companion->m_nWidth).store(width, std::memory_order_relaxed);
    Shared(companion->m_nHeight).store(height, std::memory_order_relaxed);
    Shared(companion->m_nBytesPerPixel).store(channels, std::memory_order_relaxed);
    Shared(companion->m_nFrameBytes).store(frameBytes, std::memory_order_relaxed);
    SetFormat(companion, nullptr);
    for (std::size_t i = 0; i < sizeof companion->m_Magic; ++i) {
        Shared(companion->m_Magic[i]).store(kCameraCompanionMagic[i], std::memory_order_release);
    }
}

bool CompanionIsValid(CCameraCompanion* companion)
{
    for (std::size_t i = 0; i < sizeof companion->m_Magic; ++i) {
        if (Shared(companion->m_Magic[i]).load(std::memory_order_acquire) != kCameraCompanionMagic[i]) {
            return false;
        }
    }
    return Shared(companion->m_nVersion).load(std::memory_order_relaxed) == kCameraCompanionVersion;
}

// Appends to text (of size bytes, NUL-terminated) what format gives, cut where it does not fit.
void Append(char* text, std::size_t size, const char* format, ...)
{
    const std::size_t used = std::strlen(text);
    if (used + 1 >= size) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text + used, size - used, format, args);
    va_end(args);
}

// Why an existing block (or its companion) under block's name cannot take a larger geometry, for
// a message: what it was made for, as its companion says, and who holds it still, on systems that
// tell ("process 4242 (camread)"). Such a block cannot be made anew while anyone holds it.
void DescribeHolders(const char* block, char* text, std::size_t size)
{
    text[0] = '\0';
    char companionName[512];
    const int length = std::snprintf(companionName, sizeof companionName, "%s%s", block, kCameraCompanionSuffix);
    HANDLE mapping = length > 0 && static_cast<std::size_t>(length) < sizeof companionName
                         ? OpenFileMappingA(FILE_MAP_READ, FALSE, companionName)
                         : nullptr;
    if (mapping != nullptr) {
        MEMORY_BASIC_INFORMATION region;
        void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
        if (view != nullptr && VirtualQuery(view, &region, sizeof region) != 0 &&
            region.RegionSize >= sizeof(CCameraCompanion) && CompanionIsValid(static_cast<CCameraCompanion*>(view))) {
            auto* companion = static_cast<CCameraCompanion*>(view);
            Append(text, size, "it was made for %u slots of %d x %d x %d bytes, and ",
                   Shared(companion->m_nSlots).load(std::memory_order_relaxed),
                   Shared(companion->m_nWidth).load(std::memory_order_relaxed),
                   Shared(companion->m_nHeight).load(std::memory_order_relaxed),
                   Shared(companion->m_nBytesPerPixel).load(std::memory_order_relaxed));
        }
        if (view != nullptr) {
            UnmapViewOfFile(view);
        }
        CloseHandle(mapping);
    }
    constexpr int kShown = 6;
    CMappingHolder holders[kShown];
    const int found = FindMappingHolders(block, holders, kShown);
    if (found == 0) {
        Append(text, size, "the processes that held it have let go of it meanwhile: try again");
        return;
    }
    Append(text, size, "it is still held by ");
    if (found < 0) {
        Append(text, size, "other processes");
    }
    const std::uint32_t self = CWriterProcess::CurrentId();
    for (int i = 0; i < found && i < kShown; ++i) {
        Append(text, size, "%sprocess %lu (%s)", i > 0 ? ", " : "", static_cast<unsigned long>(holders[i].m_nProcessId),
               holders[i].m_nProcessId == self ? "this process" : holders[i].m_szName);
    }
    if (found > kShown) {
        Append(text, size, " and %d more", found - kShown);
    }
    Append(text, size,
           " (a reader keeps its block while it reads it); stop them, or start with the geometry the block has");
}

// Why a mapping of bytes bytes named name (a "block" or "companion", as kind says) could not be
// created, from the system's error code.
const char* CreateFailureText(const char* kind, const char* name, std::uint64_t bytes, DWORD error)
{
    // Windows' codes for a paging file that cannot back the mapping.
    constexpr DWORD kErrorOutOfMemory = 14;
    constexpr DWORD kErrorCommitmentLimit = 1455;
    static thread_local char text[400];
    switch (error) {
        case ERROR_LOCK_VIOLATION:
            std::snprintf(text, sizeof text,
                          "the %s %s is locked by another process; it could not be held within 1 s (a creator "
                          "sizing it or a last holder removing it locks it for a moment only)",
                          kind, name);
            break;
        case ERROR_DISK_FULL:
        case ERROR_NOT_ENOUGH_MEMORY:
        case kErrorOutOfMemory:
        case kErrorCommitmentLimit:
            std::snprintf(text, sizeof text,
                          "not enough shared memory for %llu bytes: the system could not reserve them for %s (is the "
                          "shared-memory file system full?)",
                          static_cast<unsigned long long>(bytes), name);
            break;
        case ERROR_ACCESS_DENIED:
            std::snprintf(text, sizeof text, "%s belongs to another user, or may not be opened by this one", name);
            break;
        case ERROR_INVALID_NAME:
            std::snprintf(text, sizeof text, "%s is not a valid block name (empty, too long, or with '/' or '..')",
                          name);
            break;
        case ERROR_BAD_FILE_TYPE:
            std::snprintf(text, sizeof text,
                          "%s is not a shared-memory block: something else (a FIFO, a folder) has its name", name);
            break;
        case ERROR_CANT_RESOLVE_FILENAME:
            std::snprintf(text, sizeof text, "%s is a symbolic link, not a shared-memory block", name);
            break;
        default:
            std::snprintf(text, sizeof text, "%s could not be created (system error %lu)", name,
                          static_cast<unsigned long>(error));
            break;
    }
    return text;
}

}  // namespace

// A block's companion while the frame buffer holds the block.
struct CCameraBuffer::CCompanionEntry {
    HANDLE m_hMapping = nullptr;
    CCameraCompanion* m_pView = nullptr;
    bool m_bWriter = false;    // ClaimWriter made this frame buffer the block's writer
    char m_szBlock[272] = {};  // the block's name, for messages
    char m_szWake[280] = {};   // the name of the wake-up of waiting readers
};

CCameraBuffer::CCameraBuffer()
    : m_nScanCount(1),
      m_nBufferWidth(0),
      m_nBufferHeight(0),
      m_nBufferChannels(0),
      m_nBufferFrames(0),
      m_ppInfo(nullptr),
      m_ppData(nullptr),
      m_nInfoSize(static_cast<int>(sizeof(CCameraBufferInfo))),
      m_nFrameSize(0),
      m_pCompanions(nullptr),
      m_szReason()
{
}

CCameraBuffer::~CCameraBuffer() { DeleteBuffer(); }

int CCameraBuffer::Refuse(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(m_szReason, sizeof m_szReason, format, args);
    va_end(args);
    return 0;
}

const char* CCameraBuffer::GetCreateReason() const { return m_szReason; }

int CCameraBuffer::CreateBuffer(int width, int height, int channels, int frames, const CString& name, int scans)
{
    DeleteBuffer();
    m_szReason[0] = '\0';

    // The values asked for are kept even when the creation is refused below.
    m_nBufferWidth = width;
    m_nBufferHeight = height;
    m_nBufferChannels = channels;
    m_nBufferFrames = frames;
    m_nScanCount = scans;
    std::int64_t frameBytes = FrameBytes(width, height, channels);
    m_nFrameSize = frameBytes < 0 ? 0 : static_cast<int>(frameBytes);
    if (frameBytes < 0 || scans < 0) {
        return Refuse("a frame of %d x %d x %d bytes (or %d scans) lies outside the block format", width, height,
                      channels, scans);
    }

    // A negative frame count with a non-empty frame gives a negative size, which read unsigned
    // lies far above the limit. It is refused outright: with a frame of up to 16 bytes the header
    // would bring the sum back into range, and a block smaller than its header would then be
    // cleared for the unsigned frame count, gigabytes past its end.
    std::uint64_t blockSize = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(frames) * static_cast<std::int64_t>(static_cast<std::uint32_t>(m_nFrameSize)) +
        m_nInfoSize);
    if (blockSize >= kBlockSizeLimit || (frames < 0 && m_nFrameSize > 0)) {
        return Refuse("a block of %d slots of %d bytes exceeds the largest block, 4294967294 bytes", frames,
                      m_nFrameSize);
    }
    // The companion holds a record for every slot and is bound by the same limit: many slots of
    // empty frames make a small block but a companion far too large to create.
    const int slots = frames < 0 ? 0 : frames;  // only with empty frames, see above
    const std::uint64_t companionSize =
        sizeof(CCameraCompanion) + static_cast<std::uint64_t>(slots) * sizeof(CCameraSlotRecord);
    if (companionSize >= kBlockSizeLimit) {
        return Refuse("a companion of %d slot records, %llu bytes, exceeds the largest block, 4294967294 bytes", slots,
                      static_cast<unsigned long long>(companionSize));
    }
    if (scans == 0) {
        return 1;  // nothing to create: no tables, no blocks
    }

    m_nCount = scans;
    const std::size_t entries = static_cast<std::size_t>(scans);
    m_ppSync = new (std::nothrow) CSemaphore*[entries]();
    m_ppView = new (std::nothrow) LPVOID[entries]();
    m_phMapping = new (std::nothrow) HANDLE[entries]();
    m_ppInfo = new (std::nothrow) CCameraBufferInfo*[entries]();
    m_ppData = new (std::nothrow) unsigned char*[entries]();
    m_pCompanions = new (std::nothrow) CCompanionEntry[entries];
    if (m_ppSync == nullptr || m_ppView == nullptr || m_phMapping == nullptr || m_ppInfo == nullptr ||
        m_ppData == nullptr || m_pCompanions == nullptr) {
        DeleteBuffer();
        return Refuse("out of memory");
    }

    for (int i = 0; i < scans; ++i) {
        m_ppSync[i] = new (std::nothrow) CSemaphore(1, 1, nullptr, nullptr);
        CString blockName;
        if (m_ppSync[i] == nullptr || !BlockName(name, i, blockName)) {
            DeleteBuffer();
            return Refuse("out of memory");
        }
        CCompanionEntry& companion = m_pCompanions[i];
        std::snprintf(companion.m_szBlock, sizeof companion.m_szBlock, "%s", blockName.GetString());
        std::snprintf(companion.m_szWake, sizeof companion.m_szWake, "%s%s", blockName.GetString(), kCameraWakeSuffix);
        const CString companionName = blockName + kCameraCompanionSuffix;

        SetLastError(ERROR_SUCCESS);
        m_phMapping[i] = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            static_cast<DWORD>(blockSize), blockName.GetString());
        const DWORD blockError = GetLastError();
        if (m_phMapping[i] != nullptr) {
            m_ppView[i] = MapViewOfFile(m_phMapping[i], FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
        }
        if (m_phMapping[i] == nullptr || m_ppView[i] == nullptr || !ViewHolds(m_ppView[i], blockSize)) {
            const bool small = m_ppView[i] != nullptr || blockError == ERROR_FILE_TOO_LARGE;
            DeleteBuffer();
            if (!small) {
                return Refuse("%s", CreateFailureText("block", blockName.GetString(), blockSize, blockError));
            }
            char holders[sizeof m_szReason];
            DescribeHolders(blockName.GetString(), holders, sizeof holders);
            return Refuse("the existing block %s holds fewer than the %llu bytes its geometry needs: %s",
                          blockName.GetString(), static_cast<unsigned long long>(blockSize), holders);
        }
        m_ppInfo[i] = static_cast<CCameraBufferInfo*>(m_ppView[i]);
        m_ppData[i] = static_cast<unsigned char*>(m_ppView[i]) + m_nInfoSize;

        companion.m_hMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                  static_cast<DWORD>(companionSize), companionName.GetString());
        const DWORD companionError = GetLastError();
        void* view = companion.m_hMapping != nullptr
                         ? MapViewOfFile(companion.m_hMapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0)
                         : nullptr;
        if (view == nullptr || !ViewHolds(view, companionSize)) {
            if (view != nullptr) {
                UnmapViewOfFile(view);
            }
            DeleteBuffer();
            if (view == nullptr && companionError != ERROR_FILE_TOO_LARGE) {
                return Refuse("%s",
                              CreateFailureText("companion", companionName.GetString(), companionSize, companionError));
            }
            char holders[sizeof m_szReason];
            DescribeHolders(blockName.GetString(), holders, sizeof holders);
            return Refuse("the existing companion %s is smaller than %llu slots need: %s", companionName.GetString(),
                          static_cast<unsigned long long>(frames), holders);
        }
        companion.m_pView = static_cast<CCameraCompanion*>(view);
        if (!CompanionIsValid(companion.m_pView)) {
            InitCompanion(companion.m_pView, width, height, channels, slots, m_nFrameSize);
        }
    }
    return 1;
}

void CCameraBuffer::ReleaseCompanions()
{
    if (m_pCompanions == nullptr) {
        return;
    }
    for (int i = 0; i < m_nCount; ++i) {
        CCompanionEntry& companion = m_pCompanions[i];
        if (companion.m_pView != nullptr) {
            if (companion.m_bWriter) {
                // The block has no writer any more; readers waiting on it learn so.
                std::uint32_t self = CWriterProcess::CurrentId();
                Shared(companion.m_pView->m_nWriterProcess).compare_exchange_strong(self, 0, std::memory_order_acq_rel);
                Wake(companion.m_pView, companion.m_szWake);
            }
            UnmapViewOfFile(companion.m_pView);
        }
        if (companion.m_hMapping != nullptr) {
            CloseHandle(companion.m_hMapping);
        }
    }
    delete[] m_pCompanions;
    m_pCompanions = nullptr;
}

void CCameraBuffer::DeleteBuffer()
{
    ReleaseCompanions();
    Release();
    delete[] m_ppInfo;
    m_ppInfo = nullptr;
    delete[] m_ppData;
    m_ppData = nullptr;
}

CCameraCompanion* CCameraBuffer::Companion(int scan) const
{
    if (scan < 0 || scan >= m_nCount || m_pCompanions == nullptr) {
        return nullptr;
    }
    return m_pCompanions[scan].m_pView;
}

int CCameraBuffer::ClaimWriter(int scan, const char* format)
{
    CCameraCompanion* companion = Companion(scan);
    if (companion == nullptr) {
        return Refuse("no block of scan %d is held", scan);
    }
    CCompanionEntry& entry = m_pCompanions[scan];
    const std::uint32_t self = CWriterProcess::CurrentId();
    if (!entry.m_bWriter) {
        std::uint32_t writer = Shared(companion->m_nWriterProcess).load(std::memory_order_acquire);
        for (;;) {
            if (writer != 0 &&
                CWriterProcess::IsAlive(writer, Shared(companion->m_nWriterStart).load(std::memory_order_relaxed))) {
                char block[sizeof entry.m_szBlock];
                std::memcpy(block, entry.m_szBlock, sizeof block);
                DeleteBuffer();
                return Refuse("the block %s already has a writer: process %u%s", block, writer,
                              writer == self ? " (this one)" : "");
            }
            // No writer, or one that is gone: take the block, unless another claimer was quicker.
            if (Shared(companion->m_nWriterProcess)
                    .compare_exchange_strong(writer, self, std::memory_order_acq_rel, std::memory_order_acquire)) {
                break;
            }
        }
        entry.m_bWriter = true;
    }
    Shared(companion->m_nWriterStart).store(CWriterProcess::CurrentStart(), std::memory_order_relaxed);
    // The writer's geometry: the one a reader must use, whatever an earlier writer had. When it
    // differs, the earlier frames are laid out by another geometry: the acquisition changes first
    // (a reader's copy in flight becomes torn), every record says "never written", then the new
    // geometry goes in, and the acquisition changes again before any frame of it is stored. A
    // reader takes a geometry anew whenever the acquisition changed since it last took one.
    if (!HasGeometry(companion, m_nBufferFrames, m_nBufferWidth, m_nBufferHeight, m_nBufferChannels, m_nFrameSize)) {
        BumpAcquisition(companion);
        for (int slot = 0; slot < m_nBufferFrames; ++slot) {
            Shared(CameraSlotRecord(companion, slot).m_nVersion).store(0, std::memory_order_relaxed);
        }
        std::atomic_thread_fence(std::memory_order_release);
        Shared(companion->m_nSlots).store(static_cast<std::uint32_t>(m_nBufferFrames), std::memory_order_relaxed);
        Shared(companion->m_nWidth).store(m_nBufferWidth, std::memory_order_relaxed);
        Shared(companion->m_nHeight).store(m_nBufferHeight, std::memory_order_relaxed);
        Shared(companion->m_nBytesPerPixel).store(m_nBufferChannels, std::memory_order_relaxed);
        Shared(companion->m_nFrameBytes).store(m_nFrameSize, std::memory_order_relaxed);
    }
    SetFormat(companion, format);
    BumpAcquisition(companion);
    Wake(companion, entry.m_szWake);
    m_szReason[0] = '\0';
    return 1;
}

void CCameraBuffer::BeginAcquisition(int scan, int cameraIndex, int scanIndex)
{
    if (CCameraBufferInfo* header = GetBufferInfo(scan)) {
        StoreHeader(header, cameraIndex, scanIndex, 0);
    }
    CCameraCompanion* companion = Companion(scan);
    if (companion == nullptr) {
        return;
    }
    Shared(companion->m_nFramesStored).store(0, std::memory_order_relaxed);
    Shared(companion->m_nFramesDropped).store(0, std::memory_order_relaxed);
    Shared(companion->m_nSourceDropped).store(0, std::memory_order_relaxed);
    BumpAcquisition(companion);
    Wake(companion, m_pCompanions[scan].m_szWake);
}

bool CCameraBuffer::WriteFrame(int scan, int slot, int cameraIndex, int scanIndex, const CCameraFrameStamp& stamp,
                               ICameraSlotWriter& writer)
{
    unsigned char* data = BeginFrame(scan, slot);
    if (data == nullptr) {
        return false;
    }
    writer.WriteSlot(data, static_cast<std::size_t>(static_cast<std::uint32_t>(m_nFrameSize)));
    PublishFrame(scan, slot, cameraIndex, scanIndex, stamp);
    writer.OnPublished(slot);
    WakeReaders(scan);
    return true;
}

unsigned char* CCameraBuffer::BeginFrame(int scan, int slot)
{
    unsigned char* data = GetBufferData(scan, slot);
    if (data == nullptr) {
        return nullptr;
    }
    if (CCameraCompanion* companion = Companion(scan)) {
        MarkWriting(CameraSlotRecord(companion, slot));
    }
    return data;
}

void CCameraBuffer::PublishFrame(int scan, int slot, int cameraIndex, int scanIndex, const CCameraFrameStamp& stamp)
{
    CCameraBufferInfo* header = GetBufferInfo(scan);
    if (header == nullptr || slot < 0 || slot >= m_nBufferFrames) {
        return;
    }
    if (CCameraCompanion* companion = Companion(scan)) {
        CCameraSlotRecord& record = CameraSlotRecord(companion, slot);
        // One writer per block: the counts are its own, loaded and stored without a race.
        const std::uint64_t sequence = Shared(companion->m_nFramesStored).load(std::memory_order_relaxed) + 1;
        Shared(record.m_nSequence).store(sequence, std::memory_order_relaxed);
        Shared(record.m_nReceiveTime).store(stamp.m_nReceiveTime, std::memory_order_relaxed);
        Shared(record.m_nCameraTimestamp).store(stamp.m_nCameraTimestamp, std::memory_order_relaxed);
        Shared(record.m_nCameraFrameId).store(stamp.m_nCameraFrameId, std::memory_order_relaxed);
        Shared(record.m_nTrigger).store(stamp.m_nTrigger, std::memory_order_relaxed);
        Shared(record.m_nAcquisition)
            .store(Shared(companion->m_nAcquisition).load(std::memory_order_relaxed), std::memory_order_relaxed);
        MarkWritten(record);
        const std::uint64_t seen = Shared(companion->m_nSourceDropped).load(std::memory_order_relaxed);
        if (stamp.m_nSourceDropped > seen) {
            Shared(companion->m_nSourceDropped).store(stamp.m_nSourceDropped, std::memory_order_relaxed);
            AddOwnCount(companion->m_nFramesDropped, stamp.m_nSourceDropped - seen);
        }
        Shared(companion->m_nFramesStored).store(sequence, std::memory_order_release);
    }
    StoreHeader(header, cameraIndex, scanIndex, slot + 1);
}

void CCameraBuffer::WakeReaders(int scan)
{
    if (CCameraCompanion* companion = Companion(scan)) {
        Wake(companion, m_pCompanions[scan].m_szWake);
    }
    Unlock(scan);
}

void CCameraBuffer::CountDroppedFrame(int scan)
{
    if (CCameraCompanion* companion = Companion(scan)) {
        AddOwnCount(companion->m_nFramesDropped, 1);
    }
}

int CCameraBuffer::ClearBuffer(int scan)
{
    unsigned char* area = GetBufferData(scan);
    if (area == nullptr) {
        return 0;
    }
    // The slots change under any reader copying one now: their records say so.
    CCameraCompanion* companion = Companion(scan);
    for (int slot = 0; companion != nullptr && slot < m_nBufferFrames; ++slot) {
        MarkWriting(CameraSlotRecord(companion, slot));
    }
    std::uint32_t bytes = static_cast<std::uint32_t>(m_nBufferFrames) * static_cast<std::uint32_t>(m_nFrameSize);
    std::memset(area, 0, bytes);
    for (int slot = 0; companion != nullptr && slot < m_nBufferFrames; ++slot) {
        MarkWritten(CameraSlotRecord(companion, slot));
    }
    return 1;
}

int CCameraBuffer::GetBufferCount() const { return m_nBufferFrames; }

int CCameraBuffer::GetScanCount() const { return m_nScanCount; }

int CCameraBuffer::GetBufferWidth() const { return m_nBufferWidth; }

int CCameraBuffer::GetBufferHeight() const { return m_nBufferHeight; }

int CCameraBuffer::GetBufferChannels() const { return m_nBufferChannels; }

CCameraBufferInfo* CCameraBuffer::GetBufferInfo(int scan)
{
    return const_cast<CCameraBufferInfo*>(static_cast<const CCameraBuffer*>(this)->GetBufferInfo(scan));
}

const CCameraBufferInfo* CCameraBuffer::GetBufferInfo(int scan) const
{
    // Held blocks: m_nCount equals m_nScanCount and the tables are set.
    if (scan < 0 || scan >= m_nScanCount || scan >= m_nCount || m_ppInfo == nullptr) {
        return nullptr;
    }
    return m_ppInfo[scan];
}

unsigned char* CCameraBuffer::GetBufferData(int scan)
{
    return const_cast<unsigned char*>(static_cast<const CCameraBuffer*>(this)->GetBufferData(scan));
}

const unsigned char* CCameraBuffer::GetBufferData(int scan) const
{
    if (scan < 0 || scan >= m_nScanCount || scan >= m_nCount || m_ppData == nullptr) {
        return nullptr;
    }
    return m_ppData[scan];
}

unsigned char* CCameraBuffer::GetBufferData(int scan, int frame)
{
    return const_cast<unsigned char*>(static_cast<const CCameraBuffer*>(this)->GetBufferData(scan, frame));
}

const unsigned char* CCameraBuffer::GetBufferData(int scan, int frame) const
{
    const unsigned char* area = GetBufferData(scan);
    if (area == nullptr || frame < 0 || frame >= m_nBufferFrames) {
        return nullptr;
    }
    return area + static_cast<std::uint32_t>(frame) * static_cast<std::uint32_t>(m_nFrameSize);
}

CCameraBufferInfo* CCameraBuffer::GetBufferData(int scan, unsigned char** data)
{
    if (data == nullptr || !Lock(scan)) {
        return nullptr;
    }
    *data = m_ppData[scan];
    return m_ppInfo[scan];
}

CCameraBufferInfo* CCameraBuffer::GetBufferData(int scan, int frame, unsigned char** data)
{
    if (frame < 0 || frame >= m_nBufferFrames || data == nullptr || !Lock(scan)) {
        return nullptr;
    }
    *data = m_ppData[scan] + static_cast<std::uint32_t>(frame) * static_cast<std::uint32_t>(m_nFrameSize);
    return m_ppInfo[scan];
}

namespace {

// Copies all 16 header bytes: the reserved ones as they are, the others as StoreHeader does.
void CopyHeaderIn(CCameraBufferInfo* to, const CCameraBufferInfo* from)
{
    std::memcpy(to->m_Reserved, from->m_Reserved, sizeof to->m_Reserved);
    StoreHeader(to, from->m_nCameraIndex, from->m_nHeaderScanIndex, from->m_nFrameNumber);
}

}  // namespace

int CCameraBuffer::SetBufferInfo(int scan, CCameraBufferInfo* info)
{
    if (info == nullptr || !Lock(scan)) {
        return 0;
    }
    CopyHeaderIn(m_ppInfo[scan], info);
    return Unlock(scan);
}

int CCameraBuffer::SetBufferData(int scan, int frame, unsigned char* data, int length)
{
    return CopyIntoSlot(scan, frame, nullptr, data, length);
}

int CCameraBuffer::SetBufferData(int scan, int frame, CCameraBufferInfo* info, unsigned char* data, int length)
{
    return info != nullptr ? CopyIntoSlot(scan, frame, info, data, length) : 0;
}

int CCameraBuffer::CopyIntoSlot(int scan, int frame, const CCameraBufferInfo* info, const unsigned char* data,
                                int length)
{
    if (frame < 0 || frame >= m_nBufferFrames || length < 0 || length > m_nFrameSize || data == nullptr ||
        !Lock(scan)) {
        return 0;
    }
    if (info != nullptr) {
        CopyHeaderIn(m_ppInfo[scan], info);
    }
    unsigned char* slot = m_ppData[scan] + static_cast<std::uint32_t>(frame) * static_cast<std::uint32_t>(m_nFrameSize);
    CCameraCompanion* companion = Companion(scan);
    if (companion != nullptr) {
        MarkWriting(CameraSlotRecord(companion, frame));
    }
    std::memcpy(slot, data, static_cast<std::size_t>(length));
    if (companion != nullptr) {
        MarkWritten(CameraSlotRecord(companion, frame));
    }
    return Unlock(scan);
}
