// A second process for the companion tests: a writer that publishes frames as the controller
// does, or a reader that reads or waits through CCameraBlockReader.
//
//   companion_peer write <base> <width> <height> <channels> <slots> <frames>
//       claims the block of scan 0, answers "ready", then publishes frames as fast as it can (all
//       of them, or until its standard input ends when frames is 0), each one's 8-byte words all
//       holding its sequence number; answers "done <frames>" and exits 0.
//   companion_peer wait <block name> <timeout ms>
//       opens the block, answers "ready", waits for the next frame: "woken <sequence>" or "timeout".
//   companion_peer waits <timeout ms>
//       answers "ready", then for every block name read from its standard input: opens it,
//       answers "waiting" and waits as wait does ("woken <sequence>" or "timeout"), until the
//       input ends.
//   companion_peer hold <block name>
//       opens the block, answers "ready <its process id>" and holds it until its input ends.
//   companion_peer read <block name> <attempts>
//       reads the newest frame that many times: "whole W torn T empty E bad B", where bad counts
//       copies called whole whose words do not all hold the record's sequence number.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "CameraBlock.h"
#include "CameraBuffer.h"
#include "TestSupport.h"

namespace {

std::uint64_t Now()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

int Write(const std::string& base, int width, int height, int channels, int slots, long long frames)
{
    CCameraBuffer buffer;
    if (!buffer.CreateBuffer(width, height, channels, slots, CString(base.c_str()), 1) ||
        !buffer.ClaimWriter(0, "mono8")) {
        std::cout << "failed " << buffer.GetCreateReason() << std::endl;
        return 1;
    }
    buffer.BeginAcquisition(0, 7, 0);
    std::cout << "ready" << std::endl;
    // Without a count the writer runs until its parent closes our input (a thread watches it).
    bool stop = false;
    std::thread watcher;
    if (frames == 0) {
        watcher = std::thread([&stop] {
            std::string line;
            while (std::getline(std::cin, line)) {
            }
            __atomic_store_n(&stop, true, __ATOMIC_RELEASE);
        });
    }
    const std::size_t words = static_cast<std::size_t>(width) * height * channels / 8;
    long long written = 0;
    for (std::uint64_t sequence = 1; frames == 0 ? !__atomic_load_n(&stop, __ATOMIC_ACQUIRE) : written < frames;
         ++sequence, ++written) {
        const int slot = static_cast<int>((sequence - 1) % static_cast<std::uint64_t>(slots));
        auto* data = reinterpret_cast<std::uint64_t*>(buffer.BeginFrame(0, slot));
        for (std::size_t i = 0; i < words; ++i) {
            data[i] = sequence;
        }
        CCameraFrameStamp stamp;
        stamp.m_nReceiveTime = Now();
        stamp.m_nCameraFrameId = sequence;
        buffer.PublishFrame(0, slot, 7, 0, stamp);
        buffer.WakeReaders(0);
    }
    if (watcher.joinable()) {
        watcher.join();
    }
    std::cout << "done " << written << std::endl;
    return 0;
}

int Wait(const std::string& name, unsigned int timeout)
{
    CCameraBlockReader reader;
    if (reader.Open(name.c_str()) != 1) {
        std::cout << "failed " << reader.GetReason() << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    if (reader.WaitForFrame(timeout) == 0) {
        std::cout << "timeout" << std::endl;
        return 0;
    }
    std::cout << "woken " << reader.LoadState().m_nFramesStored << std::endl;
    return 0;
}

int Waits(unsigned int timeout)
{
    std::cout << "ready" << std::endl;
    std::string line;
    while (camctl_test::ReadRequest(std::cin, line)) {
        CCameraBlockReader reader;
        if (reader.Open(line.c_str()) != 1) {
            std::cout << "failed " << reader.GetReason() << std::endl;
            continue;
        }
        std::cout << "waiting" << std::endl;
        if (reader.WaitForFrame(timeout) == 0) {
            std::cout << "timeout" << std::endl;
        } else {
            std::cout << "woken " << reader.LoadState().m_nFramesStored << std::endl;
        }
    }
    return 0;
}

int Hold(const std::string& name)
{
    CCameraBlockReader reader;
    if (reader.Open(name.c_str()) != 1) {
        std::cout << "failed " << reader.GetReason() << std::endl;
        return 1;
    }
    std::cout << "ready " << GetCurrentProcessId() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

int Read(const std::string& name, int attempts)
{
    CCameraBlockReader reader;
    if (reader.Open(name.c_str()) != 1) {
        std::cout << "failed " << reader.GetReason() << std::endl;
        return 1;
    }
    const std::size_t bytes = static_cast<std::size_t>(reader.GetGeometry().m_nFrameBytes);
    std::vector<std::uint64_t> frame(bytes / 8);
    int whole = 0;
    int torn = 0;
    int empty = 0;
    int bad = 0;
    for (int i = 0; i < attempts; ++i) {
        CCameraFrameRecord record;
        const int result = reader.ReadFrame(-1, frame.data(), bytes, &record);
        if (result == CCameraBlockReader::kWhole) {
            ++whole;
            for (std::uint64_t word : frame) {
                if (word != record.m_nSequence) {
                    ++bad;
                    break;
                }
            }
        } else if (result == CCameraBlockReader::kTorn) {
            ++torn;
        } else {
            ++empty;
        }
    }
    std::cout << "whole " << whole << " torn " << torn << " empty " << empty << " bad " << bad << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "write" && argc == 8) {
        return Write(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]),
                     std::atoll(argv[7]));
    }
    if (command == "wait" && argc == 4) {
        return Wait(argv[2], static_cast<unsigned int>(std::strtoul(argv[3], nullptr, 10)));
    }
    if (command == "waits" && argc == 3) {
        return Waits(static_cast<unsigned int>(std::strtoul(argv[2], nullptr, 10)));
    }
    if (command == "hold" && argc == 3) {
        return Hold(argv[2]);
    }
    if (command == "read" && argc == 4) {
        return Read(argv[2], std::atoi(argv[3]));
    }
    std::cerr << "usage: companion_peer write|wait|waits|hold|read ..." << std::endl;
    return 2;
}
