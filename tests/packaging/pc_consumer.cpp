// A host built with nothing but the compiler and pkg-config's flags: it uses every library the
// installed package names (controller, frame buffer, image library, simulated frame grabber).
//   pc_consumer <camera configuration file> <camera number>
// Exit code 0 when every step worked; otherwise 1, with the failed step on standard output.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "CameraBuffer.h"
#include "CameraControl.h"
#include "SapClassBasic.h"
#include "ZeqImageData.h"

namespace {

int Fail(const std::string& step)
{
    std::cout << "failed: " << step << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        return Fail("usage: pc_consumer <camera configuration file> <camera number>");
    }
    const int cameraNo = std::atoi(argv[2]);

    // A frame buffer of its own, written and read back.
    CCameraBuffer buffer;
    const std::string base = "PcConsumer_" + std::to_string(cameraNo);
    if (buffer.CreateBuffer(4, 2, 1, 2, CString(base.c_str()), 1) != 1) {
        return Fail("CreateBuffer");
    }
    unsigned char frame[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    if (buffer.SetBufferData(0, 1, frame, 8) != 1 || std::memcmp(buffer.GetBufferData(0, 1), frame, 8) != 0) {
        return Fail("SetBufferData");
    }
    buffer.DeleteBuffer();

    // The controller on the simulated camera.
    std::unique_ptr<CCameraControl> controller(CameraControlNew(0));
    if (!controller) {
        return Fail("CameraControlNew");
    }
    CCameraControlInfo info;
    info.m_nCameraNo = cameraNo;
    info.m_strConfigFile = argv[1];
    info.m_nServerIndex = 0;
    info.m_nResourceIndex = 0;
    info.m_nBufferCount = 2;
    info.m_nFrameCount = 3;
    if (controller->Connect(info) != 1) {
        return Fail("Connect: " + SapSimulator::GetLastError());
    }
    if (controller->Snap(2, 20000) != 1) {
        return Fail("Snap");
    }
    CZeqImageData image;  // the host's own image, re-created to the camera's geometry
    const int bytes = controller->GetWidth() * controller->GetHeight() * controller->GetChannels();
    if (controller->GetImageData(&image) != 1 || bytes <= 0 || image.GetImageSize() != bytes) {
        return Fail("GetImageData");
    }
    if (controller->Disconnect() != 1) {
        return Fail("Disconnect");
    }
    std::cout << "read a " << controller->GetWidth() << " x " << controller->GetHeight() << " frame" << std::endl;
    return 0;
}
