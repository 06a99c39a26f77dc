// CCameraBuffer: creates, maps and lets go of the blocks of one base name, and hands out their
// headers and frame slots.
#include "CameraBuffer.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace {

// The largest block the frame buffer creates; 0xFFFFFFFF and above are refused.
constexpr std::uint64_t kBlockSizeLimit = 0xFFFFFFFFull;

// Bytes of one frame, or -1 when the geometry is negative or the frame does not fit an int:
// such a frame could not be addressed by the 32-bit slot arithmetic.
std::int64_t FrameBytes(int width, int height, int channels) {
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

// Block name = prefix + "SCAN_%03d"(scan). False when the string could not be built whole: a
// truncated name would create or open some other block.
bool BlockName(const CString& prefix, int scan, CString& name) {
    CString suffix;
    suffix.Format("SCAN_%03d", scan);
    if (suffix.IsEmpty()) {
        return false;
    }
    name = prefix + suffix;
    return name.GetLength() == prefix.GetLength() + suffix.GetLength();
}

// Whether the view reaches at least bytes. A block that already exists under the name keeps the
// size its creator gave it, and the view then covers only that: a smaller one would make every
// slot past its end a write out of bounds.
bool ViewHolds(LPVOID view, std::uint64_t bytes) {
    MEMORY_BASIC_INFORMATION region;
    return VirtualQuery(view, &region, sizeof region) != 0 && static_cast<std::uint64_t>(region.RegionSize) >= bytes;
}

// Copies all 16 header bytes. The fields that the frame-arrival path also writes are stored
// atomically, the frame number last and with release ordering, as that path does.
void CopyHeader(CCameraBufferInfo* to, const CCameraBufferInfo* from) {
    std::memcpy(to->m_Reserved, from->m_Reserved, sizeof to->m_Reserved);
    std::atomic_ref<short>(to->m_nCameraIndex).store(from->m_nCameraIndex, std::memory_order_relaxed);
    std::atomic_ref<short>(to->m_nHeaderScanIndex).store(from->m_nHeaderScanIndex, std::memory_order_relaxed);
    std::atomic_ref<int>(to->m_nFrameNumber).store(from->m_nFrameNumber, std::memory_order_release);
}

}  // namespace

CCameraBuffer::CCameraBuffer()
    : m_nScanCount(1),
      m_nBufferWidth(0),
      m_nBufferHeight(0),
      m_nBufferChannels(0),
      m_nBufferFrames(0),
      m_ppInfo(nullptr),
      m_ppData(nullptr),
      m_nInfoSize(static_cast<int>(sizeof(CCameraBufferInfo))),
      m_nFrameSize(0) {}

CCameraBuffer::~CCameraBuffer() { DeleteBuffer(); }

int CCameraBuffer::CreateBuffer(int width, int height, int channels, int frames, const CString& name, int scans) {
    DeleteBuffer();

    // The values asked for are kept even when the creation is refused below.
    m_nBufferWidth = width;
    m_nBufferHeight = height;
    m_nBufferChannels = channels;
    m_nBufferFrames = frames;
    m_nScanCount = scans;
    std::int64_t frameBytes = FrameBytes(width, height, channels);
    m_nFrameSize = frameBytes < 0 ? 0 : static_cast<int>(frameBytes);
    if (frameBytes < 0 || scans < 0) {
        return 0;
    }

    // A negative frame count with a non-empty frame gives a negative size, which read unsigned
    // lies far above the limit. It is refused outright: with a frame of up to 16 bytes the header
    // would bring the sum back into range, and a block smaller than its header would then be
    // cleared for the unsigned frame count, gigabytes past its end.
    std::uint64_t blockSize = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(frames) * static_cast<std::int64_t>(static_cast<std::uint32_t>(m_nFrameSize)) +
        m_nInfoSize);
    if (blockSize >= kBlockSizeLimit || (frames < 0 && m_nFrameSize > 0)) {
        return 0;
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
    if (m_ppSync == nullptr || m_ppView == nullptr || m_phMapping == nullptr || m_ppInfo == nullptr ||
        m_ppData == nullptr) {
        DeleteBuffer();
        return 0;
    }

    CString prefix = name + "_";
    if (prefix.GetLength() != name.GetLength() + 1) {
        DeleteBuffer();
        return 0;
    }

    for (int i = 0; i < scans; ++i) {
        m_ppSync[i] = new (std::nothrow) CSemaphore(1, 1, nullptr, nullptr);
        CString blockName;
        if (m_ppSync[i] == nullptr || !BlockName(prefix, i, blockName)) {
            DeleteBuffer();
            return 0;
        }
        m_phMapping[i] = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            static_cast<DWORD>(blockSize), blockName.GetString());
        if (m_phMapping[i] == nullptr) {
            DeleteBuffer();
            return 0;
        }
        m_ppView[i] = MapViewOfFile(m_phMapping[i], FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
        if (m_ppView[i] == nullptr || !ViewHolds(m_ppView[i], blockSize)) {
            DeleteBuffer();
            return 0;
        }
        m_ppInfo[i] = static_cast<CCameraBufferInfo*>(m_ppView[i]);
        m_ppData[i] = static_cast<unsigned char*>(m_ppView[i]) + m_nInfoSize;
    }
    return 1;
}

void CCameraBuffer::DeleteBuffer() {
    Release();
    delete[] m_ppInfo;
    m_ppInfo = nullptr;
    delete[] m_ppData;
    m_ppData = nullptr;
}

int CCameraBuffer::ClearBuffer(int scan) {
    unsigned char* area = GetBufferData(scan);
    if (area == nullptr) {
        return 0;
    }
    std::uint32_t bytes = static_cast<std::uint32_t>(m_nBufferFrames) * static_cast<std::uint32_t>(m_nFrameSize);
    std::memset(area, 0, bytes);
    return 1;
}

int CCameraBuffer::GetBufferCount() const { return m_nBufferFrames; }

int CCameraBuffer::GetScanCount() const { return m_nScanCount; }

int CCameraBuffer::GetBufferWidth() const { return m_nBufferWidth; }

int CCameraBuffer::GetBufferHeight() const { return m_nBufferHeight; }

int CCameraBuffer::GetBufferChannels() const { return m_nBufferChannels; }

CCameraBufferInfo* CCameraBuffer::GetBufferInfo(int scan) {
    return const_cast<CCameraBufferInfo*>(static_cast<const CCameraBuffer*>(this)->GetBufferInfo(scan));
}

const CCameraBufferInfo* CCameraBuffer::GetBufferInfo(int scan) const {
    // Held blocks: m_nCount equals m_nScanCount and the tables are set.
    if (scan < 0 || scan >= m_nScanCount || scan >= m_nCount || m_ppInfo == nullptr) {
        return nullptr;
    }
    return m_ppInfo[scan];
}

unsigned char* CCameraBuffer::GetBufferData(int scan) {
    return const_cast<unsigned char*>(static_cast<const CCameraBuffer*>(this)->GetBufferData(scan));
}

const unsigned char* CCameraBuffer::GetBufferData(int scan) const {
    if (scan < 0 || scan >= m_nScanCount || scan >= m_nCount || m_ppData == nullptr) {
        return nullptr;
    }
    return m_ppData[scan];
}

unsigned char* CCameraBuffer::GetBufferData(int scan, int frame) {
    return const_cast<unsigned char*>(static_cast<const CCameraBuffer*>(this)->GetBufferData(scan, frame));
}

const unsigned char* CCameraBuffer::GetBufferData(int scan, int frame) const {
    const unsigned char* area = GetBufferData(scan);
    if (area == nullptr || frame < 0 || frame >= m_nBufferFrames) {
        return nullptr;
    }
    return area + static_cast<std::uint32_t>(frame) * static_cast<std::uint32_t>(m_nFrameSize);
}

CCameraBufferInfo* CCameraBuffer::GetBufferData(int scan, unsigned char** data) {
    if (data == nullptr || !Lock(scan)) {
        return nullptr;
    }
    *data = m_ppData[scan];
    return m_ppInfo[scan];
}

CCameraBufferInfo* CCameraBuffer::GetBufferData(int scan, int frame, unsigned char** data) {
    if (frame < 0 || frame >= m_nBufferFrames || data == nullptr || !Lock(scan)) {
        return nullptr;
    }
    *data = m_ppData[scan] + static_cast<std::uint32_t>(frame) * static_cast<std::uint32_t>(m_nFrameSize);
    return m_ppInfo[scan];
}

int CCameraBuffer::SetBufferInfo(int scan, CCameraBufferInfo* info) {
    if (info == nullptr || !Lock(scan)) {
        return 0;
    }
    CopyHeader(m_ppInfo[scan], info);
    return Unlock(scan);
}

int CCameraBuffer::SetBufferData(int scan, int frame, unsigned char* data, int length) {
    if (frame < 0 || frame >= m_nBufferFrames || length < 0 || length > m_nFrameSize || data == nullptr ||
        !Lock(scan)) {
        return 0;
    }
    unsigned char* slot = m_ppData[scan] + static_cast<std::uint32_t>(frame) * static_cast<std::uint32_t>(m_nFrameSize);
    std::memcpy(slot, data, static_cast<std::size_t>(length));
    return Unlock(scan);
}

int CCameraBuffer::SetBufferData(int scan, int frame, CCameraBufferInfo* info, unsigned char* data, int length) {
    if (frame < 0 || frame >= m_nBufferFrames || length < 0 || length > m_nFrameSize || info == nullptr ||
        data == nullptr || !Lock(scan)) {
        return 0;
    }
    CopyHeader(m_ppInfo[scan], info);
    unsigned char* slot = m_ppData[scan] + static_cast<std::uint32_t>(frame) * static_cast<std::uint32_t>(m_nFrameSize);
    std::memcpy(slot, data, static_cast<std::size_t>(length));
    return Unlock(scan);
}
