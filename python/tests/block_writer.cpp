// A frame buffer driven line by line from standard input, for the Python reader's tests: it creates
// the blocks through CCameraBuffer and publishes frames as the frame-arrival path does.
//   python_block_writer BASE WIDTH HEIGHT CHANNELS FRAMES [SCANS] [--format NAME] [--raw]
// Creates the blocks and their companions, claims every block as its writer (pixel format NAME,
// "unknown" by default) and starts an acquisition; --raw instead creates bare blocks without
// companions through the Win32 calls, as a writer without companions does. Prints "ready" once
// the blocks exist ("failed REASON" and exit code 1 otherwise), then answers every command with
// "ok" or "error":
//   store SCAN SLOT SEED          byte i of the slot = (SEED + 7 i) mod 256, published with frame
//                                 number SLOT + 1, camera timestamp 1000 + SEED and camera frame
//                                 id 2000 + SEED (raw: the frame number alone, stored last)
//   header SCAN CAMERA SCANINDEX NUMBER
//                                 all 16 header bytes through SetBufferInfo; the reserved bytes
//                                 read 1 to 8
//   clear SCAN                    ClearBuffer
//   start SCAN                    a new acquisition: frame number 0, no frames stored
//   run SCAN                      publishes frames into the next slots as fast as it can, on a
//                                 thread of its own, every 8-byte word of a frame holding its
//                                 sequence number (filled into a frame of its own first, then
//                                 copied in, as a camera's frame is), until stop
//   stop                          ends the run
//   quit                          lets go of the blocks and exits 0 (as does the end of input)
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CameraBlock.h"
#include "CameraBuffer.h"
#include "Win32.h"

namespace {

std::uint64_t Now()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Blocks without companions, made through the Win32 calls directly. Threads: the main thread.
struct RawBlocks {
    std::vector<HANDLE> mappings;
    std::vector<unsigned char*> views;

    ~RawBlocks()
    {
        for (unsigned char* view : views) {
            UnmapViewOfFile(view);
        }
        for (HANDLE mapping : mappings) {
            CloseHandle(mapping);
        }
    }
};

// The blocks of one base name and what the commands do to them.
//
// Threads: the main thread calls every member; a run publishes on a thread of its own, and the
// other commands that write are refused until it stops.
class Writer {
public:
    Writer(int width, int height, int channels, int frames)
        : m_nFrames(frames), m_nFrameBytes(static_cast<std::size_t>(width) * height * channels)
    {
    }
    ~Writer() { Stop(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // The blocks with companions, each claimed and started.
    bool Create(const std::string& base, int width, int height, int channels, int scans, const char* format)
    {
        if (m_Buffer.CreateBuffer(width, height, channels, m_nFrames, CString(base.c_str()), scans) != 1) {
            m_Reason = m_Buffer.GetCreateReason();
            return false;
        }
        m_Published.assign(static_cast<std::size_t>(scans), 0);
        for (int scan = 0; scan < scans; ++scan) {
            if (m_Buffer.ClaimWriter(scan, format) != 1) {
                m_Reason = m_Buffer.GetCreateReason();
                return false;
            }
            m_Buffer.BeginAcquisition(scan, 0, 0);
        }
        return true;
    }

    // Bare blocks without companions, through the Win32 calls.
    bool CreateRaw(const std::string& base, int scans)
    {
        m_bRaw = true;
        const std::uint64_t size = sizeof(CCameraBufferInfo) + m_nFrameBytes * static_cast<std::uint64_t>(m_nFrames);
        for (int scan = 0; scan < scans; ++scan) {
            const std::string name = CameraBlockName(base, scan);
            HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                static_cast<DWORD>(size), name.c_str());
            void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0) : nullptr;
            if (mapping != nullptr) {
                m_Raw.mappings.push_back(mapping);
            }
            if (view == nullptr) {
                m_Reason = "the block " + name + " could not be created";
                return false;
            }
            m_Raw.views.push_back(static_cast<unsigned char*>(view));
        }
        return true;
    }

    const std::string& Reason() const { return m_Reason; }

    bool Store(int scan, int slot, int seed)
    {
        if (Slot(scan, slot) == nullptr || m_Running.joinable()) {
            return false;
        }
        std::vector<unsigned char> frame(m_nFrameBytes);
        for (std::size_t i = 0; i < frame.size(); ++i) {
            frame[i] = static_cast<unsigned char>((static_cast<std::size_t>(seed) + 7 * i) & 0xFF);
        }
        CCameraFrameStamp stamp;
        stamp.m_nReceiveTime = Now();
        stamp.m_nCameraTimestamp = 1000 + static_cast<std::uint64_t>(seed);
        stamp.m_nCameraFrameId = 2000 + static_cast<std::uint64_t>(seed);
        Publish(scan, slot, frame.data(), stamp);
        return true;
    }

    bool SetHeader(int scan, int camera, int scanIndex, int number)
    {
        CCameraBufferInfo info;
        for (int i = 0; i < 8; ++i) {
            info.m_Reserved[i] = static_cast<unsigned char>(i + 1);
        }
        info.m_nCameraIndex = static_cast<short>(camera);
        info.m_nHeaderScanIndex = static_cast<short>(scanIndex);
        info.m_nFrameNumber = number;
        if (!m_bRaw) {
            return m_Buffer.SetBufferInfo(scan, &info) == 1;
        }
        CCameraBufferInfo* header = Header(scan);
        if (header == nullptr) {
            return false;
        }
        std::memcpy(header->m_Reserved, info.m_Reserved, sizeof info.m_Reserved);
        StoreHeader(header, camera, scanIndex, number);
        return true;
    }

    bool Clear(int scan)
    {
        if (m_Running.joinable()) {
            return false;
        }
        if (!m_bRaw) {
            return m_Buffer.ClearBuffer(scan) == 1;
        }
        unsigned char* slots = Slot(scan, 0);
        if (slots != nullptr) {
            std::memset(slots, 0, m_nFrameBytes * static_cast<std::size_t>(m_nFrames));
        }
        return slots != nullptr;
    }

    bool Start(int scan)
    {
        if (m_bRaw || Header(scan) == nullptr || m_Running.joinable()) {
            return false;
        }
        const CCameraBufferInfo header = LoadHeader(m_Buffer.GetBufferInfo(scan));
        m_Buffer.BeginAcquisition(scan, header.m_nCameraIndex, header.m_nHeaderScanIndex);
        m_Published[static_cast<std::size_t>(scan)] = 0;
        return true;
    }

    bool Run(int scan)
    {
        if (m_bRaw || Header(scan) == nullptr || m_Running.joinable() || m_nFrameBytes % 8 != 0) {
            return false;
        }
        m_bStop.store(false, std::memory_order_release);
        m_Running = std::thread([this, scan] {
            std::vector<std::uint64_t> frame(m_nFrameBytes / 8);
            int slot = LoadHeader(m_Buffer.GetBufferInfo(scan)).m_nFrameNumber - 1;
            while (!m_bStop.load(std::memory_order_relaxed)) {
                const std::uint64_t sequence = m_Published[static_cast<std::size_t>(scan)] + 1;
                for (std::uint64_t& word : frame) {
                    word = sequence;
                }
                slot = (slot + 1) % m_nFrames;
                CCameraFrameStamp stamp;
                stamp.m_nReceiveTime = Now();
                stamp.m_nCameraFrameId = sequence;
                Publish(scan, slot, reinterpret_cast<const unsigned char*>(frame.data()), stamp);
            }
        });
        return true;
    }

    bool Stop()
    {
        if (!m_Running.joinable()) {
            return false;
        }
        m_bStop.store(true, std::memory_order_release);
        m_Running.join();
        return true;
    }

    void Release()
    {
        Stop();
        m_Buffer.DeleteBuffer();
    }

private:
    CCameraBufferInfo* Header(int scan)
    {
        if (!m_bRaw) {
            return m_Buffer.GetBufferInfo(scan);
        }
        return scan >= 0 && scan < static_cast<int>(m_Raw.views.size())
                   ? reinterpret_cast<CCameraBufferInfo*>(m_Raw.views[static_cast<std::size_t>(scan)])
                   : nullptr;
    }

    unsigned char* Slot(int scan, int slot)
    {
        CCameraBufferInfo* header = Header(scan);
        if (header == nullptr || slot < 0 || slot >= m_nFrames) {
            return nullptr;
        }
        return reinterpret_cast<unsigned char*>(header + 1) + static_cast<std::size_t>(slot) * m_nFrameBytes;
    }

    // Publishes the frame in source into slot as the frame-arrival path does: BeginFrame, the copy,
    // PublishFrame, WakeReaders (raw: the copy, then the frame number last).
    void Publish(int scan, int slot, const unsigned char* source, const CCameraFrameStamp& stamp)
    {
        CCameraBufferInfo* shared = Header(scan);
        if (shared == nullptr) {
            return;
        }
        const CCameraBufferInfo header = LoadHeader(shared);
        if (m_bRaw) {
            std::memcpy(Slot(scan, slot), source, m_nFrameBytes);
            StoreHeader(shared, header.m_nCameraIndex, header.m_nHeaderScanIndex, slot + 1);
            return;
        }
        unsigned char* data = m_Buffer.BeginFrame(scan, slot);
        std::memcpy(data, source, m_nFrameBytes);
        m_Buffer.PublishFrame(scan, slot, header.m_nCameraIndex, header.m_nHeaderScanIndex, stamp);
        m_Buffer.WakeReaders(scan);
        ++m_Published[static_cast<std::size_t>(scan)];
    }

    CCameraBuffer m_Buffer;
    RawBlocks m_Raw;
    bool m_bRaw = false;
    int m_nFrames;
    std::size_t m_nFrameBytes;
    std::vector<std::uint64_t> m_Published;  // frames stored per scan since its acquisition started
    std::thread m_Running;
    std::atomic<bool> m_bStop{false};
    std::string m_Reason;
};

bool Run(Writer& writer, const std::string& line, bool& quit)
{
    std::istringstream in(line);
    std::string command;
    in >> command;
    int a = 0, b = 0, c = 0, d = 0;
    if (command == "store") {
        return static_cast<bool>(in >> a >> b >> c) && writer.Store(a, b, c);
    }
    if (command == "header") {
        return static_cast<bool>(in >> a >> b >> c >> d) && writer.SetHeader(a, b, c, d);
    }
    if (command == "clear") {
        return static_cast<bool>(in >> a) && writer.Clear(a);
    }
    if (command == "start") {
        return static_cast<bool>(in >> a) && writer.Start(a);
    }
    if (command == "run") {
        return static_cast<bool>(in >> a) && writer.Run(a);
    }
    if (command == "stop") {
        return writer.Stop();
    }
    if (command == "quit") {
        quit = true;
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> positional;
    std::string format;
    bool raw = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--raw") {
            raw = true;
        } else if (arg == "--format" && i + 1 < argc) {
            format = argv[++i];
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 5 && positional.size() != 6) {
        std::cerr << "usage: python_block_writer BASE WIDTH HEIGHT CHANNELS FRAMES [SCANS] [--format NAME] [--raw]"
                  << std::endl;
        return 2;
    }
    const int width = std::atoi(positional[1].c_str());
    const int height = std::atoi(positional[2].c_str());
    const int channels = std::atoi(positional[3].c_str());
    const int frames = std::atoi(positional[4].c_str());
    const int scans = positional.size() == 6 ? std::atoi(positional[5].c_str()) : 1;
    Writer writer(width, height, channels, frames);
    const bool created =
        raw ? writer.CreateRaw(positional[0], scans)
            : writer.Create(positional[0], width, height, channels, scans, format.empty() ? nullptr : format.c_str());
    if (!created) {
        std::cout << "failed " << writer.Reason() << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::string line;
    bool quit = false;
    while (!quit && std::getline(std::cin, line)) {
        std::cout << (Run(writer, line, quit) ? "ok" : "error") << std::endl;
    }
    writer.Release();
    return 0;
}
