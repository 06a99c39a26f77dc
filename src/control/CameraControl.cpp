// CCameraControl: the state every back end shares, the frame buffer and the host's frame readers.
#include "CameraControl.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "FrameKernels.h"

namespace {

// Holds a critical section for the life of a scope; Leave lets it go earlier.
class CCriticalSectionLock {
public:
    explicit CCriticalSectionLock(CRITICAL_SECTION* section) : m_pSection(section) { EnterCriticalSection(m_pSection); }
    ~CCriticalSectionLock() { Leave(); }
    CCriticalSectionLock(const CCriticalSectionLock&) = delete;
    CCriticalSectionLock& operator=(const CCriticalSectionLock&) = delete;

    void Leave()
    {
        if (m_pSection != nullptr) {
            LeaveCriticalSection(m_pSection);
            m_pSection = nullptr;
        }
    }

private:
    CRITICAL_SECTION* m_pSection;
};

// Slot frame of block 0, or null when the slot lies outside the controller's ring or the frame
// buffer does not hold it.
unsigned char* FindSlot(CCameraBuffer* buffer, int frameCount, int frame)
{
    if (buffer == nullptr || frame < 0 || frame > frameCount - 1) {
        return nullptr;
    }
    return buffer->GetBufferData(0, frame);
}

// Bytes of one slot of the frame buffer, as its geometry gives them.
std::int64_t SlotBytes(const CCameraBuffer& buffer)
{
    return static_cast<std::int64_t>(buffer.GetBufferWidth()) * buffer.GetBufferHeight() * buffer.GetBufferChannels();
}

// Copies one slot into an image in one block copy. An image whose size is not exactly one slot,
// or that has no pixels, is not written: the copy never runs past either of them.
bool CopySlot(const unsigned char* slot, std::int64_t slotBytes, CZeqImageData& image)
{
    const int size = image.GetImageSize();
    if (size <= 0 || size != slotBytes) {
        return false;
    }
    char* pixels = image.GetImageBuffer();
    if (pixels == nullptr) {
        return false;
    }
    std::memcpy(pixels, slot, static_cast<std::size_t>(size));
    return true;
}

// Copies slot frame of block 0 into an image: false when the frame buffer holds no such slot or
// the image does not match it (see CopySlot).
bool CopyFrame(CCameraBuffer* buffer, int frameCount, int frame, CZeqImageData& image)
{
    const unsigned char* slot = FindSlot(buffer, frameCount, frame);
    return slot != nullptr && CopySlot(slot, SlotBytes(*buffer), image);
}

// Gives the host's image the controller's geometry when it has another one, or another size
// in bytes than a slot (another depth), then copies the slot into it.
bool CopySlotToHostImage(const unsigned char* slot, std::int64_t slotBytes, int width, int height, int channels,
                         CZeqImageData& image)
{
    const bool sameGeometry =
        image.GetWidth() == width && image.GetHeight() == height && image.GetChannels() == channels;
    if (!sameGeometry || image.GetImageSize() != slotBytes) {
        if (image.CreateImage(width, height, 8, channels) == 0) {
            return false;
        }
    }
    return CopySlot(slot, slotBytes, image);
}

// Writes one arriving frame into its slot, flipped as the flip mode says, and moves the ring
// index on once the frame is published.
class CFrameWrite final : public ICameraSlotWriter {
public:
    CFrameWrite(const unsigned char* source, int flipMode, int width, int height, int channels,
                std::atomic<int>& frameIndex)
        : m_pSource(source),
          m_nFlipMode(flipMode),
          m_nWidth(width),
          m_nHeight(height),
          m_nChannels(channels),
          m_FrameIndex(frameIndex)
    {
    }

    void WriteSlot(unsigned char* slot, std::size_t bytes) override
    {
        // The flip writes the controller's geometry, which is the slot's; a mode it does not know
        // copies the frame as it came.
        if (m_nFlipMode != 0 && CFrameKernels::Flip(m_nFlipMode, m_pSource, slot, m_nWidth, m_nHeight, m_nChannels)) {
            return;
        }
        // Frames too large to stay in the cache bypass it; the copy is complete and visible to
        // other threads when Store returns.
        CFrameKernels::Store(slot, m_pSource, bytes);
    }

    void OnPublished(int slot) override
    {
        // The ring index moves on only once the slot holds the frame, so that a reader of the
        // newest frame never copies the slot while this frame is still being written into it.
        m_FrameIndex.store(slot, std::memory_order_release);
    }

private:
    const unsigned char* m_pSource;
    int m_nFlipMode;
    int m_nWidth;
    int m_nHeight;
    int m_nChannels;
    std::atomic<int>& m_FrameIndex;
};

}  // namespace

CCameraControl::CCameraControl(int index)
    : m_nIndex(index),
      m_pCC2P(nullptr),
      m_ControlInfo(),
      m_bConnected(0),
      m_nCameraNo(-1),
      m_nScanIndex(0),
      m_nBufferCount(0),
      m_nFrameCount(0),
      m_nFlipMode(0),
      m_nWidth(0),
      m_nWidthStep(0),
      m_nHeight(0),
      m_nChannels(0),
      m_nDepth(0),
      m_nLostFrames(0),
      m_nLostPackets(0),
      m_nSwCount(0),
      m_nHwCount(0),
      m_bGrabbing(0),
      m_nFrameIndex(-1),
      m_nTriggerMode(0),
      m_nTriggerSource(0),
      m_Image(),
      m_pFrameBuffer(nullptr),
      m_csImage()
{
    InitializeCriticalSection(&m_csImage);
}

CCameraControl::~CCameraControl()
{
    m_pCC2P.store(nullptr, std::memory_order_release);
    m_nWidth = 0;
    m_nWidthStep = 0;
    m_nHeight = 0;
    m_nChannels = 0;
    m_nDepth = 0;
    m_nLostFrames = 0;
    m_nLostPackets = 0;
    m_nSwCount = 0;
    m_nHwCount = 0;
    m_bGrabbing.store(0, std::memory_order_relaxed);
    m_nFrameIndex.store(-1, std::memory_order_release);
    m_bConnected = 0;
    m_nTriggerMode = 0;
    DeleteFrameBuffer();
    DeleteCriticalSection(&m_csImage);
    // The work image and the settings record go with the members.
}

// The optional camera settings: a back end that supports one replaces it.
int CCameraControl::SetExposureTime(double time)
{
    (void)time;
    return 1;
}

int CCameraControl::GetExposureTime(double& time)
{
    (void)time;
    return 1;
}

int CCameraControl::SetExposureAuto(int mode)
{
    (void)mode;
    return 1;
}

int CCameraControl::SetFrameRate(double rate)
{
    (void)rate;
    return 1;
}

int CCameraControl::SetTriggerProcess(int, int) { return 1; }

int CCameraControl::SetTriggerProcess() { return 1; }

// Frame access. The explicit forms take no lock; the current forms hold m_csImage while they
// read the ring index and copy, and let it go before the image library works on the copy.

int CCameraControl::SaveImage(int frame, const CString& path)
{
    if (!CopyFrame(m_pFrameBuffer, m_nFrameCount, frame, m_Image)) {
        return 0;
    }
    return m_Image.SaveImage(path, 95);
}

int CCameraControl::SaveImage(const CString& path)
{
    if (m_pFrameBuffer == nullptr) {
        return 0;
    }
    CCriticalSectionLock lock(&m_csImage);
    if (!CopyFrame(m_pFrameBuffer, m_nFrameCount, m_nFrameIndex.load(std::memory_order_acquire), m_Image)) {
        return 0;
    }
    lock.Leave();
    return m_Image.SaveImage(path, 95);
}

int CCameraControl::GetImage(int frame, int left, int top, int width, int height, unsigned char* destination)
{
    if (!CopyFrame(m_pFrameBuffer, m_nFrameCount, frame, m_Image)) {
        return 0;
    }
    return m_Image.GetSubImage(left, top, width, height, m_nChannels, destination);
}

int CCameraControl::GetImage(int left, int top, int width, int height, unsigned char* destination)
{
    if (m_pFrameBuffer == nullptr) {
        return 0;
    }
    CCriticalSectionLock lock(&m_csImage);
    if (!CopyFrame(m_pFrameBuffer, m_nFrameCount, m_nFrameIndex.load(std::memory_order_acquire), m_Image)) {
        return 0;
    }
    lock.Leave();
    return m_Image.GetSubImage(left, top, width, height, m_nChannels, destination);
}

void* CCameraControl::GetImageAddress(int frame) { return FindSlot(m_pFrameBuffer, m_nFrameCount, frame); }

void* CCameraControl::GetImageAddress()
{
    if (m_pFrameBuffer == nullptr) {
        return nullptr;
    }
    CCriticalSectionLock lock(&m_csImage);
    return FindSlot(m_pFrameBuffer, m_nFrameCount, m_nFrameIndex.load(std::memory_order_acquire));
}

int CCameraControl::GetImageData(int frame, CZeqImageData* image)
{
    if (image == nullptr) {
        return 0;
    }
    const unsigned char* slot = FindSlot(m_pFrameBuffer, m_nFrameCount, frame);
    if (slot == nullptr) {
        return 0;
    }
    return CopySlotToHostImage(slot, SlotBytes(*m_pFrameBuffer), m_nWidth, m_nHeight, m_nChannels, *image) ? 1 : 0;
}

int CCameraControl::GetImageData(CZeqImageData* image)
{
    if (m_pFrameBuffer == nullptr || image == nullptr) {
        return 0;
    }
    CCriticalSectionLock lock(&m_csImage);
    const unsigned char* slot = FindSlot(m_pFrameBuffer, m_nFrameCount, m_nFrameIndex.load(std::memory_order_acquire));
    if (slot == nullptr) {
        return 0;
    }
    return CopySlotToHostImage(slot, SlotBytes(*m_pFrameBuffer), m_nWidth, m_nHeight, m_nChannels, *image) ? 1 : 0;
}

CZeqImageData* CCameraControl::GetImagePtr(int frame)
{
    if (!CopyFrame(m_pFrameBuffer, m_nFrameCount, frame, m_Image)) {
        return nullptr;
    }
    return &m_Image;
}

CZeqImageData* CCameraControl::GetImagePtr()
{
    if (m_pFrameBuffer == nullptr) {
        return nullptr;
    }
    CCriticalSectionLock lock(&m_csImage);
    if (!CopyFrame(m_pFrameBuffer, m_nFrameCount, m_nFrameIndex.load(std::memory_order_acquire), m_Image)) {
        return nullptr;
    }
    return &m_Image;
}

int CCameraControl::ClearSharedMemory(int)
{
    if (m_pFrameBuffer == nullptr) {
        return 0;
    }
    return m_pFrameBuffer->ClearBuffer(0);
}

int CCameraControl::GetConnected() const { return m_bConnected; }

void CCameraControl::SetConnected(int connected) { m_bConnected = connected; }

int CCameraControl::DisconnectCheck() { return 1; }

int CCameraControl::GetWidth() const { return m_nWidth; }

int CCameraControl::GetWidthStep() const { return m_nWidthStep; }

int CCameraControl::GetHeight() const { return m_nHeight; }

int CCameraControl::GetChannels() const { return m_nChannels; }

int CCameraControl::GetDepth() const { return m_nDepth; }

int CCameraControl::GetLostFrames() const { return m_nLostFrames; }

int CCameraControl::GetLostPackets() const { return m_nLostPackets; }

int CCameraControl::GetSwCount() const { return m_nSwCount; }

int CCameraControl::GetHwCount() const { return m_nHwCount; }

int CCameraControl::GetGrabbing() const { return m_bGrabbing.load(std::memory_order_relaxed); }

int CCameraControl::GetFrameIndex() const { return m_nFrameIndex.load(std::memory_order_acquire); }

void CCameraControl::SetFlipMode(int mode) { m_nFlipMode.store(mode, std::memory_order_relaxed); }

int CCameraControl::GetFlipMode() const { return m_nFlipMode.load(std::memory_order_relaxed); }

int CCameraControl::GetTriggerMode() const { return m_nTriggerMode; }

int CCameraControl::GetTriggerSource() const { return m_nTriggerSource; }

void CCameraControl::SetTriggerMode(int mode, int) { m_nTriggerMode = mode; }

void CCameraControl::SetTriggerSource(int source) { m_nTriggerSource = source; }

int CCameraControl::GetIndex() const { return m_nIndex; }

int CCameraControl::GetFrameCount() const { return m_nFrameCount; }

void CCameraControl::SetScanIndex(int index) { m_nScanIndex.store(index, std::memory_order_relaxed); }

int CCameraControl::GetScanIndex() const { return m_nScanIndex.load(std::memory_order_relaxed); }

void CCameraControl::SetCC2P(ICameraControl2Parent* parent)
{
    // Release: a callback thread that sees the pointer also sees the host object behind it.
    m_pCC2P.store(parent, std::memory_order_release);
}

const CCameraControlInfo* CCameraControl::GetControlInfo() { return &m_ControlInfo; }

const CCameraBuffer* CCameraControl::GetFrameBuffer() const { return m_pFrameBuffer; }

bool CCameraControl::StoreFrame(int slot, unsigned char* source, const CCameraFrameStamp& stamp)
{
    if (m_pFrameBuffer == nullptr) {
        return false;
    }
    CFrameWrite write(source, m_nFlipMode.load(std::memory_order_relaxed), m_nWidth, m_nHeight, m_nChannels,
                      m_nFrameIndex);
    return m_pFrameBuffer->WriteFrame(0, slot, m_nIndex, m_nScanIndex.load(std::memory_order_relaxed), stamp, write);
}

int CCameraControl::ImageFlip(int mode, unsigned char* source, unsigned char* destination, int width, int height,
                              int bytesPerPixel)
{
    // One pass, no buffer of its own: the kernels write each destination row once, straight from
    // its source row, with the fastest instruction set the processor offers.
    return CFrameKernels::Flip(mode, source, destination, width, height, bytesPerPixel);
}

void CCameraControl::CountDroppedFrame()
{
    if (m_pFrameBuffer != nullptr) {
        m_pFrameBuffer->CountDroppedFrame(0);
    }
}

void CCameraControl::BeginAcquisition()
{
    m_nFrameIndex.store(-1, std::memory_order_release);
    if (m_pFrameBuffer != nullptr) {
        m_pFrameBuffer->BeginAcquisition(0, m_nIndex, m_nScanIndex.load(std::memory_order_relaxed));
    }
}

void CCameraControl::ClaimFrameBuffer(const char* format)
{
    if (m_pFrameBuffer != nullptr && m_pFrameBuffer->GetBufferInfo(0) != nullptr) {
        m_pFrameBuffer->ClaimWriter(0, format);
    }
}

void CCameraControl::AllocateFrameBuffer(int width, int height, int channels, int frameCount, const CString& name)
{
    // The ring size is m_nFrameCount, which Connect has set to the same value.
    (void)frameCount;
    m_nWidth = width;
    m_nHeight = height;
    m_nChannels = channels;
    // The old blocks are unmapped and closed first, so that the new block can take their name.
    DeleteFrameBuffer();
    m_pFrameBuffer = new (std::nothrow) CCameraBuffer();
    if (m_pFrameBuffer == nullptr) {
        return;
    }
    // A buffer that could not be created holds no block; the readers then find no frame.
    (void)m_pFrameBuffer->CreateBuffer(m_nWidth, m_nHeight, m_nChannels, m_nFrameCount, name, 1);
    // A work image that could not be created makes the copying readers fail.
    (void)m_Image.CreateImage(m_nWidth, m_nHeight, 8, m_nChannels);
}

void CCameraControl::DeleteFrameBuffer()
{
    delete m_pFrameBuffer;
    m_pFrameBuffer = nullptr;
}
