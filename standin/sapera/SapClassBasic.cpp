// The small classes of the frame-grabber library: locations, callback information, and the
// simulator's own controls.
#include "SapClassBasic.h"

#include <functional>
#include <new>
#include <utility>

#include "SapAcquisitionImpl.h"
#include "SapCameraFile.h"
#include "SapConfigFile.h"
#include "SapGenICamConfig.h"
#include "SapRecords.h"
#include "SapSourceFactory.h"

// Forwards the simulator's static calls to the records, the camera file reader and the open
// cameras; locations and callback information just return what they were built with.
// DescribeFeatures, ReadFeature and SaveFeatures share UseFeatures, which runs their lambda on a
// camera and turns a failure into FALSE plus a last error. SetFeatures instead hands its settings
// to SapGenICamConfig, and ReadCameraGeometry gives its reason back through its own argument.
SapLocation::SapLocation(int serverIndex, int resourceIndex) noexcept
    : m_nServerIndex(serverIndex), m_nResourceIndex(resourceIndex)
{
}

int SapLocation::GetServerIndex() const noexcept { return m_nServerIndex; }

int SapLocation::GetResourceIndex() const noexcept { return m_nResourceIndex; }

SapXferCallbackInfo::SapXferCallbackInfo(void* context, BOOL trash) noexcept : m_pContext(context), m_bTrash(trash) {}

void* SapXferCallbackInfo::GetContext() const noexcept { return m_pContext; }

BOOL SapXferCallbackInfo::IsTrash() const noexcept { return m_bTrash; }

std::string SapSimulator::GetLastError() { return SapRecords::LastError(); }

int SapSimulator::FireSoftwareTrigger() { return SapFireSoftwareTriggers(); }

namespace {

// Runs a feature operation on the first created camera that has features: TRUE, or FALSE with
// the reason kept as the last error, named after the call.
BOOL UseFeatures(const char* call, const std::function<bool(SapFrameSource&, std::string&)>& use)
{
    // The strings built in here and in the lambdas can exhaust memory; catching that keeps the
    // exception from reaching the host, which sees FALSE.
    try {
        std::string error;
        if (SapUseCameras(use, error)) {
            return TRUE;
        }
        // The call name forms the prefix: a failed ReadFeature is kept as
        // "SapSimulator::ReadFeature: " followed by the reason.
        SapRecords::Error("SapSimulator::%s: %s", call, error.c_str());
    } catch (const std::bad_alloc&) {
        SapRecords::Error("SapSimulator::%s: out of memory", call);
    }
    return FALSE;
}

}  // namespace

BOOL SapSimulator::SetFeatures(const std::vector<std::string>& settings)
{
    std::string error;
    if (!SapGenICamConfig::SetRunFeatures(settings, error)) {
        // An empty error stands for exhausted memory, so that reason is put in its place.
        SapRecords::Error("SapSimulator::SetFeatures: %s", error.empty() ? "out of memory" : error.c_str());
        return FALSE;
    }
    return TRUE;
}

BOOL SapSimulator::DescribeFeatures(const char* pattern, std::string* text)
{
    return UseFeatures("DescribeFeatures", [&](SapFrameSource& camera, std::string& error) {
        std::string described;
        // A std::string must not be built from null, so a null pattern becomes the empty one,
        // which selects every feature.
        if (!camera.DescribeFeatures(pattern != nullptr ? pattern : "", described, error)) {
            return false;
        }
        // The caller's string is written only after success, so a failure leaves its old content;
        // with null the query still runs and the text is dropped.
        if (text != nullptr) {
            *text = std::move(described);
        }
        return true;
    });
}

BOOL SapSimulator::ReadFeature(const char* name, std::string* value)
{
    return UseFeatures("ReadFeature", [&](SapFrameSource& camera, std::string& error) {
        std::string read;
        if (!camera.ReadFeature(name != nullptr ? name : "", read, error)) {
            return false;
        }
        if (value != nullptr) {
            *value = std::move(read);
        }
        return true;
    });
}

BOOL SapSimulator::SaveFeatures(std::string* file)
{
    return UseFeatures("SaveFeatures", [&](SapFrameSource& camera, std::string& error) {
        std::string saved;
        // Filled locally first, so that a failure part-way leaves no partial camera file in *file.
        if (!camera.SaveFeatures(saved, error)) {
            return false;
        }
        if (file != nullptr) {
            *file = std::move(saved);
        }
        return true;
    });
}

BOOL SapSimulator::ListCameras(std::string* text)
{
    try {
        // The GenICam text comes first in the result, although C++ does not fix which of the two
        // calls runs first.
        std::string listed = SapListGenICamCameras() + SapListGStreamerCameras();
        if (text != nullptr) {
            *text = std::move(listed);
        }
        return TRUE;
    } catch (const std::bad_alloc&) {
        SapRecords::Error("SapSimulator::ListCameras: out of memory");
        return FALSE;
    }
}

void SapSimulator::EnableJournal(bool enable) { SapRecords::SetJournaling(enable); }

std::vector<std::string> SapSimulator::GetJournal() { return SapRecords::Journal(); }

void SapSimulator::ClearJournal() { SapRecords::ClearJournal(); }

BOOL SapSimulator::ReadCameraGeometry(const char* path, int* width, int* height, int* bytesPerPixel, std::string* error)
{
    return SapReadCameraGeometry(path, width, height, bytesPerPixel, error) ? TRUE : FALSE;
}
