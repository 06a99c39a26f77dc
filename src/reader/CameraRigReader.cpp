// The rig reader: the frames of several blocks matched into sets by trigger, frame id or receive time.
#include "CameraRigReader.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <new>

struct CCameraRigReader::CCamera {
    CCameraBlockReader m_Reader;
    unsigned char* m_pBuffer = nullptr;  // one frame of the block's geometry
    std::size_t m_nBufferBytes = 0;
    // The last frame taken (matched or skipped): the acquisition and the sequence within it.
    std::uint32_t m_nAcquisition = 0;
    std::uint64_t m_nSequence = 0;
    bool m_bHead = false;  // m_Head is the next frame after the cursor, not yet taken
    CCameraFrameRecord m_Head;
    CCameraFrameRecord m_SetRecord;  // of the frame in m_pBuffer, for the last set

    ~CCamera() { delete[] m_pBuffer; }

    // A buffer for a frame of the block's current geometry: false when memory ran out.
    bool FitBuffer()
    {
        const std::size_t bytes = static_cast<std::size_t>(std::max(m_Reader.GetGeometry().m_nFrameBytes, 0));
        if (bytes == m_nBufferBytes && m_pBuffer != nullptr) {
            return true;
        }
        delete[] m_pBuffer;
        m_pBuffer = new (std::nothrow) unsigned char[bytes > 0 ? bytes : 1];
        m_nBufferBytes = m_pBuffer != nullptr ? bytes : 0;
        return m_pBuffer != nullptr;
    }
    // Takes the geometry of the block's current acquisition (a writer of another geometry may have
    // taken the block) and fits the buffer to it.
    bool FollowGeometry()
    {
        unsigned char probe = 0;
        m_Reader.ReadFrame(0, &probe, 0, nullptr);  // takes the geometry anew; the copy is refused
        return FitBuffer();
    }
};

CCameraRigReader::CCameraRigReader()
    : m_pCameras(nullptr),
      m_nCameras(0),
      m_eMatching(kAuto),
      m_nPeriodNs(0),
      m_eSetMatching(kAuto),
      m_nSetKey(0),
      m_nSpreadNs(0),
      m_nComplete(0),
      m_nIncomplete(0),
      m_nLastIncompleteKey(0),
      m_nLastIncompleteCamera(-1),
      m_szReason()
{
}

CCameraRigReader::~CCameraRigReader() { Close(); }

void CCameraRigReader::SetReason(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(m_szReason, sizeof m_szReason, format, args);
    va_end(args);
}

void CCameraRigReader::Close()
{
    delete[] m_pCameras;
    m_pCameras = nullptr;
    m_nCameras = 0;
}

int CCameraRigReader::Open(const char* const* names, int count)
{
    Close();
    m_nComplete = 0;
    m_nIncomplete = 0;
    m_nLastIncompleteKey = 0;
    m_nLastIncompleteCamera = -1;
    m_szReason[0] = '\0';
    if (names == nullptr || count < 1 || count > kMostCameras) {
        SetReason("a rig has 1 to %d cameras, not %d", kMostCameras, count);
        return -1;
    }
    CCamera* cameras = new (std::nothrow) CCamera[static_cast<std::size_t>(count)];
    if (cameras == nullptr) {
        SetReason("out of memory");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        CCamera& camera = cameras[i];
        const char* name = names[i] != nullptr ? names[i] : "";
        const int opened = camera.m_Reader.Open(name);
        if (opened != 1 || !camera.m_Reader.HasCompanion()) {
            if (opened == 1) {
                SetReason("block %s has no companion, whose records a rig's frames are matched by", name);
            } else if (opened == 0) {
                SetReason("no block %s", name);
            } else {
                SetReason("block %s: %s", name, camera.m_Reader.GetReason());
            }
            delete[] cameras;
            return opened == 0 ? 0 : -1;
        }
        if (!camera.FollowGeometry()) {
            SetReason("out of memory for a frame of block %s", name);
            delete[] cameras;
            return -1;
        }
        const CCameraBlockState state = camera.m_Reader.LoadState();
        camera.m_nAcquisition = state.m_nAcquisition;
        camera.m_nSequence = state.m_nFramesStored;
    }
    m_pCameras = cameras;
    m_nCameras = count;
    return 1;
}

bool CCameraRigReader::NextRecord(CCamera& camera, CCameraFrameRecord& next)
{
    const std::uint32_t acquisition = camera.m_Reader.LoadState().m_nAcquisition;
    if (acquisition != camera.m_nAcquisition) {
        // A new acquisition (or a new writer): its frames count from 1, in a geometry to follow.
        camera.m_nAcquisition = acquisition;
        camera.m_nSequence = 0;
        camera.FollowGeometry();
    }
    bool found = false;
    const int slots = camera.m_Reader.GetGeometry().m_nSlots;
    for (int slot = 0; slot < slots; ++slot) {
        CCameraFrameRecord record;
        // A slot being written holds the newest frame, which the next look finds.
        if (camera.m_Reader.LoadRecord(slot, &record) != CCameraBlockReader::kWhole) {
            continue;
        }
        if (record.m_nAcquisition == acquisition && record.m_nSequence > camera.m_nSequence &&
            (!found || record.m_nSequence < next.m_nSequence)) {
            next = record;
            found = true;
        }
    }
    return found;
}

bool CCameraRigReader::CopyFrame(CCamera& camera, const CCameraFrameRecord& wanted)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        CCameraFrameRecord record;
        const int read = camera.m_Reader.ReadFrame(wanted.m_nSlot, camera.m_pBuffer, camera.m_nBufferBytes, &record);
        if (read == CCameraBlockReader::kWhole) {
            if (record.m_nSequence != wanted.m_nSequence || record.m_nAcquisition != wanted.m_nAcquisition) {
                return false;  // overwritten by a later frame before it was read
            }
            camera.m_SetRecord = record;
            return true;
        }
        if (read == CCameraBlockReader::kChanged) {
            camera.FitBuffer();
            return false;  // a writer of another geometry: the frame wanted is gone
        }
        if (read != CCameraBlockReader::kTorn) {
            return false;
        }
    }
    return false;
}

std::uint64_t CCameraRigReader::Key(const CCameraFrameRecord& record, Matching matching) const
{
    switch (matching) {
        case kByTrigger:
            return record.m_nTrigger;
        case kByFrameId:
            return record.m_nCameraFrameId;
        default:
            return record.m_nReceiveTime;
    }
}

int CCameraRigReader::ReadNextSet(unsigned int timeoutMs)
{
    if (m_nCameras == 0) {
        SetReason("the reader is closed");
        return kError;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Every camera's next frame; a camera without one is waited for.
        CCamera* missing = nullptr;
        for (int i = 0; i < m_nCameras && missing == nullptr; ++i) {
            CCamera& camera = m_pCameras[i];
            if (!camera.m_bHead) {
                camera.m_bHead = NextRecord(camera, camera.m_Head);
            }
            if (!camera.m_bHead) {
                missing = &camera;
            }
        }
        if (missing != nullptr) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                return kTimeout;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            missing->m_Reader.WaitForFrame(static_cast<unsigned int>(left));
            continue;
        }

        Matching matching = m_eMatching;
        if (matching == kAuto) {
            bool triggered = true;
            for (int i = 0; i < m_nCameras; ++i) {
                triggered = triggered && m_pCameras[i].m_Head.m_nTrigger != 0;
            }
            matching = triggered ? kByTrigger : (m_nPeriodNs > 0 ? kByTime : kByFrameId);
        }
        // The earliest key among the cameras' next frames names the set; the cameras whose next
        // frame has another key have no frame of it (their frames come in order).
        std::uint64_t first = Key(m_pCameras[0].m_Head, matching);
        for (int i = 1; i < m_nCameras; ++i) {
            first = std::min(first, Key(m_pCameras[i].m_Head, matching));
        }
        const std::uint64_t tolerance = matching == kByTime ? m_nPeriodNs / 2 : 0;
        int lacking = -1;
        for (int i = 0; i < m_nCameras; ++i) {
            const bool member = Key(m_pCameras[i].m_Head, matching) - first <= tolerance;
            if (member) {
                if (lacking < 0 && !CopyFrame(m_pCameras[i], m_pCameras[i].m_Head)) {
                    lacking = i;  // lost before it could be read: the set is incomplete all the same
                }
                m_pCameras[i].m_nSequence = m_pCameras[i].m_Head.m_nSequence;
                m_pCameras[i].m_bHead = false;
            } else if (lacking < 0) {
                lacking = i;
            }
        }
        if (lacking >= 0) {
            // Frames of the set taken from some cameras are dropped with it: none joins another set.
            if (m_nComplete > 0) {
                ++m_nIncomplete;
                m_nLastIncompleteKey = first;
                m_nLastIncompleteCamera = lacking;
            }
            continue;
        }
        std::uint64_t earliest = m_pCameras[0].m_SetRecord.m_nReceiveTime;
        std::uint64_t latest = earliest;
        for (int i = 1; i < m_nCameras; ++i) {
            earliest = std::min(earliest, m_pCameras[i].m_SetRecord.m_nReceiveTime);
            latest = std::max(latest, m_pCameras[i].m_SetRecord.m_nReceiveTime);
        }
        m_eSetMatching = matching;
        m_nSetKey = first;
        m_nSpreadNs = latest - earliest;
        ++m_nComplete;
        return kSet;
    }
}

const unsigned char* CCameraRigReader::GetFrame(int camera) const
{
    return camera >= 0 && camera < m_nCameras ? m_pCameras[camera].m_pBuffer : nullptr;
}

const CCameraFrameRecord& CCameraRigReader::GetRecord(int camera) const
{
    static const CCameraFrameRecord kNone;
    return camera >= 0 && camera < m_nCameras ? m_pCameras[camera].m_SetRecord : kNone;
}

const CCameraBlockGeometry& CCameraRigReader::GetGeometry(int camera) const
{
    static const CCameraBlockGeometry kNone;
    return camera >= 0 && camera < m_nCameras ? m_pCameras[camera].m_Reader.GetGeometry() : kNone;
}

const CCameraBlockReader* CCameraRigReader::GetBlock(int camera) const
{
    return camera >= 0 && camera < m_nCameras ? &m_pCameras[camera].m_Reader : nullptr;
}
