// A second process for the back-end tests: opens a controller's block by its name and reports
// what it finds there, one line per request on its standard input.
//
//   slot_reader <base name> <width> <height> <channels> <frames>
//
// Prints "ready" once the block is open ("error ..." and exit code 1 otherwise), then answers:
//   read  ->  "frame <n> camera <c> scan <s> slot <hex of slot n - 1>"  ("frame 0" before any)
//   quit  ->  "bye", and exits with code 0 (so does the end of input).
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>

#include "CameraBlock.h"
#include "TestSupport.h"

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::cout << "error usage: slot_reader <base name> <width> <height> <channels> <frames>" << std::endl;
        return 1;
    }
    const int width = std::atoi(argv[2]);
    const int height = std::atoi(argv[3]);
    const int channels = std::atoi(argv[4]);
    const int frames = std::atoi(argv[5]);
    const int frameBytes = width * height * channels;

    // Opened as every reader opens a block: read-only, by the block's name, one of its holders.
    CCameraBlockReader reader;
    const std::string name = std::string(argv[1]) + "_SCAN_000";
    if (reader.Open(name.c_str()) != 1 || reader.GetSize() < 16u + static_cast<std::size_t>(frames) * frameBytes) {
        std::cout << "error cannot open " << name << ": " << reader.GetReason() << std::endl;
        return 1;
    }
    const auto* header = reinterpret_cast<const CCameraBufferInfo*>(reader.GetData());
    std::cout << "ready" << std::endl;

    std::string command;
    while (camctl_test::ReadRequest(std::cin, command)) {
        if (command == "quit") {
            std::cout << "bye" << std::endl;
            return 0;
        }
        if (command != "read") {
            std::cout << "error unknown request " << command << std::endl;
            continue;
        }
        const CCameraBufferInfo now = LoadHeader(header);
        std::cout << "frame " << now.m_nFrameNumber;
        if (now.m_nFrameNumber >= 1 && now.m_nFrameNumber <= frames) {
            const unsigned char* slot =
                reader.GetData() + 16 + static_cast<std::size_t>(now.m_nFrameNumber - 1) * frameBytes;
            std::cout << " camera " << now.m_nCameraIndex << " scan " << now.m_nHeaderScanIndex << " slot "
                      << camctl_test::ToHex(slot, frameBytes);
        }
        std::cout << std::endl;
    }
    return 0;
}
