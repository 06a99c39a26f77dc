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

#include "CameraBuffer.h"

namespace {

std::string Hex(const unsigned char* bytes, int count)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(static_cast<std::size_t>(count) * 2);
    for (int i = 0; i < count; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

}  // namespace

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

    // A frame buffer created under an existing block's name attaches to that block.
    CCameraBuffer block;
    if (!block.CreateBuffer(width, height, channels, frames, argv[1], 1)) {
        std::cout << "error cannot open " << argv[1] << std::endl;
        return 1;
    }
    CCameraBufferInfo* header = block.GetBufferInfo(0);
    std::cout << "ready" << std::endl;

    std::string command;
    while (std::getline(std::cin, command)) {
        if (!command.empty() && command.back() == '\r') {
            command.pop_back();
        }
        if (command == "quit") {
            std::cout << "bye" << std::endl;
            return 0;
        }
        if (command != "read") {
            std::cout << "error unknown request " << command << std::endl;
            continue;
        }
        const int number = std::atomic_ref<int>(header->m_nFrameNumber).load(std::memory_order_acquire);
        std::cout << "frame " << number;
        if (number >= 1 && number <= frames) {
            std::cout << " camera " << header->m_nCameraIndex << " scan " << header->m_nHeaderScanIndex << " slot "
                      << Hex(block.GetBufferData(0, number - 1), frameBytes);
        }
        std::cout << std::endl;
    }
    return 0;
}
