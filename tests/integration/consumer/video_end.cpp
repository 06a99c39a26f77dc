// A host of the installed library that learns that an acquisition ended by itself: a GStreamer
// camera whose video has a fixed number of frames is grabbed continuously; the back end's own
// GetGrabbing() (CameraControl_Sapera.h, installed) asks the transfer and goes to 0 after the
// video's last frame, while nothing else tells the host.
//   video_end <GStreamer camera file with N frames> <camera number> <N>
// Exit code 0 when every step worked; otherwise 1, with the failed step on standard output.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "CameraControl.h"
#include "CameraControl_Sapera.h"
#include "SapClassBasic.h"

namespace {

const auto kDeadline = std::chrono::seconds(30);

// Counts the frames the back end stores. Threads: OnFrameGrabbed on the frame grabber's thread,
// the rest on the main thread.
class FrameCounter : public ICameraControl2Parent {
public:
    void OnFrameGrabbed(int, int, int) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_nFrames;
        m_Changed.notify_all();
    }

    bool WaitFor(int frames)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, kDeadline, [&] { return m_nFrames >= frames; });
    }

    int Frames()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_nFrames;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    int m_nFrames = 0;
};

int Fail(const std::string& step)
{
    std::cout << "failed: " << step << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        return Fail("usage: video_end <camera file> <camera number> <frames>");
    }
    const int frames = std::atoi(argv[3]);
    // The factory makes the frame-grabber back end; its header names the class a host casts to.
    std::unique_ptr<CCameraControl> controller(CameraControlNew(0));
    CCameraControl_Sapera* backEnd = dynamic_cast<CCameraControl_Sapera*>(controller.get());
    if (backEnd == nullptr) {
        return Fail("CameraControlNew did not make a CCameraControl_Sapera");
    }
    FrameCounter counter;
    CCameraControlInfo info;
    info.m_nCameraNo = std::atoi(argv[2]);
    info.m_strConfigFile = argv[1];
    info.m_nServerIndex = 0;
    info.m_nResourceIndex = 0;
    info.m_nBufferCount = 2;
    info.m_nFrameCount = 4;
    if (backEnd->Connect(info) != 1) {
        return Fail("Connect: " + SapSimulator::GetLastError());
    }
    backEnd->SetCC2P(&counter);
    if (backEnd->Grab() != 1) {
        return Fail("Grab");
    }
    if (!counter.WaitFor(frames)) {
        backEnd->Abort();
        return Fail("the video's " + std::to_string(frames) + " frames did not arrive, only " +
                    std::to_string(counter.Frames()));
    }
    // Nothing notifies the host of the end: it asks, until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (backEnd->GetGrabbing() != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            backEnd->Abort();
            return Fail("GetGrabbing still 1 after the video's end");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int stored = counter.Frames();
    backEnd->SetCC2P(nullptr);
    if (stored != frames) {
        return Fail("stored " + std::to_string(stored) + " frames of a video of " + std::to_string(frames));
    }
    if (backEnd->Disconnect() != 1) {
        return Fail("Disconnect");
    }
    std::cout << "the acquisition ended with the video's " << frames << " frames: GetGrabbing() 0 ("
              << SapSimulator::GetLastError() << ")" << std::endl;
    return 0;
}
