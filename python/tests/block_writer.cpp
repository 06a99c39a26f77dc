// A frame buffer driven line by line from standard input, for the Python reader's tests: it creates
// the blocks through CCameraBuffer and stores frames as the frame-arrival path does.
//   python_block_writer BASE WIDTH HEIGHT CHANNELS FRAMES [SCANS]
// Prints "ready" once the blocks exist ("failed" and exit code 1 otherwise), then answers every
// command with "ok" or "error":
//   store SCAN SLOT SEED          byte i of the slot = (SEED + 7 i) mod 256; then the frame number
//                                 SLOT + 1, stored last with release ordering
//   header SCAN CAMERA SCANINDEX NUMBER
//                                 all 16 header bytes through SetBufferInfo; the reserved bytes
//                                 read 1 to 8
//   clear SCAN                    ClearBuffer
//   quit                          lets go of the blocks and exits 0 (as does the end of input)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "CameraBuffer.h"

namespace {

bool Store(CCameraBuffer& buffer, int scan, int slot, int seed)
{
    CCameraBufferInfo* info = buffer.GetBufferInfo(scan);
    unsigned char* data = buffer.GetBufferData(scan, slot);
    if (info == nullptr || data == nullptr) return false;
    const long long bytes = static_cast<long long>(buffer.GetBufferWidth()) * buffer.GetBufferHeight() *
                            buffer.GetBufferChannels();
    for (long long i = 0; i < bytes; ++i) data[i] = static_cast<unsigned char>((seed + 7 * i) & 0xFF);
    std::atomic_ref<int>(info->m_nFrameNumber).store(slot + 1, std::memory_order_release);
    return true;
}

bool Header(CCameraBuffer& buffer, int scan, int camera, int scanIndex, int number)
{
    CCameraBufferInfo info;
    for (int i = 0; i < 8; ++i) info.m_Reserved[i] = static_cast<unsigned char>(i + 1);
    info.m_nCameraIndex = static_cast<short>(camera);
    info.m_nHeaderScanIndex = static_cast<short>(scanIndex);
    info.m_nFrameNumber = number;
    return buffer.SetBufferInfo(scan, &info) == 1;
}

bool Run(CCameraBuffer& buffer, const std::string& line, bool& quit)
{
    std::istringstream in(line);
    std::string command;
    in >> command;
    int a = 0, b = 0, c = 0, d = 0;
    if (command == "store") return static_cast<bool>(in >> a >> b >> c) && Store(buffer, a, b, c);
    if (command == "header") return static_cast<bool>(in >> a >> b >> c >> d) && Header(buffer, a, b, c, d);
    if (command == "clear") return static_cast<bool>(in >> a) && buffer.ClearBuffer(a) == 1;
    if (command == "quit") {
        quit = true;
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6 && argc != 7) {
        std::cerr << "usage: python_block_writer BASE WIDTH HEIGHT CHANNELS FRAMES [SCANS]" << std::endl;
        return 2;
    }
    CCameraBuffer buffer;
    const int scans = argc == 7 ? std::atoi(argv[6]) : 1;
    if (buffer.CreateBuffer(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                            CString(argv[1]), scans) != 1) {
        std::cout << "failed" << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::string line;
    bool quit = false;
    while (!quit && std::getline(std::cin, line)) {
        std::cout << (Run(buffer, line, quit) ? "ok" : "error") << std::endl;
    }
    buffer.DeleteBuffer();
    return 0;
}
