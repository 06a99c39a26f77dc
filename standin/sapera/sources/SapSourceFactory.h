// The openers of the real-camera frame sources, each built where its library is found.
#pragma once

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "SapConfigFile.h"
#include "SapFrameSource.h"

// Each opens the camera that the entries of a camera configuration file describe (source =
// genicam or gstreamer) at location: the source, or null with the reason in error. A build
// without the source's library has an opener that refuses, saying so (SapSourceUnavailable).
std::unique_ptr<SapFrameSource> SapOpenGenICamSource(const std::vector<SapConfigEntry>& entries,
                                                     const SapLocation& location, std::string& error);
std::unique_ptr<SapFrameSource> SapOpenGStreamerSource(const std::vector<SapConfigEntry>& entries,
                                                       const SapLocation& location, std::string& error);
// source = recording: a camrec recording played back (every build: the file is plain).
std::unique_ptr<SapFrameSource> SapOpenRecordingSource(const std::vector<SapConfigEntry>& entries,
                                                       const SapLocation& location, std::string& error);

// What the GenICam source needs where this build does not have it ("Aravis 0.8 (GenICam cameras,
// Linux only)"); null where it has it.
const char* SapGenICamMissing();

// The cameras each source sees on this machine, for SapSimulator::ListCameras: text with a line
// per camera and the camera-file lines that open it, or a line saying there are none or why they
// cannot be listed. May throw std::bad_alloc.
std::string SapListGenICamCameras();
std::string SapListGStreamerCameras();

// The refusal of a source this build does not have: "line N: source = NAME needs WHAT, which this
// build of the frame grabber does not have".
std::unique_ptr<SapFrameSource> SapRefuseUnavailableSource(const std::vector<SapConfigEntry>& entries, const char* what,
                                                           std::string& error);

// The common end of every opener: the source made of its parsed settings and opened at location,
// or null with the reason in error (empty when there was no memory for it).
template <class Source, class Settings>
std::unique_ptr<SapFrameSource> SapOpenParsedSource(Settings&& settings, const SapLocation& location,
                                                    std::string& error)
{
    std::unique_ptr<Source> source(new (std::nothrow) Source(std::forward<Settings>(settings)));
    if (!source) {
        error.clear();
        return nullptr;
    }
    if (!source->Open(location, error)) {
        return nullptr;
    }
    return source;
}
