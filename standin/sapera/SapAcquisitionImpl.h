// The inside of SapAcquisition, shared with the buffer and transfer objects built on it.
#pragma once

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
