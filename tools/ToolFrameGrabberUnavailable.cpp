// The tools without the frame-grabber stand-in's own operations: each one refuses, saying so.
#include <mutex>

#include "ToolFrameGrabber.h"

namespace camctl_tools {

namespace {

// Stands in for the frame grabber's operations with versions that refuse and leave a reason
// behind. Each refusal goes through Refuse, which stores a message naming the feature;
// FrameGrabberLastError hands it out later. One reason is kept for the whole process, so a later
// refusal on any thread replaces it.
std::mutex g_ReasonMutex;
std::string g_strReason;  // the last refusal, under g_ReasonMutex

std::string NeedsStandIn(const char* feature)
{
    return std::string(feature) +
           " needs the frame-grabber stand-in's own operations, which this build of the tools leaves out "
           "(CAMCTL_STANDIN_EXTRAS=OFF)";
}

bool Refuse(const char* feature)
{
    // Built before the lock is taken, so the mutex is held only for the assignment.
    const std::string reason = NeedsStandIn(feature);
    std::lock_guard<std::mutex> lock(g_ReasonMutex);
    g_strReason = reason;
    return false;
}

}  // namespace

std::string FrameGrabberLastError()
{
    std::lock_guard<std::mutex> lock(g_ReasonMutex);
    // The returned copy is made while the lock is still held.
    return g_strReason;
}

int FireSoftwareTrigger()
{
    Refuse("the software trigger");
    return 0;
}

bool ListCameras(std::string&) { return Refuse("the list of cameras"); }

bool SetCameraFeatures(const std::vector<std::string>& settings)
{
    // An empty list succeeds without touching the last reason; camgrab makes this call even
    // without --set and would otherwise stop before connecting.
    return settings.empty() || Refuse("setting features by name");
}

bool DescribeCameraFeatures(const std::string&, std::string&) { return Refuse("the list of features"); }

bool SaveCameraFeatures(std::string&) { return Refuse("saving the features"); }

}  // namespace camctl_tools
