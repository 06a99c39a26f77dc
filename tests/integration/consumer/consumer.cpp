// A host of the installed library: creates a controller with CameraControlNew, connects it to a
// simulated camera, grabs a few frames and reads the newest one.
//   consumer <camera configuration file> <camera number>
// Exit code 0 when every step worked; otherwise 1, with the failed step on standard output.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

#include "CameraControl.h"

namespace {

class FrameCounter : public ICameraControl2Parent {
public:
    virtual ~FrameCounter() = default;

    void OnFrameGrabbed(int, int, int) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_nFrames;
        m_Changed.notify_all();
    }

    bool WaitFor(int frames)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_nFrames >= frames; });
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    int m_nFrames = 0;
};

int Fail(const char* step)
{
    std::cout << "failed: " << step << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        return Fail("usage: consumer <camera configuration file> <camera number>");
    }
    std::unique_ptr<CCameraControl> controller(CameraControlNew(1));
    if (!controller) {
        return Fail("CameraControlNew");
    }
    FrameCounter counter;
    controller->SetCC2P(&counter);

    CCameraControlInfo info;
    info.m_nCameraNo = std::atoi(argv[2]);
    info.m_strConfigFile = argv[1];
    info.m_nServerIndex = 0;
    info.m_nResourceIndex = 0;
    info.m_nBufferCount = 2;
    info.m_nFrameCount = 4;
    if (controller->Connect(info) != 1) {
        return Fail("Connect");
    }
    if (controller->GetWidth() != 16 || controller->GetHeight() != 8 || controller->GetChannels() != 1) {
        return Fail("geometry");
    }
    if (controller->Grab() != 1) {
        return Fail("Grab");
    }
    const bool framesArrived = counter.WaitFor(3);
    controller->Abort();
    if (!framesArrived) {
        return Fail("frames did not arrive");
    }
    CZeqImageData* newest = controller->GetImagePtr();
    if (newest == nullptr || newest->GetImageSize() != 16 * 8) {
        return Fail("GetImagePtr");
    }
    if (controller->Disconnect() != 1) {
        return Fail("Disconnect");
    }
    std::cout << "grabbed and read frames of a " << controller->GetWidth() << " x " << controller->GetHeight()
              << " camera" << std::endl;
    return 0;
}
