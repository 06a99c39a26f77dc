// The writer of the latency benchmark: a simulated camera at a set rate through the library into a
// new block, with what its Connect cost; grabbing starts when the benchmark says so.
//
//     camctl_latency_writer WIDTH HEIGHT SLOTS BUFFERS FRAMES RATE CAMERA
//
// Connects a controller to a simulated camera of WIDTH x HEIGHT x 1 (pattern black) at RATE frames
// a second with BUFFERS grabber buffers and a ring of SLOTS, and prints
//     ready BLOCK connect_ms=T rss_kb=R shmem_kb=S anon_kb=A faults=F
// (the process's resident memory after Connect, its shared and anonymous parts, and the minor page
// faults Connect took). On a line on its standard input it grabs FRAMES frames, prints
//     grabbed FRAMES faults=F seconds=S
// (the faults while grabbing) and, on its input's next line or its end, disconnects and leaves.
// bench/latency_benchmark.py drives it.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "CameraBlock.h"
#include "CameraControl.h"
#include "CameraControlInfo.h"
#include "LatencyReport.h"

namespace {

// A field of /proc/self/status in kB ("VmRSS", "RssShmem", "RssAnon"), -1 when missing.
long StatusKb(const char* field)
{
    std::FILE* file = std::fopen("/proc/self/status", "r");
    if (file == nullptr) {
        return -1;
    }
    char line[256];
    long value = -1;
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            value = std::strtol(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(file);
    return value;
}

// Counts the frames the controller stores. Threads: the grabber's callback thread notifies, the
// main thread waits.
class CFrameCounter : public ICameraControl2Parent {
public:
    void OnFrameGrabbed(int, int, int) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            ++m_nFrames;
        }
        m_Changed.notify_one();
    }
    void OnGrabCompleted(int, int) override {}
    bool WaitFor(long frames)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_nFrames >= frames; });
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    long m_nFrames = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT SLOTS BUFFERS FRAMES RATE CAMERA\n", argv[0]);
        return 2;
    }
    const int width = std::atoi(argv[1]);
    const int height = std::atoi(argv[2]);
    const int slots = std::atoi(argv[3]);
    const int buffers = std::atoi(argv[4]);
    const long frames = std::atol(argv[5]);
    const double rate = std::atof(argv[6]);
    const int camera = std::atoi(argv[7]);
    char config[] = "/tmp/camctl_latency_XXXXXX";
    const int fd = ::mkstemp(config);
    if (fd < 0) {
        std::perror("mkstemp");
        return 1;
    }
    const std::string text = "width = " + std::to_string(width) + "\nheight = " + std::to_string(height) +
                             "\nbytes_per_pixel = 1\nframe_rate = " + std::to_string(rate) + "\npattern = black\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) {
        std::remove(config);
        return 1;
    }

    std::unique_ptr<CCameraControl> controller(CameraControlNew(0));
    CCameraControlInfo info;
    info.m_nCameraNo = camera;
    info.m_strConfigFile = config;
    info.m_nServerIndex = 0;
    info.m_nResourceIndex = 0;
    info.m_nBufferCount = buffers;
    info.m_nFrameCount = slots;
    const long faultsBefore = latency::MinorFaults();
    const auto start = std::chrono::steady_clock::now();
    const int connected = controller != nullptr ? controller->Connect(info) : 0;
    const double connectMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::remove(config);
    if (connected != 1) {
        std::fprintf(stderr, "camctl_latency_writer: Connect failed\n");
        return 1;
    }
    std::printf("ready %s connect_ms=%.2f rss_kb=%ld shmem_kb=%ld anon_kb=%ld faults=%ld\n",
                CameraControllerBlockName(camera).c_str(), connectMs, StatusKb("VmRSS"), StatusKb("RssShmem"),
                StatusKb("RssAnon"), latency::MinorFaults() - faultsBefore);
    std::fflush(stdout);

    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        controller->Disconnect();
        return 1;
    }
    CFrameCounter counter;
    controller->SetCC2P(&counter);
    const long faultsGrab = latency::MinorFaults();
    const auto grabStart = std::chrono::steady_clock::now();
    const bool grabbed = controller->Grab() == 1 && counter.WaitFor(frames);
    controller->Abort();
    controller->SetCC2P(nullptr);
    std::printf("grabbed %ld faults=%ld seconds=%.3f\n", grabbed ? frames : 0L, latency::MinorFaults() - faultsGrab,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - grabStart).count());
    std::fflush(stdout);
    (void)std::fgets(line, sizeof line, stdin);
    controller->Disconnect();
    return grabbed ? 0 : 1;
}
