// The GenICam path beside Aravis's own capture: Aravis's fake GigE Vision camera at full speed,
// captured by Aravis alone and through the controller into the shared block, frames per second,
// failed frames and CPU per frame, Mono8 at 512 x 512 and 2048 x 2048. A program of its own: it
// starts the fake camera in the network namespace it runs in, which must have nothing but loopback
// (bash cmake/netns-run.sh build/bench/bin/camctl_genicam_benchmarks, as scripts/bench.sh does).
#include <arv.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CameraControl_Sapera.h"

extern char** environ;

namespace {

constexpr const char* kCameraAddress = "127.0.0.1";
// The settings both captures use: the fake's largest frame rate (its own thread is about as fast),
// a packet size that loopback carries whole, and the same number of buffers, enough for 16 ms of
// frames at 1000 per second: this shared machine stalls a thread now and then for up to about
// 10 ms, and either capture then loses frames with 8.
constexpr double kFrameRate = 1000.0;
constexpr int kPacketSize = 9000;
constexpr int kBuffers = 16;
constexpr int kSlots = 10;
constexpr double kSeconds = 2.0;        // timed per round
constexpr double kWarmUpSeconds = 0.3;  // streamed first, not timed
constexpr int kRounds = 5;              // rounds of the four benchmarks, one after another

using Clock = std::chrono::steady_clock;

double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// How many frames a GigE Vision camera sent from previous to id (its 16-bit ids run 1 to 65535
// on a circle): 1 for the next frame, 0 or more than half the circle for an earlier one that came
// late (a failed frame the stream closed after later ones), which the caller skips.
std::uint64_t Ahead(std::uint64_t previous, std::uint64_t id) { return (id + 0xFFFF - previous) % 0xFFFF; }

bool Late(std::uint64_t previous, std::uint64_t id)
{
    return previous != 0 && id != 0 && (Ahead(previous, id) == 0 || Ahead(previous, id) >= 0x8000);
}

// Frames a GigE Vision camera sent between two frame ids; 0 for an id that is not known (0).
std::uint64_t Missing(std::uint64_t previous, std::uint64_t id)
{
    return previous == 0 || id == 0 || Late(previous, id) ? 0 : Ahead(previous, id) - 1;
}

// Whether this process's network namespace has nothing but loopback: true, or false with why.
bool OnlyLoopback(std::string& why)
{
    struct if_nameindex* interfaces = if_nameindex();
    if (interfaces == nullptr) {
        why = "cannot list the network interfaces";
        return false;
    }
    for (const struct if_nameindex* entry = interfaces; entry->if_index != 0; ++entry) {
        if (std::string(entry->if_name) != "lo") {
            why = std::string("this network namespace has ") + entry->if_name +
                  ": run the benchmark through cmake/netns-run.sh";
        }
    }
    if_freenameindex(interfaces);
    return why.empty();
}

bool ControlPortBound()
{
    std::ifstream table("/proc/net/udp");
    std::string line;
    while (std::getline(table, line)) {
        if (line.find(" 0100007F:0F74 ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Aravis's fake GigE Vision camera as a child process, listening on loopback. Threads: main.
class FakeCamera {
public:
    ~FakeCamera()
    {
        if (m_Pid > 0) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
    }
    bool Start(std::string& why)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        char program[] = "arv-fake-gv-camera-0.8";
        char option[] = "-i";
        char address[] = "127.0.0.1";
        char* argv[] = {program, option, address, nullptr};
        const int error = posix_spawnp(&m_Pid, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            m_Pid = -1;
            why = "arv-fake-gv-camera-0.8 cannot be started (aravis-tools is not installed?)";
            return false;
        }
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (!ControlPortBound()) {
            if (Clock::now() > deadline) {
                why = "arv-fake-gv-camera-0.8 did not bind 127.0.0.1:3956 within 10 s";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    pid_t m_Pid = -1;
};

struct Figures {
    double frames = 0;  // whole frames received (Aravis) or stored (the controller)
    double failed = 0;  // frames the camera sent that were not: incomplete, or never there
    double lost = 0;    // of those, the frames that never arrived (no free buffer, or lost on the way)
    double seconds = 0;
    double cpuSeconds = 0;  // of this process, every thread
};

// Aravis alone: the camera opened by address, its stream popped and refilled, nothing copied.
bool CaptureWithAravis(int width, int height, Figures& figures, std::string& why)
{
    GError* error = nullptr;
    GInetAddress* local = g_inet_address_new_from_string(kCameraAddress);
    GInetAddress* remote = g_inet_address_new_from_string(kCameraAddress);
    ArvDevice* device = arv_gv_device_new(local, remote, &error);
    g_object_unref(local);
    g_object_unref(remote);
    ArvCamera* camera = device != nullptr ? arv_camera_new_with_device(device, &error) : nullptr;
    ArvStream* stream = nullptr;
    std::vector<std::unique_ptr<unsigned char[]>> memory;
    if (camera != nullptr) {
        arv_camera_set_region(camera, 0, 0, width, height, &error);
        if (error == nullptr) {
            arv_camera_set_pixel_format(camera, ARV_PIXEL_FORMAT_MONO_8, &error);
        }
        if (error == nullptr) {
            arv_camera_set_string(camera, "TriggerMode", "Off", &error);
        }
        if (error == nullptr) {
            arv_camera_set_float(camera, "AcquisitionFrameRate", kFrameRate, &error);
        }
        if (error == nullptr) {
            arv_camera_gv_set_packet_size(camera, kPacketSize, &error);
        }
        arv_camera_gv_set_packet_size_adjustment(camera, ARV_GV_PACKET_SIZE_ADJUSTMENT_NEVER);
        if (error == nullptr) {
            stream = arv_camera_create_stream(camera, nullptr, nullptr, &error);
        }
    }
    if (stream != nullptr) {
        const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        g_object_set(stream, "socket-buffer", ARV_GV_STREAM_SOCKET_BUFFER_FIXED, "socket-buffer-size",
                     static_cast<int>(std::max<std::size_t>(4 << 20, 2 * bytes)), nullptr);
        for (int i = 0; i < kBuffers; ++i) {
            memory.emplace_back(new unsigned char[bytes]());
            arv_stream_push_buffer(stream, arv_buffer_new(bytes, memory.back().get()));
        }
        arv_camera_start_acquisition(camera, &error);
    }
    if (error == nullptr && stream != nullptr) {
        std::uint64_t last = 0;
        bool counting = false;
        const Clock::time_point warmUp =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kWarmUpSeconds));
        Clock::time_point start;
        double cpuStart = 0.0;
        for (;;) {
            ArvBuffer* buffer = arv_stream_timeout_pop_buffer(stream, 1000000);
            const Clock::time_point now = Clock::now();
            if (!counting && now >= warmUp) {
                counting = true;
                start = now;
                cpuStart = ProcessCpuSeconds();
                last = 0;
            }
            if (buffer == nullptr) {
                if (counting && now - start > std::chrono::duration<double>(kSeconds)) {
                    break;
                }
                continue;
            }
            const std::uint64_t id = arv_buffer_get_frame_id(buffer);
            if (Late(last, id)) {
                arv_stream_push_buffer(stream, buffer);  // came late: counted already in the gap before it
                continue;
            }
            if (counting) {
                if (arv_buffer_get_status(buffer) == ARV_BUFFER_STATUS_SUCCESS) {
                    ++figures.frames;
                } else {
                    ++figures.failed;
                }
                figures.failed += static_cast<double>(Missing(last, id));
                figures.lost += static_cast<double>(Missing(last, id));
            }
            if (id != 0) {
                last = id;
            }
            arv_stream_push_buffer(stream, buffer);
            if (counting && now - start >= std::chrono::duration<double>(kSeconds)) {
                figures.seconds = std::chrono::duration<double>(now - start).count();
                figures.cpuSeconds = ProcessCpuSeconds() - cpuStart;
                break;
            }
        }
        arv_camera_stop_acquisition(camera, &error);
    }
    if (error != nullptr) {
        why = std::string("Aravis: ") + error->message;
        g_error_free(error);
    } else if (device == nullptr) {
        why = "Aravis: no camera";
    }
    if (stream != nullptr) {
        g_object_unref(stream);
    }
    if (camera != nullptr) {
        g_object_unref(camera);
    }
    if (device != nullptr) {
        g_object_unref(device);
    }
    return why.empty() && figures.seconds > 0.0;
}

// The controller's path: stored frames as the host is told of them, and the camera's frame ids of
// the frames filled last, from the frame grabber's buffer object. Threads: the notification on
// the frame grabber's thread, the rest on the main thread; the figures under m_Mutex.
class BenchController final : public CCameraControl_Sapera, public ICameraControl2Parent {
public:
    BenchController() : CCameraControl_Sapera(0) {}
    ~BenchController() override { Abort(); }

    void OnFrameGrabbed(int, int, int) override
    {
        SapFrameInfo info{};
        const bool known = m_pBuffers->GetFrameInfo(&info) != FALSE;
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_bCounting) {
            return;
        }
        ++m_Figures.frames;
        if (known && m_nLastId != 0) {
            m_Figures.failed += static_cast<double>(Missing(m_nLastId, info.m_nFrameId));
            m_Figures.lost += static_cast<double>(info.m_nDropped - m_nLastDropped);
        }
        if (known && info.m_nFrameId != 0) {
            m_nLastId = info.m_nFrameId;
            m_nLastDropped = info.m_nDropped;
        }
    }
    void OnGrabCompleted(int, int) override {}

    void Count(bool counting)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bCounting = counting;
        m_nLastId = 0;
    }
    Figures Taken()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Figures;
    }

private:
    std::mutex m_Mutex;
    bool m_bCounting = false;
    std::uint64_t m_nLastId = 0;
    std::uint64_t m_nLastDropped = 0;
    Figures m_Figures;
};

bool CaptureThroughController(int width, int height, Figures& figures, std::string& why)
{
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("camctl_genicam_bench_" + std::to_string(getpid()) + ".cfg");
    std::ofstream(file) << "source = genicam\ndevice = " << kCameraAddress << "\nwidth = " << width
                        << "\nheight = " << height << "\npixel_format = Mono8\nframe_rate = " << kFrameRate
                        << "\npacket_size = " << kPacketSize << "\n";
    BenchController controller;
    CCameraControlInfo info;
    info.m_nCameraNo = 900 + static_cast<int>(getpid() % 90);
    const std::string path = file.string();
    info.m_strConfigFile = path.c_str();
    info.m_nServerIndex = 0;
    info.m_nResourceIndex = 0;
    info.m_nBufferCount = kBuffers;
    info.m_nFrameCount = kSlots;
    const int connected = controller.Connect(info);
    std::filesystem::remove(file);
    if (connected != 1) {
        why = "Connect gave " + std::to_string(connected) + ": " + SapSimulator::GetLastError();
        return false;
    }
    controller.SetCC2P(&controller);
    if (controller.Grab() != 1) {
        why = "Grab refused: " + SapSimulator::GetLastError();
        return false;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));
    const double cpuStart = ProcessCpuSeconds();
    const Clock::time_point start = Clock::now();
    controller.Count(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    controller.Count(false);
    const Clock::time_point end = Clock::now();
    const double cpuEnd = ProcessCpuSeconds();
    controller.Abort();
    controller.SetCC2P(nullptr);
    controller.Disconnect();
    figures = controller.Taken();
    figures.seconds = std::chrono::duration<double>(end - start).count();
    figures.cpuSeconds = cpuEnd - cpuStart;
    return true;
}

// The figures of every repetition, by benchmark name, for the table at the end.
std::map<std::string, std::vector<Figures>>& Results()
{
    static std::map<std::string, std::vector<Figures>> results;
    return results;
}

void Run(benchmark::State& state, bool throughController)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    Figures figures;
    for (auto _ : state) {
        std::string why;
        figures = Figures();
        const bool ok = throughController ? CaptureThroughController(width, height, figures, why)
                                          : CaptureWithAravis(width, height, figures, why);
        if (!ok) {
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(figures.seconds);
    }
    state.counters["fps"] = figures.frames / figures.seconds;
    state.counters["failed"] = figures.failed;
    state.counters["lost"] = figures.lost;
    state.counters["cpu_us_per_frame"] = figures.frames > 0 ? 1e6 * figures.cpuSeconds / figures.frames : 0.0;
    Results()[std::string(throughController ? "controller" : "aravis") + " " + std::to_string(width) + "x" +
              std::to_string(height)]
        .push_back(figures);
}

void BM_AravisCapture(benchmark::State& state) { Run(state, false); }
void BM_GenICamPath(benchmark::State& state) { Run(state, true); }

// Rounds of the four, so that each of the controller's figures has Aravis's of the same moment
// beside it: the fake camera's own pace varies over a run.
void Register(int rounds)
{
    for (int round = 0; round < rounds; ++round) {
        for (const int side : {512, 2048}) {
            benchmark::RegisterBenchmark("BM_AravisCapture", BM_AravisCapture)
                ->Args({side, side})
                ->UseManualTime()
                ->Iterations(1);
            benchmark::RegisterBenchmark("BM_GenICamPath", BM_GenICamPath)
                ->Args({side, side})
                ->UseManualTime()
                ->Iterations(1);
        }
    }
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// The table of bench/README.md: per geometry the controller's rate over Aravis's, both rates,
// failed frames and CPU per frame (medians of the repetitions; failed frames summed).
void PrintTable()
{
    std::printf(
        "\n| geometry | controller / Aravis | controller fps | Aravis fps | failed (controller, Aravis) | "
        "CPU per frame us (controller, Aravis) | target 0.95, no failed frame |\n|---|---|---|---|---|---|---|\n");
    for (const char* geometry : {"512x512", "2048x2048"}) {
        const std::vector<Figures>& ours = Results()[std::string("controller ") + geometry];
        const std::vector<Figures>& theirs = Results()[std::string("aravis ") + geometry];
        if (ours.empty() || theirs.empty()) {
            continue;
        }
        const auto fps = [](const std::vector<Figures>& all) {
            std::vector<double> values;
            for (const Figures& f : all) {
                values.push_back(f.frames / f.seconds);
            }
            return Median(values);
        };
        const auto cpu = [](const std::vector<Figures>& all) {
            std::vector<double> values;
            for (const Figures& f : all) {
                values.push_back(f.frames > 0 ? 1e6 * f.cpuSeconds / f.frames : 0.0);
            }
            return Median(values);
        };
        const auto failed = [](const std::vector<Figures>& all) {
            double sum = 0;
            for (const Figures& f : all) {
                sum += f.failed;
            }
            return sum;
        };
        const double ratio = fps(ours) / fps(theirs);
        const bool met = ratio >= 0.95 && failed(ours) == 0;
        std::printf("| %s Mono8 | %.3f | %.1f | %.1f | %.0f, %.0f | %.1f, %.1f | %s |\n", geometry, ratio, fps(ours),
                    fps(theirs), failed(ours), failed(theirs), cpu(ours), cpu(theirs), met ? "met" : "not met");
    }
}

}  // namespace

// Exit code 77 (a skip, as cmake/netns-run.sh's) when the namespace has more than loopback or the
// fake camera cannot be started.
// Besides Google Benchmark's flags: --rounds=N (default 5).
int main(int argc, char** argv)
{
    int rounds = kRounds;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::max(1, std::atoi(argv[i] + 9));
        } else {
            args.push_back(argv[i]);
        }
    }
    Register(rounds);
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    std::string why;
    FakeCamera camera;
    if (!OnlyLoopback(why) || !camera.Start(why)) {
        std::printf("skipped: %s\n", why.c_str());
        return 77;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintTable();
    return 0;
}
