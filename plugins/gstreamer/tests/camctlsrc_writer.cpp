// A writer of one shared frame block for camctlsrc's tests, driven line by line on its standard input.
//
//   camctlsrc_writer <block base> <width> <height> <bytes per pixel> <slots> <format>
//       format: the companion's pixel-format name ("mono8", "bayer_rg8", "unknown", ...), or "bare"
//       for a block without a companion, as a writer older than the companion leaves it.
//   Answers "ready <block name>" once it holds the block, has claimed it and begun an acquisition.
//   Commands, one per line:
//       publish N [AGE]   publishes N frames (WriterPattern.h) received AGE nanoseconds ago (default
//                         0); answers "published <sequence of the last> <its receive time>"
//       start             begins a new acquisition; answers "started"
//       quit              lets go of the block and exits 0 (so does the end of the input)
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "CameraBlock.h"
#include "CameraBuffer.h"
#include "SharedMemTestSupport.h"
#include "WriterPattern.h"

namespace {

std::uint64_t RealTimeNow()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

void Fill(unsigned char* slot, std::size_t bytes, std::uint64_t sequence)
{
    for (std::size_t i = 0; i < bytes; ++i) {
        slot[i] = WriterPatternByte(sequence, i);
    }
}

// The commands, against a block with a companion (CCameraBuffer) or a bare one (CRawBlock).
// Threads: the program's one thread.
class CWriter {
public:
    CWriter(int width, int height, int bytes, int slots)
        : m_nFrameBytes(static_cast<std::size_t>(width) * height * bytes), m_nSlots(slots)
    {
    }

    bool Open(const std::string& base, int width, int height, int bytes, const std::string& format)
    {
        const std::string block = CameraBlockName(base, 0);
        if (format == "bare") {
            m_bBare = true;
            return m_Raw.Open(block, static_cast<std::uint32_t>(16 + m_nSlots * m_nFrameBytes));
        }
        if (m_Buffer.CreateBuffer(width, height, bytes, m_nSlots, CString(base.c_str()), 1) != 1 ||
            m_Buffer.ClaimWriter(0, format == "unknown" ? nullptr : format.c_str()) != 1) {
            std::cout << "failed " << m_Buffer.GetCreateReason() << std::endl;
            return false;
        }
        m_Buffer.BeginAcquisition(0, 0, 0);
        return true;
    }

    // The receive time of the last frame.
    std::uint64_t Publish(int count, std::uint64_t age)
    {
        std::uint64_t received = 0;
        for (int i = 0; i < count; ++i) {
            ++m_nSequence;
            const int slot = m_nNextSlot;
            m_nNextSlot = (m_nNextSlot + 1) % m_nSlots;
            received = RealTimeNow() - age;
            if (m_bBare) {
                Fill(m_Raw.Bytes() + 16 + static_cast<std::size_t>(slot) * m_nFrameBytes, m_nFrameBytes, m_nSequence);
                StoreHeader(reinterpret_cast<CCameraBufferInfo*>(m_Raw.Bytes()), 0, 0, slot + 1);
                continue;
            }
            Fill(m_Buffer.BeginFrame(0, slot), m_nFrameBytes, m_nSequence);
            CCameraFrameStamp stamp;
            stamp.m_nReceiveTime = received;
            stamp.m_nCameraFrameId = m_nSequence;
            m_Buffer.PublishFrame(0, slot, 0, 0, stamp);
            m_Buffer.WakeReaders(0);
        }
        return received;
    }

    void NewAcquisition()
    {
        m_nSequence = 0;
        if (!m_bBare) {
            m_Buffer.BeginAcquisition(0, 0, 0);
        }
    }

    std::uint64_t Sequence() const { return m_nSequence; }

private:
    std::size_t m_nFrameBytes;
    int m_nSlots;
    bool m_bBare = false;
    CCameraBuffer m_Buffer;
    CRawBlock m_Raw;
    std::uint64_t m_nSequence = 0;  // of the last frame in this acquisition
    int m_nNextSlot = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 7) {
        std::cerr << "usage: camctlsrc_writer <block base> <width> <height> <bytes per pixel> <slots> <format>"
                  << std::endl;
        return 2;
    }
    const int width = std::atoi(argv[2]);
    const int height = std::atoi(argv[3]);
    const int bytes = std::atoi(argv[4]);
    const int slots = std::atoi(argv[5]);
    if (width < 1 || height < 1 || bytes < 1 || slots < 1) {
        std::cerr << "camctlsrc_writer: bad geometry" << std::endl;
        return 2;
    }
    CWriter writer(width, height, bytes, slots);
    if (!writer.Open(argv[1], width, height, bytes, argv[6])) {
        return 1;
    }
    std::cout << "ready " << CameraBlockName(argv[1], 0) << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "publish") {
            int count = 1;
            std::uint64_t age = 0;
            words >> count >> age;
            const std::uint64_t received = writer.Publish(count, age);
            std::cout << "published " << writer.Sequence() << " " << received << std::endl;
        } else if (command == "start") {
            writer.NewAcquisition();
            std::cout << "started" << std::endl;
        } else if (command == "quit") {
            break;
        } else {
            std::cout << "unknown command " << command << std::endl;
        }
    }
    return 0;
}
