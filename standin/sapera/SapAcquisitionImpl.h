// The inside of SapAcquisition, shared with the buffer and transfer objects built on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "SapClassBasic.h"
#include "SapSimConfig.h"

struct SapAcquisition::Impl {
    // The acquisition parameters, by slot.
    enum Parameter { kTriggerMethod, kTriggerEnable, kTriggerSource, kExposureTime, kParameterCount };

    // The slot of a parameter identifier, -1 for an unknown one.
    static int ParameterSlot(int parameterId);

    SapLocation m_Location;
    std::string m_strConfigFile;
    bool m_bPathCopied = false;  // false when the path could not be copied at construction
    SapSimConfig m_Config;       // valid while the acquisition is created
    // Written by host threads; the exposure time is read by the transfer thread for every frame.
    std::atomic<std::int32_t> m_Parameters[kParameterCount] = {};
};
