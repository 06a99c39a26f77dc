// Records every frame a block stores into recording files: finding frames by their records, counting what was missed.
#include "BlockRecorder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>

namespace {

std::uint64_t NowNs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Whether acquisition a came after b (the count wraps).
bool Later(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

bool SameGeometry(const CCameraBlockGeometry& a, const CCameraBlockGeometry& b)
{
    return a.m_nWidth == b.m_nWidth && a.m_nHeight == b.m_nHeight && a.m_nBytesPerPixel == b.m_nBytesPerPixel &&
           std::strncmp(a.m_Format, b.m_Format, sizeof a.m_Format) == 0;
}

}  // namespace

CBlockRecorder::~CBlockRecorder()
{
    if (m_Thread.joinable()) {
        Stop("signal");
        m_Thread.join();
    }
}

std::string CBlockRecorder::PathOf(int file) const
{
    if (file <= 1) {
        return m_Settings.m_strPath;
    }
    const std::filesystem::path path(m_Settings.m_strPath);
    std::filesystem::path next = path;
    next.replace_filename(path.stem().string() + "-" + std::to_string(file) + path.extension().string());
    return next.string();
}

bool CBlockRecorder::Open(const CRecorderSettings& settings, std::string& error)
{
    m_Settings = settings;
    m_pReader.reset(new (std::nothrow) CCameraBlockReader);
    if (!m_pReader) {
        error = "out of memory";
        return false;
    }
    const int opened = m_pReader->Open(settings.m_strBlock.c_str());
    if (opened == 0) {
        error = "no block named " + settings.m_strBlock;
        return false;
    }
    if (opened < 0) {
        error = "cannot open " + settings.m_strBlock + ": " + m_pReader->GetReason();
        return false;
    }
    if (!m_pReader->HasCompanion()) {
        error = settings.m_strBlock +
                " has no companion: camrec needs the frames' records it holds (sequence, times, the "
                "frames dropped), which only a writer that makes one publishes";
        return false;
    }
    m_Geometry = m_pReader->GetGeometry();
    m_nStartTime = NowNs();
    // From the start: every frame stored after it. The newest frame's record tells where the
    // writer is; without one, the first frame of the companion's acquisition comes next.
    const CCameraBlockState state = m_pReader->LoadState();
    m_nAcquisition = state.m_nAcquisition;
    m_nNext = 1;
    const int number = m_pReader->LoadHeader().m_nFrameNumber;
    CCameraFrameRecord newest;
    for (int attempt = 0; attempt < 64 && number > 0; ++attempt) {
        const int result = m_pReader->LoadRecord(number - 1, &newest);
        if (result == CCameraBlockReader::kWhole) {
            m_nAcquisition = newest.m_nAcquisition;
            m_nNext = newest.m_nSequence + 1;
            m_nLastSlot = newest.m_nSlot;
            break;
        }
        if (result != CCameraBlockReader::kTorn) {
            break;
        }
    }
    m_nNewestSeen = m_nNext - 1;
    m_nDroppedBase = state.m_nAcquisition == m_nAcquisition ? state.m_nFramesDropped : 0;
    return BeginFile(error);
}

bool CBlockRecorder::BeginFile(std::string& error)
{
    ++m_nFile;
    const std::string path = PathOf(m_nFile);
    CRecordingHeader header;
    header.m_strBlock = m_Settings.m_strBlock;
    header.m_nWidth = m_Geometry.m_nWidth;
    header.m_nHeight = m_Geometry.m_nHeight;
    header.m_nBytesPerPixel = m_Geometry.m_nBytesPerPixel;
    header.m_nSlots = m_Geometry.m_nSlots;
    header.m_strFormat.assign(m_Geometry.m_Format, strnlen(m_Geometry.m_Format, sizeof m_Geometry.m_Format));
    header.m_nCameraIndex = m_pReader->LoadHeader().m_nCameraIndex;
    header.m_nStartTime = NowNs();
    header.m_bKeepLast = m_Settings.m_dKeepLast > 0.0;
    header.m_dKeepLastSeconds = m_Settings.m_dKeepLast;
    m_pFile.reset(new (std::nothrow) CTiffRecording);
    if (!m_pFile) {
        error = "out of memory";
        return false;
    }
    if (!m_pFile->Create(path, header, m_Settings.m_bReplace, m_Settings.m_bDirect, error)) {
        m_pFile.reset();
        return false;
    }
    if (header.m_bKeepLast) {
        m_pRing.reset(new (std::nothrow) CLoopRing);
        std::filesystem::path folder = std::filesystem::path(path).parent_path();
        if (!m_pRing || !m_pRing->Create(folder.empty() ? "." : folder.string(), m_pFile->FrameBytes(),
                                         m_Settings.m_dKeepLast, m_Settings.m_bDirect, error)) {
            if (!m_pRing) {
                error = "out of memory";
            }
            m_pRing.reset();
            std::error_code ignored;
            std::filesystem::remove(path, ignored);  // made a moment ago, empty
            m_pFile.reset();
            return false;
        }
    }
    m_strFiles += (m_strFiles.empty() ? "" : ", ") + path;
    return true;
}

bool CBlockRecorder::EndFile(const char* why)
{
    if (!m_pFile) {
        return true;
    }
    CRecordingEnd end;
    end.m_nMissed = m_nMissed;
    end.m_nDropped = m_nDroppedBefore + (m_nDroppedNow - m_nDroppedBase);
    end.m_nStopTime = NowNs();
    end.m_strStoppedBy = why;
    bool whole = true;
    if (m_pRing) {
        end.m_nDiscarded = m_pRing->Discarded();
        std::string error;
        whole = m_pRing->WriteInto(*m_pFile, error);
        if (!whole) {
            m_strError = error;
        }
        m_pRing.reset();
    }
    whole = m_pFile->Finish(end) && whole;
    if (!whole && m_strError.empty()) {
        m_strError = m_pFile->GetReason();
    }
    if (!whole && m_pFile->FailedErrno() == ENOSPC) {
        m_bDiskFull = true;
    }
    m_nBytesBefore += m_pFile->GetBytes();
    m_pFile.reset();
    return whole;
}

bool CBlockRecorder::Start(std::string& error)
{
    try {
        m_Thread = std::thread([this] { Run(); });
    } catch (const std::exception&) {
        error = "cannot start the recording thread";
        return false;
    }
    return true;
}

void CBlockRecorder::Stop(const char* why)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_bStop.load(std::memory_order_relaxed)) {
            m_pszStopWhy = why;
        }
    }
    m_bStop.store(true, std::memory_order_release);
}

bool CBlockRecorder::Join(std::string& error, bool& diskFull)
{
    if (m_Thread.joinable()) {
        m_Thread.join();
    }
    error = m_strError;
    diskFull = m_bDiskFull;
    return m_strError.empty();
}

CRecorderStatus CBlockRecorder::GetStatus() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Status;
}

std::string CBlockRecorder::GetFiles() const { return m_strFiles; }

void CBlockRecorder::Publish()
{
    CRecorderStatus status;
    status.m_nFrames = m_nRecorded;
    status.m_nMissed = m_nMissed;
    status.m_nDropped = m_nDroppedBefore + (m_nDroppedNow - m_nDroppedBase);
    status.m_nBytes = m_nBytesBefore + (m_pFile ? m_pFile->GetBytes() : 0);
    status.m_nFiles = m_nFile;
    status.m_strFile = PathOf(m_nFile);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Status = status;
}

bool CBlockRecorder::Failure(const std::string& reason)
{
    if (m_strError.empty()) {
        m_strError = reason;
    }
    return false;
}

// A fresh look at the block's geometry (a new reader takes it from the companion as it is now):
// changed tells whether it differs from the file's. The new reader replaces the old one.
bool CBlockRecorder::Reopen(bool& changed)
{
    std::unique_ptr<CCameraBlockReader> reader(new (std::nothrow) CCameraBlockReader);
    if (!reader || reader->Open(m_Settings.m_strBlock.c_str()) != 1 || !reader->HasCompanion()) {
        changed = false;
        return false;  // the old reader still holds the block: go on with it
    }
    changed = !SameGeometry(reader->GetGeometry(), m_Geometry);
    m_pReader = std::move(reader);
    return true;
}

// Copies frame m_nNext of m_nAcquisition from slot into the file.
CBlockRecorder::Step CBlockRecorder::Record(int slot)
{
    unsigned char* destination = m_pRing ? m_pRing->Destination() : m_pFile->FrameDestination();
    if (destination == nullptr) {
        Failure(m_pFile->GetReason());
        return Step::kFailed;
    }
    CCameraFrameRecord record;
    const auto copyStart = std::chrono::steady_clock::now();
    const int result = m_pReader->ReadFrame(slot, destination, m_pFile->FrameBytes(), &record);
    const double copySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - copyStart).count();
    m_dCopySeconds = m_dCopySeconds == 0.0 ? copySeconds : 0.9 * m_dCopySeconds + 0.1 * copySeconds;
    if (result == CCameraBlockReader::kChanged) {
        // The writer took the block with another geometry: its frames go into the next file.
        bool changed = false;
        Reopen(changed);
        return changed ? Step::kChanged : Step::kProgress;
    }
    if (result != CCameraBlockReader::kWhole || record.m_nAcquisition != m_nAcquisition ||
        record.m_nSequence != m_nNext) {
        ++m_nMissed;  // overwritten before or while it was copied
        ++m_nNext;
        return Step::kProgress;
    }
    const CCameraBlockState state = m_pReader->LoadState();
    if (state.m_nAcquisition == m_nAcquisition) {
        m_nDroppedNow = std::max(m_nDroppedNow, state.m_nFramesDropped);
    }
    CPageRecord page;
    page.m_nSequence = record.m_nSequence;
    page.m_nAcquisition = record.m_nAcquisition;
    page.m_nReceiveTime = record.m_nReceiveTime;
    page.m_nCameraTimestamp = record.m_nCameraTimestamp;
    page.m_nCameraFrameId = record.m_nCameraFrameId;
    page.m_nTrigger = record.m_nTrigger;
    page.m_nMissed = m_nMissed;
    page.m_nDropped = m_nDroppedBefore + (m_nDroppedNow - m_nDroppedBase);
    const bool written = m_pRing ? m_pRing->Put(page) : m_pFile->WritePage(page);
    if (!written) {
        Failure(m_pFile->GetReason());
        return Step::kFailed;
    }
    m_nLastSlot = slot;
    ++m_nNext;
    ++m_nRecorded;
    return Step::kProgress;
}

// Whether frame m_nNext (its record) will be overwritten before a copy of it ends: then the
// recorder has fallen behind a camera that outruns it, and goes on with the oldest frame it can
// still copy whole (the frames between are missed: the ring overwrites them before their turn).
// Chasing the oldest frame instead would make one torn copy after another.
bool CBlockRecorder::SkipAhead(const CCameraFrameRecord& next, int slots)
{
    const int number = m_pReader->LoadHeader().m_nFrameNumber;
    CCameraFrameRecord newest;
    if (number <= 0 || m_pReader->LoadRecord(number - 1, &newest) != CCameraBlockReader::kWhole ||
        newest.m_nAcquisition != m_nAcquisition || newest.m_nSequence <= next.m_nSequence ||
        newest.m_nReceiveTime <= next.m_nReceiveTime) {
        return false;
    }
    const std::uint64_t lag = newest.m_nSequence - next.m_nSequence;
    const double period =
        static_cast<double>(newest.m_nReceiveTime - next.m_nReceiveTime) / static_cast<double>(lag) * 1e-9;
    // Periods left before the writer comes back to the frame's slot, and those a copy takes.
    const double left = static_cast<double>(slots) - 1.0 - static_cast<double>(lag);
    const double needed = 1.5 * m_dCopySeconds / period + 1.0;
    if (left >= needed) {
        return false;
    }
    const double safeLag = std::max(0.0, static_cast<double>(slots) - 1.0 - needed);
    const std::uint64_t target = newest.m_nSequence - std::min(static_cast<std::uint64_t>(safeLag), lag);
    if (target <= m_nNext) {
        return false;
    }
    m_nMissed += target - m_nNext;
    m_nNext = target;
    m_nNewestSeen = std::max(m_nNewestSeen, newest.m_nSequence);
    return true;
}

CBlockRecorder::Step CBlockRecorder::Next()
{
    const int slots = m_pReader->GetGeometry().m_nSlots;
    CCameraFrameRecord record;
    // Where the writer goes next, most of the time.
    if (m_nLastSlot >= 0 && slots > 0) {
        const int expected = (m_nLastSlot + 1) % slots;
        if (m_pReader->LoadRecord(expected, &record) == CCameraBlockReader::kWhole &&
            record.m_nAcquisition == m_nAcquisition && record.m_nSequence == m_nNext) {
            if (SkipAhead(record, slots)) {
                return Step::kProgress;
            }
            return Record(expected);
        }
    }
    // Otherwise every record: the frame, a later one of the acquisition (those between were
    // overwritten), or frames of a later acquisition.
    const std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t laterSequence = none;
    bool laterAcquisition = false;
    std::uint32_t nextAcquisition = 0;
    for (int slot = 0; slot < slots; ++slot) {
        if (m_pReader->LoadRecord(slot, &record) != CCameraBlockReader::kWhole) {
            continue;
        }
        if (record.m_nAcquisition == m_nAcquisition) {
            m_nNewestSeen = std::max(m_nNewestSeen, record.m_nSequence);
            if (record.m_nSequence == m_nNext) {
                if (SkipAhead(record, slots)) {
                    return Step::kProgress;
                }
                return Record(slot);
            }
            if (record.m_nSequence > m_nNext) {
                laterSequence = std::min(laterSequence, record.m_nSequence);
            }
        } else if (Later(record.m_nAcquisition, m_nAcquisition)) {
            if (!laterAcquisition || Later(nextAcquisition, record.m_nAcquisition)) {
                nextAcquisition = record.m_nAcquisition;
            }
            laterAcquisition = true;
        }
    }
    if (laterSequence != none) {
        m_nMissed += laterSequence - m_nNext;
        m_nNext = laterSequence;
        return Step::kProgress;
    }
    if (!laterAcquisition) {
        return Step::kIdle;
    }
    // The acquisition ended and a later one stores frames: what it stored that was not copied is
    // missed, and the later one is recorded from its first frame.
    if (m_nNewestSeen >= m_nNext) {
        m_nMissed += m_nNewestSeen - m_nNext + 1;
    }
    m_nDroppedBefore += m_nDroppedNow - m_nDroppedBase;
    m_nDroppedBase = 0;
    m_nDroppedNow = 0;
    m_nAcquisition = nextAcquisition;
    m_nNext = 1;
    m_nNewestSeen = 0;
    m_nLastSlot = -1;
    bool changed = false;
    Reopen(changed);
    return changed ? Step::kChanged : Step::kProgress;
}

void CBlockRecorder::Run()
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point published = Clock::now();
    const char* why = "signal";
    for (;;) {
        if (m_bStop.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(m_Mutex);
            why = m_pszStopWhy;
            break;
        }
        if (m_Settings.m_nFrames > 0 && m_nRecorded >= m_Settings.m_nFrames) {
            why = "frames";
            break;
        }
        Step step = Next();
        if (step == Step::kFailed) {
            break;
        }
        if (step == Step::kIdle) {
            m_pReader->WaitForFrame(100);
        }
        if (step == Step::kChanged) {
            // Another geometry: this file ends, the next one begins with the writer's new frames.
            m_Geometry = m_pReader->GetGeometry();
            if (!EndFile("geometry")) {
                break;
            }
            std::string error;
            if (!BeginFile(error)) {
                Failure(error);
                break;
            }
            Publish();
        }
        const Clock::time_point now = Clock::now();
        if (now - published >= std::chrono::milliseconds(100)) {
            Publish();
            published = now;
        }
    }
    if (m_pFile) {
        if (!m_strError.empty() && m_pFile->Failed()) {
            why = "error";
        }
        EndFile(m_strError.empty() ? why : ("error: " + m_strError).c_str());
    }
    Publish();
    m_bDone.store(true, std::memory_order_release);
}
