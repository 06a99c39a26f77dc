// The GStreamer source in a build without GStreamer: refuses, saying so.
#include "SapSourceFactory.h"

std::unique_ptr<SapFrameSource> SapOpenGStreamerSource(const std::vector<SapConfigEntry>& entries, const SapLocation&,
                                                       std::string& error)
{
    return SapRefuseUnavailableSource(entries, "GStreamer 1.x (Linux only)", error);
}

std::string SapListGStreamerCameras()
{
    return "GStreamer video devices: none listed, this build of the frame grabber does not have GStreamer 1.x (Linux "
           "only)\n";
}
