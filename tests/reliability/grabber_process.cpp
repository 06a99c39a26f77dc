// A grabbing process for the reliability tests: a controller on the simulated camera that grabs
// into its block until told to stop (or killed), checking every notification as it comes.
//
//   reliability_grabber <configuration file> <camera number> <frames>
//
// Connects controller 0 with that camera number and frame count (the block is
// "Sapera_<camera number>_SCAN_000") and grabs. Prints "grabbing <width> <height>" once the first
// frame has been notified ("error ..." and exit code 1 otherwise), then answers:
//   status -> "frames <n> wrong <w>": frames notified so far, and notifications that broke the
//             ring order or named a slot that did not hold the frame expected there
//   quit   -> stops the transfer, deletes the controller, "bye"; exit code 0, or 3 when a
//             notification was wrong (so does the end of input)
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "CameraControl.h"
#include "ControlInfoSupport.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"

namespace {

// Checks every frame notification on the callback thread: slots in ring order from 0, and the
// slot holding the frame that the count says (the camera writes its frame number into it; no
// flip is set). The callback thread is the block's only writer, so the slot is stable here.
class Checker : public ICameraControl2Parent {
public:
    explicit Checker(CCameraControl& controller) : m_Controller(controller) {}

    void OnFrameGrabbed(int, int slot, int frameCount) override
    {
        const long long number = m_nFrames.load(std::memory_order_relaxed) + 1;
        const auto* bytes = static_cast<const unsigned char*>(m_Controller.GetImageAddress(slot));
        const bool inOrder = frameCount > 0 && slot == static_cast<int>((number - 1) % frameCount);
        if (!inOrder || bytes == nullptr || reliability_test::Watermark(bytes) != number) {
            m_nWrong.fetch_add(1, std::memory_order_relaxed);
        }
        m_nFrames.store(number, std::memory_order_release);
        if (number == 1) {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_bFirst = true;
            m_First.notify_all();
        }
    }

    long long Frames() const { return m_nFrames.load(std::memory_order_acquire); }
    long long Wrong() const { return m_nWrong.load(std::memory_order_relaxed); }

    // Waits until at least one frame has been notified; false when the deadline passes first.
    bool WaitForFirstFrame()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_First.wait_for(lock, std::chrono::milliseconds(reliability_test::kDeadlineMs),
                                [&] { return m_bFirst; });
    }

private:
    CCameraControl& m_Controller;
    std::atomic<long long> m_nFrames{0};
    std::atomic<long long> m_nWrong{0};
    std::mutex m_Mutex;
    std::condition_variable m_First;
    bool m_bFirst = false;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cout << "error usage: reliability_grabber <configuration file> <camera number> <frames>" << std::endl;
        return 1;
    }
    std::unique_ptr<CCameraControl> controller(CameraControlNew(0));
    if (!controller) {
        std::cout << "error no controller" << std::endl;
        return 1;
    }
    const CCameraControlInfo info = camctl_test::MakeInfo(argv[1], std::atoi(argv[2]), std::atoi(argv[3]));
    Checker checker(*controller);
    controller->SetCC2P(&checker);
    if (controller->Connect(info) != 1 || controller->GetChannels() != 4 || controller->GetImageAddress(0) == nullptr) {
        std::cout << "error cannot connect" << std::endl;
        return 1;
    }
    if (controller->Grab() != 1 || !checker.WaitForFirstFrame()) {
        std::cout << "error no frames" << std::endl;
        return 1;
    }
    std::cout << "grabbing " << controller->GetWidth() << " " << controller->GetHeight() << std::endl;

    std::string command;
    while (camctl_test::ReadRequest(std::cin, command)) {
        if (command == "quit") {
            break;
        }
        if (command == "status") {
            std::cout << "frames " << checker.Frames() << " wrong " << checker.Wrong() << std::endl;
        } else {
            std::cout << "error unknown request " << command << std::endl;
        }
    }
    controller->Abort();
    controller->SetCC2P(nullptr);
    const long long wrong = checker.Wrong();
    controller.reset();
    std::cout << "bye" << std::endl;
    return wrong == 0 ? 0 : 3;
}
