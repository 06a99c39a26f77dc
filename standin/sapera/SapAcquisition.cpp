// The acquisition object: opens the camera that its configuration file names and passes its parameters on.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "SapAcquisitionImpl.h"
#include "SapParameterIds.h"
#include "SapRecords.h"

namespace {

// The library's identifiers of the acquisition parameters, by slot of SapFrameSource::Parameter.
constexpr int kParameterIds[SapFrameSource::kParameterCount] = {
    SapParameterId::kTriggerSignal, SapParameterId::kTriggerEnable, SapParameterId::kTriggerSource,
    SapParameterId::kExposureTime};

// The cameras of the created acquisitions of the process, for the software trigger. A camera
// leaves the list before it is closed, under the mutex, so that a trigger never reaches a closed
// one.
std::mutex g_CamerasMutex;
std::vector<SapFrameSource*> g_Cameras;
// The process's software triggers so far: each firing reaches every camera with the same number,
// which the frames it makes carry, so that the frames of one firing can be told in every camera.
std::uint64_t g_nTriggers = 0;

// Answers false when the list cannot grow. push_back then leaves the list as it was, so the caller
// has nothing to take back and only has to drop its camera.
bool AddCamera(SapFrameSource* camera)
{
    std::lock_guard<std::mutex> lock(g_CamerasMutex);
    try {
        g_Cameras.push_back(camera);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Waits for the mutex, which SapFireSoftwareTriggers holds through its whole loop. Once this
// returns, no trigger is still inside the camera and it may be closed. A camera that is not in the
// list changes nothing.
void RemoveCamera(SapFrameSource* camera)
{
    std::lock_guard<std::mutex> lock(g_CamerasMutex);
    g_Cameras.erase(std::remove(g_Cameras.begin(), g_Cameras.end(), camera), g_Cameras.end());
}

}  // namespace

int SapFrameSource::ParameterSlot(int parameterId)
{
    for (int slot = 0; slot < kParameterCount; ++slot) {
        if (kParameterIds[slot] == parameterId) {
            return slot;
        }
    }
    return -1;
}

int SapFireSoftwareTriggers()
{
    std::lock_guard<std::mutex> lock(g_CamerasMutex);
    int fired = 0;
    const std::uint64_t trigger = ++g_nTriggers;
    try {
        std::string reason;
        for (SapFrameSource* camera : g_Cameras) {
            std::string error;
            if (camera->FireSoftwareTrigger(trigger, error)) {
                ++fired;
            } else if (reason.empty()) {
                reason.swap(error);
            }
        }
        if (fired == 0) {
            SapRecords::Error("SapSimulator::FireSoftwareTrigger: %s",
                              g_Cameras.empty() ? "no acquisition is created" : reason.c_str());
        }
    } catch (const std::bad_alloc&) {
        SapRecords::Error("SapSimulator::FireSoftwareTrigger: out of memory");
    }
    return fired;
}

bool SapUseCameras(const std::function<bool(SapFrameSource& camera, std::string& error)>& use, std::string& error)
{
    std::lock_guard<std::mutex> lock(g_CamerasMutex);
    if (g_Cameras.empty()) {
        error = "no acquisition is created";
        return false;
    }
    std::string first;
    for (SapFrameSource* camera : g_Cameras) {
        std::string reason;
        if (use(*camera, reason)) {
            return true;
        }
        if (first.empty()) {
            first.swap(reason);
        }
    }
    error.swap(first);
    return false;
}

// A constructor has no result to return, so both memory failures are left for Create to report: a
// null m_pImpl, or m_bPathCopied still false. A null configFile is no failure here; it leaves the
// path empty and the flag set.
SapAcquisition::SapAcquisition(SapLocation location, const char* configFile, int, SapAcqCallback, void*)
    : m_bCreated(false), m_pImpl(new (std::nothrow) Impl)
{
    SapRecords::Record("SapAcquisition::SapAcquisition %d %d %s", location.GetServerIndex(),
                       location.GetResourceIndex(), configFile != nullptr ? configFile : "");
    if (m_pImpl == nullptr) {
        return;
    }
    m_pImpl->m_Location = location;
    try {
        if (configFile != nullptr) {
            m_pImpl->m_strConfigFile = configFile;
        }
        m_pImpl->m_bPathCopied = true;
    } catch (const std::bad_alloc&) {
        // Create reports it.
    }
}

SapAcquisition::~SapAcquisition()
{
    SapRecords::Record("SapAcquisition::~SapAcquisition");
    // The created flag implies that m_pImpl and its camera exist, so neither needs a test here.
    // The camera leaves the trigger list before the delete closes it along with Impl.
    if (m_bCreated) {
        RemoveCamera(m_pImpl->m_pSource.get());
    }
    delete m_pImpl;
}

// Builds everything in the local source first and sets the members last, so a refused call leaves
// the object unchanged and Create can be tried again.
BOOL SapAcquisition::Create()
{
    SapRecords::Record("SapAcquisition::Create");
    if (m_bCreated) {
        SapRecords::Error("SapAcquisition::Create: already created");
        return FALSE;
    }
    if (m_pImpl == nullptr || !m_pImpl->m_bPathCopied) {
        SapRecords::Error("SapAcquisition::Create: out of memory");
        return FALSE;
    }
    std::string error;
    std::unique_ptr<SapFrameSource> source =
        SapFrameSource::Open(m_pImpl->m_strConfigFile.c_str(), m_pImpl->m_Location, error);
    if (!source) {
        SapRecords::Error("%s", error.empty() ? "out of memory while opening the camera" : error.c_str());
        return FALSE;
    }
    // Listing the camera is the last step that can fail. On failure the local source closes the
    // camera when it goes out of scope.
    if (!AddCamera(source.get())) {
        SapRecords::Error("SapAcquisition::Create: out of memory");
        return FALSE;
    }
    // The move hands over ownership but keeps the camera's address, so the pointer already in
    // g_Cameras stays valid.
    m_pImpl->m_pSource = std::move(source);
    m_bCreated = true;
    return TRUE;
}

BOOL SapAcquisition::Destroy()
{
    SapRecords::Record("SapAcquisition::Destroy");
    if (!m_bCreated) {
        SapRecords::Error("SapAcquisition::Destroy: not created");
        return FALSE;
    }
    // This must come before the reset, or a trigger on another thread could reach a camera that is
    // being closed. Location and path stay in Impl, so a later Create opens the same configuration
    // again.
    RemoveCamera(m_pImpl->m_pSource.get());
    m_pImpl->m_pSource.reset();
    m_bCreated = false;
    return TRUE;
}

BOOL SapAcquisition::SetParameter(int parameterId, int value, BOOL updateNow)
{
    SapRecords::Record("SapAcquisition::SetParameter 0x%08X %d %d", static_cast<unsigned>(parameterId), value,
                       updateNow);
    if (!m_bCreated) {
        SapRecords::Error("SapAcquisition::SetParameter: not created");
        return FALSE;
    }
    // The public identifier is turned into the frame source's own slot number; a negative slot
    // means that the identifier is unknown. The cast to Parameter below relies on this check.
    const int slot = SapFrameSource::ParameterSlot(parameterId);
    if (slot < 0) {
        SapRecords::Error("SapAcquisition::SetParameter: unknown parameter 0x%08X", static_cast<unsigned>(parameterId));
        return FALSE;
    }
    std::string error;
    if (!m_pImpl->m_pSource->SetParameter(static_cast<SapFrameSource::Parameter>(slot), value, error)) {
        SapRecords::Error("SapAcquisition::SetParameter 0x%08X: %s", static_cast<unsigned>(parameterId), error.c_str());
        return FALSE;
    }
    return TRUE;
}

BOOL SapAcquisition::GetParameter(int parameterId, void* value) const
{
    SapRecords::Record("SapAcquisition::GetParameter 0x%08X", static_cast<unsigned>(parameterId));
    if (!m_bCreated) {
        SapRecords::Error("SapAcquisition::GetParameter: not created");
        return FALSE;
    }
    const int slot = SapFrameSource::ParameterSlot(parameterId);
    if (slot < 0) {
        SapRecords::Error("SapAcquisition::GetParameter: unknown parameter 0x%08X", static_cast<unsigned>(parameterId));
        return FALSE;
    }
    if (value == nullptr) {
        SapRecords::Error("SapAcquisition::GetParameter: no place for the value");
        return FALSE;
    }
    // The value is read into a local first, so the caller's memory is written only after the
    // camera has answered.
    std::int32_t read = 0;
    std::string error;
    if (!m_pImpl->m_pSource->GetParameter(static_cast<SapFrameSource::Parameter>(slot), read, error)) {
        SapRecords::Error("SapAcquisition::GetParameter 0x%08X: %s", static_cast<unsigned>(parameterId), error.c_str());
        return FALSE;
    }
    // Exactly four bytes are written. The caller passes a void pointer, and memcpy makes no demand
    // on its type or alignment.
    std::memcpy(value, &read, sizeof(read));
    return TRUE;
}
