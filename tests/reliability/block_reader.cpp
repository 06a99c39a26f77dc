// A reading process for the reliability tests: opens a controller's block by its name, read-only,
// as any other program would, and reads it on the commands it gets, one line each.
//
//   reliability_block_reader <block name> <width> <height> <frames>     (4 bytes per pixel)
//
// Prints "ready" once the block is mapped ("error ..." and exit code 1 otherwise), then answers:
//   read   -> "frame <n> mark <m>": the header's frame number and the frame number found in the
//             slot it names (-1 for none, or for a slot that is not a clean frame)
//   watch  -> "watching"; from now on a thread reads the newest frame over and over
//   stop   -> ends the watching: "reads <r> clean <c> torn <t> bad <b> last <m>": reads made,
//             clean frames that were the frame the header named, frames overwritten while being
//             copied, impossible states (a frame number outside the ring, a newer read giving an
//             older frame), and the newest clean frame number seen
//   spin   -> "spinning", then copies the whole block over and over until the process is killed
//   quit   -> "bye", lets go of the block and exits with code 0 (so does the end of input)
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "CameraBlock.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"

namespace {

using reliability_test::FrameMark;
using reliability_test::ReadMark;

struct Block {
    const unsigned char* bytes = nullptr;
    int width = 0;
    int height = 0;
    int frames = 0;
    std::size_t frameBytes = 0;

    int FrameNumber() const { return LoadHeader(reinterpret_cast<const CCameraBufferInfo*>(bytes)).m_nFrameNumber; }
    const unsigned char* Slot(int k) const { return bytes + 16 + static_cast<std::size_t>(k) * frameBytes; }
};

struct WatchStats {
    long long reads = 0;
    long long clean = 0;
    long long torn = 0;
    long long bad = 0;
    long long last = 0;
};

// Reads the newest frame until stop is set. The block is written by another process without any
// lock, so a copy may catch a slot while the ring comes round to it again: such a copy is counted
// as torn, never as wrong.
void Watch(const Block& block, const std::atomic<bool>& stop, WatchStats& stats)
{
    std::vector<unsigned char> copy(block.frameBytes);
    while (!stop.load(std::memory_order_relaxed)) {
        const int number = block.FrameNumber();
        ++stats.reads;
        if (number < 0 || number > block.frames) {
            ++stats.bad;
            continue;
        }
        if (number == 0) {
            continue;
        }
        std::memcpy(copy.data(), block.Slot(number - 1), block.frameBytes);
        const FrameMark mark = ReadMark(copy.data(), block.width, block.height);
        if (mark.number < 1 || (mark.number - 1) % block.frames != number - 1) {
            ++stats.torn;
            continue;
        }
        ++stats.clean;
        if (mark.number < stats.last) {
            ++stats.bad;
        }
        stats.last = mark.number;
    }
}

std::string ReadOnce(const Block& block)
{
    const int number = block.FrameNumber();
    long long mark = -1;
    if (number >= 1 && number <= block.frames) {
        mark = ReadMark(block.Slot(number - 1), block.width, block.height).number;
    }
    return "frame " + std::to_string(number) + " mark " + std::to_string(mark);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::cout << "error usage: reliability_block_reader <block name> <width> <height> <frames>" << std::endl;
        return 1;
    }
    Block block;
    block.width = std::atoi(argv[2]);
    block.height = std::atoi(argv[3]);
    block.frames = std::atoi(argv[4]);
    if (block.width < 1 || block.height < 1 || block.frames < 1) {
        std::cout << "error bad geometry" << std::endl;
        return 1;
    }
    block.frameBytes = static_cast<std::size_t>(block.width) * static_cast<std::size_t>(block.height) * 4;
    const std::size_t size = 16 + static_cast<std::size_t>(block.frames) * block.frameBytes;

    // Opened as every reader opens a block: read-only, never created, one of its holders.
    CCameraBlockReader reader;
    if (reader.Open(argv[1]) != 1 || reader.GetSize() < size) {
        std::cout << "error cannot open " << argv[1] << ": " << reader.GetReason() << std::endl;
        return 1;
    }
    block.bytes = reader.GetData();
    std::cout << "ready" << std::endl;

    std::atomic<bool> stop{false};
    WatchStats stats;
    std::thread watcher;
    std::string command;
    while (camctl_test::ReadRequest(std::cin, command)) {
        if (command == "quit") {
            break;
        }
        if (command == "read") {
            std::cout << ReadOnce(block) << std::endl;
        } else if (command == "watch" && !watcher.joinable()) {
            stop.store(false, std::memory_order_release);
            watcher = std::thread(Watch, std::cref(block), std::cref(stop), std::ref(stats));
            std::cout << "watching" << std::endl;
        } else if (command == "stop" && watcher.joinable()) {
            stop.store(true, std::memory_order_release);
            watcher.join();
            std::cout << "reads " << stats.reads << " clean " << stats.clean << " torn " << stats.torn << " bad "
                      << stats.bad << " last " << stats.last << std::endl;
        } else if (command == "spin") {
            std::cout << "spinning" << std::endl;
            std::vector<unsigned char> copy(size);
            volatile unsigned sum = 0;  // makes every pass read every byte
            for (;;) {
                std::memcpy(copy.data(), block.bytes, size);
                unsigned pass = 0;
                for (unsigned char byte : copy) {
                    pass += byte;
                }
                sum = sum + pass;
            }
        } else {
            std::cout << "error unknown request " << command << std::endl;
        }
    }
    if (watcher.joinable()) {
        stop.store(true, std::memory_order_release);
        watcher.join();
    }
    reader.Close();
    std::cout << "bye" << std::endl;
    return 0;
}
