// CTestCameraControl: a controller without a back end, so that the base can be driven directly.
#pragma once

#include "CameraControl.h"

// Connection and acquisition do nothing and fail; the protected state and operations of the
// base are opened to the tests, which play the back end's part (Connect's field copies, the
// frame-arrival path's slot writes and ring index). Threads: as CCameraControl.
class CTestCameraControl : public CCameraControl {
public:
    explicit CTestCameraControl(int index) : CCameraControl(index) {}

    int Connect(const CCameraControlInfo&) override { return 0; }
    int Grab() override { return 0; }
    int Snap(int, unsigned int) override { return 0; }
    int Snap(int) override { return 0; }
    int Snap() override { return 0; }
    int Freeze() override { return 0; }
    int Abort() override { return 0; }
    int Disconnect() override { return 0; }

    using CCameraControl::AllocateFrameBuffer;
    using CCameraControl::DeleteFrameBuffer;
    using CCameraControl::ImageFlip;

    using CCameraControl::m_bConnected;
    using CCameraControl::m_csImage;
    using CCameraControl::m_Image;
    using CCameraControl::m_nBufferCount;
    using CCameraControl::m_nCameraNo;
    using CCameraControl::m_nFrameCount;
    using CCameraControl::m_nFrameIndex;
    using CCameraControl::m_pCC2P;
    using CCameraControl::m_pFrameBuffer;
};
