// The settings record with which the tests and their helper programs connect a controller.
#pragma once

#include <string>

#include "CameraControlInfo.h"

namespace camctl_test {

// A record for camera file config on server and resource 0: cameraNo names the block, frameCount
// its slots, bufferCount the frame grabber's buffers.
inline CCameraControlInfo MakeInfo(const std::string& config, int cameraNo, int frameCount, int bufferCount = 2)
{
    CCameraControlInfo info;
    info.m_nCameraNo = cameraNo;
    info.m_strConfigFile = config.c_str();
    info.m_nServerIndex = 0;
    info.m_nResourceIndex = 0;
    info.m_nBufferCount = bufferCount;
    info.m_nFrameCount = frameCount;
    return info;
}

}  // namespace camctl_test
