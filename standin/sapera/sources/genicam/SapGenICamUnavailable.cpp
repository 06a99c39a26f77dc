// The GenICam source in a build without Aravis: refuses, saying so.
#include "SapSourceFactory.h"

namespace {

const char kNeeds[] = "Aravis 0.8 (GenICam cameras, Linux only)";

}  // namespace

std::unique_ptr<SapFrameSource> SapOpenGenICamSource(const std::vector<SapConfigEntry>& entries, const SapLocation&,
                                                     std::string& error)
{
    return SapRefuseUnavailableSource(entries, kNeeds, error);
}

const char* SapGenICamMissing() { return kNeeds; }

std::string SapListGenICamCameras()
{
    return std::string("GenICam cameras: none listed, this build of the frame grabber does not have ") + kNeeds + "\n";
}
