// The tools' uses of the frame-grabber stand-in's own operations, the one file that calls them.
#include "ToolFrameGrabber.h"

#include "SapClassBasic.h"

namespace camctl_tools {

std::string FrameGrabberLastError() { return SapSimulator::GetLastError(); }

int FireSoftwareTrigger() { return SapSimulator::FireSoftwareTrigger(); }

bool ListCameras(std::string& text) { return SapSimulator::ListCameras(&text) != FALSE; }

bool SetCameraFeatures(const std::vector<std::string>& settings)
{
    return SapSimulator::SetFeatures(settings) != FALSE;
}

bool DescribeCameraFeatures(const std::string& pattern, std::string& text)
{
    return SapSimulator::DescribeFeatures(pattern.c_str(), &text) != FALSE;
}

bool SaveCameraFeatures(std::string& file) { return SapSimulator::SaveFeatures(&file) != FALSE; }

}  // namespace camctl_tools
