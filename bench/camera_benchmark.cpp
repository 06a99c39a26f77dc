// Benchmarks of the simulated camera end to end: at full speed (frame_rate 0, pattern black) the
// grabber's transfer thread, the frame-arrival path and the host notification, frames per second
// beside the limit of the geometry; at a set frame rate, how closely the frames keep to it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "BenchmarkList.h"
#include "CameraControl_Sapera.h"

namespace camctl_bench {

namespace {

constexpr auto kFrameDeadline = std::chrono::seconds(10);
constexpr int kWarmUpFrames = 8;

// The back end, able to have its transfer thread measure the limit between two frames, so that
// the limit and the frames come from the same processor.
class BenchCamera : public CCameraControl_Sapera {
public:
    explicit BenchCamera(LimitProbe& probe) : m_Probe(probe) {}
    ~BenchCamera() override { Abort(); }

    void XferCallback(SapXferCallbackInfo* info) override
    {
        if (m_bProbe.load(std::memory_order_acquire)) {
            m_Probe.Pass();
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_bProbe.store(false, std::memory_order_release);
            }
            m_Probed.notify_all();
        }
        CCameraControl_Sapera::XferCallback(info);
    }

    // Has the transfer thread measure the limit before its next frame and waits until it has;
    // false when the deadline passes first (the camera has stopped).
    bool ProbeOnTransferThread()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_bProbe.store(true, std::memory_order_release);
        return m_Probed.wait_for(lock, kFrameDeadline, [&] { return !m_bProbe.load(std::memory_order_acquire); });
    }

private:
    LimitProbe& m_Probe;
    std::atomic<bool> m_bProbe{false};
    std::mutex m_Mutex;
    std::condition_variable m_Probed;
};

void BM_Camera(benchmark::State& state, Geometry geometry)
{
    CameraRig rig(state, geometry);
    if (!rig.Ok()) {
        return;
    }
    LimitProbe& probe = rig.Probe();
    const CCameraControlInfo& info = rig.Info();
    BenchCamera controller(probe);
    CountingHost host;
    if (controller.Connect(info) != 1) {
        state.SkipWithError("the simulated camera could not be connected");
        return;
    }
    controller.ClearSharedMemory(0);
    controller.SetCC2P(&host);
    // The limit is measured on the transfer thread before and after the frames that are timed.
    if (controller.Grab() != 1 || !controller.ProbeOnTransferThread() || !host.WaitFor(host.Frames() + kWarmUpFrames)) {
        state.SkipWithError("the simulated camera delivered no frames");
        return;
    }

    // Each iteration is one frame arriving; the camera runs on its own thread throughout.
    const long long first = host.Frames();
    long long next = first;
    const Stopwatch watch;
    for (auto _ : state) {
        if (!host.WaitFor(++next)) {
            state.SkipWithError("the simulated camera stopped delivering frames");
            break;
        }
    }
    const double seconds = watch.Seconds();
    const bool probed = controller.ProbeOnTransferThread();
    controller.Abort();
    controller.SetCC2P(nullptr);
    if (!probed) {
        state.SkipWithError("the simulated camera stopped before the limit was measured");
        return;
    }
    const double frames = static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(geometry.Bytes()));
    state.counters["fps"] = seconds > 0.0 ? frames / seconds : 0.0;
    ReportRatio(state, geometry, probe, frames, seconds);
}

// Records when each frame reached the host, into room reserved beforehand, so that the
// notification stays as cheap as the frame-arrival path around it.
class TimingHost : public ICameraControl2Parent {
public:
    explicit TimingHost(std::size_t frames) { m_Times.reserve(frames); }

    void OnFrameGrabbed(int, int, int) override
    {
        const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
        bool full = false;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (m_Times.size() < m_Times.capacity()) {
                m_Times.push_back(now);
            }
            full = m_Times.size() == m_Times.capacity();
        }
        if (full) {
            m_Changed.notify_one();
        }
    }
    void OnGrabCompleted(int, int) override {}

    // The times once every reserved one is taken; empty when the deadline passes first.
    std::vector<std::chrono::steady_clock::time_point> WaitForAll(std::chrono::seconds deadline)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (!m_Changed.wait_for(lock, deadline, [&] { return m_Times.size() == m_Times.capacity(); })) {
            return {};
        }
        return m_Times;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::chrono::steady_clock::time_point> m_Times;
};

// The simulated camera at a set rate: each iteration is a grab of a run of frames. Reported: the
// rate the run gave over the rate asked for ("rate_ratio"), and how far the intervals between
// frames stray from the period, median and 99th percentile of the absolute deviation in
// microseconds. The first interval, which includes the start, is left out.
void BM_FrameRate(benchmark::State& state, double frameRate)
{
    const Geometry geometry{640, 480, 1};
    const CameraFile camera(geometry, frameRate);
    if (camera.Path().empty()) {
        state.SkipWithError("the camera file could not be written");
        return;
    }
    const CCameraControlInfo info = CameraInfo(geometry, camera.Path());
    const std::size_t frames = static_cast<std::size_t>(std::max(20.0, frameRate)) + 1;  // about a second
    const double period = 1.0 / frameRate;
    std::vector<double> deviations;
    double rateRatios = 0.0;
    for (auto _ : state) {
        CCameraControl_Sapera controller;
        TimingHost host(frames);
        if (controller.Connect(info) != 1) {
            state.SkipWithError("the simulated camera could not be connected");
            return;
        }
        controller.SetCC2P(&host);
        if (controller.Grab() != 1) {
            state.SkipWithError("the simulated camera did not start");
            return;
        }
        const std::vector<std::chrono::steady_clock::time_point> times =
            host.WaitForAll(std::chrono::seconds(static_cast<long>(3.0 * static_cast<double>(frames) * period) + 10));
        controller.Abort();
        controller.SetCC2P(nullptr);
        if (times.size() < 3) {
            state.SkipWithError("the simulated camera did not deliver its frames in time");
            return;
        }
        for (std::size_t i = 2; i < times.size(); ++i) {
            const double interval = std::chrono::duration<double>(times[i] - times[i - 1]).count();
            deviations.push_back(std::fabs(interval - period));
        }
        const double run = std::chrono::duration<double>(times.back() - times[1]).count();
        rateRatios += run > 0.0 ? (static_cast<double>(times.size() - 2) / run) / frameRate : 0.0;
    }
    std::sort(deviations.begin(), deviations.end());
    state.counters["rate_ratio"] = rateRatios / static_cast<double>(state.iterations());
    state.counters["dev_median_us"] = deviations[deviations.size() / 2] * 1e6;
    state.counters["dev_p99_us"] = deviations[std::min(deviations.size() - 1, deviations.size() * 99 / 100)] * 1e6;
}

}  // namespace

void RegisterCameraBenchmarks(const Geometry& geometry)
{
    benchmark::RegisterBenchmark(("BM_Camera/" + geometry.Name()).c_str(), BM_Camera, geometry)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

void RegisterFrameRateBenchmarks()
{
    for (const double rate : {20.0, 200.0}) {
        benchmark::RegisterBenchmark(("BM_FrameRate/fps:" + std::to_string(static_cast<int>(rate))).c_str(),
                                     BM_FrameRate, rate)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace camctl_bench
