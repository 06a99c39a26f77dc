// The inside of SapAcquisition, shared with the buffer and transfer objects built on it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "SapClassBasic.h"
#include "SapFrameSource.h"

struct SapAcquisition::Impl {
    SapLocation m_Location;
    std::string m_strConfigFile;
    bool m_bPathCopied = false;  // false when the path could not be copied at construction
    // The camera, while the acquisition is created.
    std::unique_ptr<SapFrameSource> m_pSource;
};

// Fires the software trigger of every created acquisition of the process whose camera has one:
// how many fired. The last error says why none did. Any thread.
int SapFireSoftwareTriggers();

// Calls use on the camera of each created acquisition of the process in turn, in the order they
// were created, until one returns true: true then; false with the first camera's reason, or
// "no acquisition is created". Any thread; use runs with the list locked, so that the camera
// is not closed meanwhile.
bool SapUseCameras(const std::function<bool(SapFrameSource& camera, std::string& error)>& use, std::string& error);
