// What the tools ask of the frame grabber beyond the controller's interface.
#pragma once

#include <string>
#include <vector>

// The controller's interface has no software trigger, no features by name, no list of cameras,
// and no words for why the frame grabber refused something: the tools
// take them from the frame-grabber stand-in's own operations (SapSimulator), all called in
// ToolFrameGrabber.cpp. A build without them (CAMCTL_STANDIN_EXTRAS=OFF, e.g. against the real
// frame-grabber library) compiles ToolFrameGrabberUnavailable.cpp instead: every operation then
// refuses, and FrameGrabberLastError says that the feature needs the stand-in.
//
// Each operation reports failure as false, with the reason as FrameGrabberLastError().
//
// Threads: any thread; the reason is the process's last one, as the frame grabber keeps it.
namespace camctl_tools {

// Why the frame grabber refused the last operation, in its own words; empty when it gave none.
std::string FrameGrabberLastError();

// Fires the software trigger of every connected camera at once (--soft-trigger): how many took
// it, 0 when none did.
int FireSoftwareTrigger();

// The cameras this machine sees, as text for a person, each with the camera-file lines that
// open it (--list-cameras).
bool ListCameras(std::string& text);
// Feature settings NAME=VALUE that every later connection of a GenICam camera writes after its
// file's own (--set); an empty list is always taken.
bool SetCameraFeatures(const std::vector<std::string>& settings);
// The connected camera's features whose names contain pattern (--features).
bool DescribeCameraFeatures(const std::string& pattern, std::string& text);
// A camera file that restores the connected camera's current features (--save-features).
bool SaveCameraFeatures(std::string& file);

}  // namespace camctl_tools
