// The frame-grabber back end: connection, acquisition control, frame arrival, trigger and
// exposure, and the exported factory.
#include "CameraControl_Sapera.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "SapExtras.h"

namespace {

// The host's clock now: nanoseconds since 1970 (UTC).
std::uint64_t ReceiveTime()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace

CCameraControl_Sapera::CCameraControl_Sapera(int index)
    : CCameraControl(index), m_pAcq(nullptr), m_pBuffers(nullptr), m_pXfer(nullptr), m_nRequestedFrames(0)
{
}

CCameraControl_Sapera::~CCameraControl_Sapera()
{
    // Stop the transfer before anything it uses goes; the frame buffer goes after this, in the
    // base destructor.
    CCameraControl_Sapera::Abort();
    CCameraControl_Sapera::DestoryObjects();
    CCameraControl_Sapera::DeleteObjects();
}

int CCameraControl_Sapera::Connect(const CCameraControlInfo& info)
{
    if (m_bConnected) {
        return 0;
    }
    // Objects still held from a failed connection, or from a connection whose flag the host
    // cleared: release them as Disconnect does, so that no transfer is left calling back into
    // objects that are about to be replaced.
    if (m_pAcq != nullptr || m_pBuffers != nullptr || m_pXfer != nullptr) {
        Abort();
        DestoryObjects();
        DeleteObjects();
    }

    m_nCameraNo = info.m_nCameraNo;
    m_nBufferCount = info.m_nBufferCount;
    m_nFrameCount = info.m_nFrameCount;

    const SapLocation location(info.m_nServerIndex, info.m_nResourceIndex);
    if (!AllocateObjects(location, info.m_strConfigFile, m_nBufferCount)) {
        m_bConnected = 0;
        return -1;
    }
    if (!CreateObjects()) {
        m_bConnected = 0;
        return -2;
    }

    m_nWidth = m_pBuffers->GetWidth();
    m_nWidthStep = m_pBuffers->GetPitch();
    m_nHeight = m_pBuffers->GetHeight();
    m_nDepth = m_pBuffers->GetPixelDepth();
    m_nChannels = m_pBuffers->GetBytesPerPixel();

    char baseName[kCameraNamePartBytes];
    CameraControllerBaseName(m_nCameraNo, baseName);
    AllocateFrameBuffer(m_nWidth, m_nHeight, m_nChannels, m_nFrameCount, CString(baseName));
    // One controller writes a block: a second one (in this process or another) finds it taken
    // and stores nothing; its frame buffer then says which process writes the block.
    ClaimFrameBuffer(CSapExtras::FormatName(*m_pBuffers));

    // Every connection starts in trigger mode 1, whatever mode was stored before (a camera that
    // refuses it is left as it is).
    WriteTriggerMode(1);
    m_nTriggerMode = 1;

    m_bConnected = 1;
    return 1;
}

int CCameraControl_Sapera::Disconnect()
{
    Abort();
    DestoryObjects();
    DeleteObjects();
    return 1;
}

int CCameraControl_Sapera::AllocateObjects(const SapLocation& location, CString configFile, int bufferCount)
{
    const int length = configFile.GetLength();
    std::unique_ptr<char[]> path(new (std::nothrow) char[static_cast<std::size_t>(length) + 1]);
    if (!path) {
        return 0;
    }
    std::memcpy(path.get(), configFile.GetString(), static_cast<std::size_t>(length) + 1);

    // Built into owners first, so that a failed allocation leaves the controller as it was.
    std::unique_ptr<SapAcquisition> acq(new (std::nothrow) SapAcquisition(location, path.get(), 0, nullptr, nullptr));
    if (!acq) {
        return 0;
    }
    std::unique_ptr<SapBuffer> buffers(new (std::nothrow) SapBuffer(bufferCount, acq.get(), -1, SapLocation(0, 0)));
    if (!buffers) {
        return 0;
    }
    std::unique_ptr<SapAcqToBuf> xfer(new (std::nothrow) SapAcqToBuf(acq.get(), buffers.get(), XferCallbackFunc, this));
    if (!xfer) {
        return 0;
    }

    m_pAcq = acq.release();
    m_pBuffers = buffers.release();
    m_pXfer = xfer.release();
    return 1;  // the path copy goes here; the acquisition object keeps what it needs of it
}

int CCameraControl_Sapera::CreateObjects()
{
    if (m_pAcq != nullptr && !*m_pAcq && !m_pAcq->Create()) {
        return 0;
    }
    if (m_pBuffers != nullptr && !*m_pBuffers && !m_pBuffers->Create()) {
        return 0;
    }
    if (m_pXfer != nullptr && !*m_pXfer && !m_pXfer->Create()) {
        return 0;
    }
    return 1;
}

void CCameraControl_Sapera::DestoryObjects()
{
    if (m_bGrabbing.load(std::memory_order_relaxed)) {
        Abort();
    }
    if (m_pXfer != nullptr && *m_pXfer) {
        m_pXfer->Destroy();
    }
    if (m_pBuffers != nullptr && *m_pBuffers) {
        m_pBuffers->Destroy();
    }
    if (m_pAcq != nullptr && *m_pAcq) {
        m_pAcq->Destroy();
    }
}

void CCameraControl_Sapera::DeleteObjects()
{
    delete m_pXfer;
    m_pXfer = nullptr;
    delete m_pBuffers;
    m_pBuffers = nullptr;
    delete m_pAcq;
    m_pAcq = nullptr;
}

int CCameraControl_Sapera::StartTransfer(StartKind kind, int count, unsigned int timeout)
{
    // A ring without a slot can store nothing (and its advance would divide by zero).
    if (m_pXfer == nullptr || !*m_pXfer || m_pFrameBuffer == nullptr || m_nFrameCount < 1) {
        return 0;
    }
    const int running = m_pXfer->IsGrabbing();
    m_bGrabbing.store(running, std::memory_order_relaxed);
    if (running) {
        return -1;
    }

    const bool counted = kind == StartKind::kSnapCount || kind == StartKind::kSnapWait;
    m_nRequestedFrames.store(counted ? count : m_nFrameCount, std::memory_order_relaxed);
    BeginAcquisition();

    m_pXfer->Init(TRUE);
    m_pBuffers->Clear();
    m_pBuffers->ResetIndex();

    BOOL started = FALSE;
    switch (kind) {
        case StartKind::kGrab:
            started = m_pXfer->Grab();
            break;
        case StartKind::kSnapOne:
            started = m_pXfer->Snap(1);
            break;
        case StartKind::kSnapCount:
        case StartKind::kSnapWait:
            started = m_pXfer->Snap(count);
            break;
    }
    if (!started) {
        return -2;
    }

    if (kind != StartKind::kSnapWait) {
        m_bGrabbing.store(1, std::memory_order_relaxed);
        return 1;
    }
    m_pXfer->Wait(static_cast<int>(timeout));
    m_pXfer->Abort();
    m_bGrabbing.store(m_pXfer->IsGrabbing(), std::memory_order_relaxed);
    return 1;
}

int CCameraControl_Sapera::Grab() { return StartTransfer(StartKind::kGrab, 0, 0); }

int CCameraControl_Sapera::Snap(int count, unsigned int timeout)
{
    return StartTransfer(StartKind::kSnapWait, count, timeout);
}

int CCameraControl_Sapera::Snap(int count) { return StartTransfer(StartKind::kSnapCount, count, 0); }

int CCameraControl_Sapera::Snap() { return StartTransfer(StartKind::kSnapOne, 1, 0); }

int CCameraControl_Sapera::Freeze()
{
    if (m_pXfer == nullptr || !*m_pXfer) {
        return 0;
    }
    const int running = m_pXfer->IsGrabbing();
    m_bGrabbing.store(running, std::memory_order_relaxed);
    if (!running) {
        return 1;
    }
    const int result = m_pXfer->Freeze();
    if (m_pXfer->Wait(1000) != 1) {
        m_pXfer->Abort();
    }
    m_bGrabbing.store(m_pXfer->IsGrabbing(), std::memory_order_relaxed);
    return result;
}

int CCameraControl_Sapera::Abort()
{
    if (m_pXfer == nullptr || !*m_pXfer) {
        return 1;
    }
    const int running = m_pXfer->IsGrabbing();
    m_bGrabbing.store(running, std::memory_order_relaxed);
    if (!running) {
        return -1;
    }
    m_pXfer->Abort();
    m_bGrabbing.store(m_pXfer->IsGrabbing(), std::memory_order_relaxed);
    return 1;
}

int CCameraControl_Sapera::GetGrabbing()
{
    if (m_pXfer == nullptr || !*m_pXfer) {
        return 0;
    }
    const int running = m_pXfer->IsGrabbing();
    m_bGrabbing.store(running, std::memory_order_relaxed);
    return running;
}

int CCameraControl_Sapera::GetFrameIndex()
{
    if (m_pBuffers == nullptr || !*m_pBuffers) {
        return -1;
    }
    const int index = m_pBuffers->GetIndex();
    m_nFrameIndex.store(index, std::memory_order_release);
    return index;
}

void CCameraControl_Sapera::XferCallbackFunc(SapXferCallbackInfo* info)
{
    if (info == nullptr) {
        return;
    }
    auto* controller = static_cast<CCameraControl_Sapera*>(info->GetContext());
    if (info->IsTrash()) {
        // Dropped: no slot, no notification; only the companion's count of dropped frames knows.
        if (controller != nullptr) {
            controller->CountDroppedFrame();
        }
        return;
    }
    if (controller != nullptr) {
        controller->XferCallback(info);
    }
}

void CCameraControl_Sapera::XferCallback(SapXferCallbackInfo*)
{
    if (m_pBuffers == nullptr || m_pFrameBuffer == nullptr) {
        return;
    }
    const int frameCount = m_nFrameCount;
    if (frameCount < 1) {
        return;  // no slot to store into; the starts refuse such a ring
    }
    const std::uint64_t received = ReceiveTime();

    // Only this thread advances the ring; a host thread may replace it (GetFrameIndex) or reset
    // it (a start), and the value loaded here is the one this frame continues from.
    const int slotIndex = (m_nFrameIndex.load(std::memory_order_relaxed) + 1) % frameCount;

    void* address = nullptr;
    const bool slotHeld =
        m_pFrameBuffer->GetBufferInfo(0) != nullptr && m_pFrameBuffer->GetBufferData(0, slotIndex) != nullptr;
    const bool store = slotHeld && m_pBuffers->GetAddress(&address) && address != nullptr;
    if (store) {
        CCameraFrameStamp stamp;
        stamp.m_nReceiveTime = received;
        CSapExtras::ReadCameraStamp(*m_pBuffers, stamp);
        StoreFrame(slotIndex, static_cast<unsigned char*>(address), stamp);
        m_pBuffers->ReleaseAddress(address);
    } else {
        m_nFrameIndex.store(slotIndex, std::memory_order_release);
        if (slotHeld) {
            CountDroppedFrame();  // the grabber gave no address for it
        }
    }

    if (ICameraControl2Parent* parent = m_pCC2P.load(std::memory_order_acquire)) {
        parent->OnFrameGrabbed(m_nIndex, slotIndex, frameCount);
        const int requested = m_nRequestedFrames.load(std::memory_order_relaxed);
        // requested - 1 == slotIndex, without the overflow of requested - 1 for INT_MIN.
        if (requested == slotIndex + 1) {
            parent->OnGrabCompleted(m_nIndex, requested);
        }
    }
}

bool CCameraControl_Sapera::WriteTriggerMode(int mode)
{
    switch (mode) {
        case 0:
            return m_pAcq->SetParameter(SapParameterId::kTriggerEnable, 0, TRUE) &&
                   m_pAcq->SetParameter(SapParameterId::kTriggerSignal, 1, TRUE);
        case 1:
            return m_pAcq->SetParameter(SapParameterId::kTriggerSignal, 1, TRUE) &&
                   m_pAcq->SetParameter(SapParameterId::kTriggerEnable, 1, TRUE);
        case 2:
            return m_pAcq->SetParameter(SapParameterId::kTriggerEnable, 0, TRUE) &&
                   m_pAcq->SetParameter(SapParameterId::kTriggerSignal, 8, TRUE);
        default:
            return true;
    }
}

void CCameraControl_Sapera::SetTriggerMode(int mode, int)
{
    if (m_pAcq == nullptr || !*m_pAcq) {
        m_nTriggerMode = mode;
        return;
    }
    if (WriteTriggerMode(mode)) {
        m_nTriggerMode = mode;
        return;
    }
    // Refused, perhaps after a first parameter was taken: the camera goes back to the mode it
    // had. Those writes were taken before, so the refusal's reason stays the last error.
    WriteTriggerMode(m_nTriggerMode);
}

void CCameraControl_Sapera::SetTriggerSource(int source)
{
    if (m_pAcq == nullptr || !*m_pAcq) {
        m_nTriggerSource = source;
        return;
    }
    if (m_pAcq->SetParameter(SapParameterId::kTriggerSource, source, TRUE)) {
        m_nTriggerSource = source;
    }
}

int CCameraControl_Sapera::SetExposureTime(double time)
{
    if (m_nTriggerMode == 0) {
        return 0;
    }
    if (m_pAcq == nullptr || !*m_pAcq) {
        return 0;
    }
    // Only values whose integer part is a 32-bit int can be written (a NaN fails both tests).
    if (!(time > -2147483649.0 && time < 2147483648.0)) {
        return 0;
    }
    return m_pAcq->SetParameter(SapParameterId::kExposureTime, static_cast<int>(time), TRUE);
}

int CCameraControl_Sapera::GetExposureTime(double& time)
{
    if (m_nTriggerMode == 0) {
        return 0;
    }
    if (m_pAcq == nullptr || !*m_pAcq) {
        return 0;
    }
    std::int32_t value = 0;
    m_pAcq->GetParameter(SapParameterId::kExposureTime, &value);
    time = static_cast<double>(static_cast<std::uint32_t>(value));
    return 1;
}

int CCameraControl_Sapera::SetExposureAuto(int) { return 0; }

int CCameraControl_Sapera::SetFrameRate(double) { return 1; }

extern "C" CAMCTL_API CCameraControl* CameraControlNew(int index)
{
    return new (std::nothrow) CCameraControl_Sapera(index);
}
