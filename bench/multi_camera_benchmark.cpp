// Benchmarks of several cameras on one machine, one controller each, every one storing into its
// own block at the same time: two, four and eight simulated 12-megapixel cameras at full speed
// beside as many threads copying frames in the cameras' own memory, and a realistic load of four
// cameras at a set frame rate with each one's frame-rate precision and arrival times and the
// process's share of the processors.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "BenchmarkList.h"
#include "CameraControl_Sapera.h"

namespace camctl_bench {

namespace {

using Clock = std::chrono::steady_clock;

const Geometry kFullSpeedGeometry{4096, 3000, 1};  // the 12-megapixel camera
const Geometry kRealisticGeometry{2448, 2048, 1};
constexpr double kRealisticFrameRate = 150.0;
constexpr int kRealisticCameras = 4;

constexpr double kFullSpeedSeconds = 0.6;  // a measured window of the cameras at full speed
constexpr int kFullSpeedRounds = 3;        // windows per iteration
// Each copy of the limit beside them, measured before and after each window: as long as a window,
// since the machine's share of bandwidth among processors drifts more the longer a run.
constexpr double kFullSpeedLimitSeconds = kFullSpeedSeconds;
constexpr double kRealisticSeconds = 4.0;  // a measured window of the cameras at the set frame rate
constexpr double kPacedSeconds = 1.0;      // the limit at the cameras' pace, before and after each window
constexpr double kLimitSeconds = 0.25;     // each copy of the limit without pause beside them
constexpr long long kWarmUpFrames = 8;
constexpr auto kStartDeadline = std::chrono::seconds(20);
constexpr auto kPoll = std::chrono::milliseconds(1);

// The back end counting its frames and recording, for as many frames as it has room for, when
// each entered the frame-arrival path (XferCallback) and how long the path took; it also notes
// the addresses of its grabber buffers as frames arrive in them, for the limit in its own memory.
// The transfer thread alone writes; the benchmark's thread reads the count while the camera runs
// and everything else once the transfer has stopped, which orders it after the transfer thread's
// writes.
class CountingCamera : public CCameraControl_Sapera {
public:
    CountingCamera(std::size_t records, std::size_t buffers) : m_Starts(records), m_Seconds(records)
    {
        m_Sources.reserve(buffers);
    }
    ~CountingCamera() override { Abort(); }

    void XferCallback(SapXferCallbackInfo* info) override
    {
        const Clock::time_point start = Clock::now();
        if (m_Sources.size() < m_Sources.capacity()) {
            NoteSource();
        }
        CCameraControl_Sapera::XferCallback(info);
        const Clock::time_point end = Clock::now();
        const long long frame = m_nFrames.load(std::memory_order_relaxed);
        if (static_cast<std::size_t>(frame) < m_Starts.size()) {
            m_Starts[static_cast<std::size_t>(frame)] = start;
            m_Seconds[static_cast<std::size_t>(frame)] = std::chrono::duration<double>(end - start).count();
        }
        m_nFrames.store(frame + 1, std::memory_order_release);
    }

    long long Frames() const { return m_nFrames.load(std::memory_order_acquire); }
    // While no transfer runs.
    void ResetCount() { m_nFrames.store(0, std::memory_order_relaxed); }
    std::size_t Recorded() const { return std::min(static_cast<std::size_t>(Frames()), m_Starts.size()); }
    Clock::time_point Start(std::size_t frame) const { return m_Starts[frame]; }
    double Seconds(std::size_t frame) const { return m_Seconds[frame]; }

    // The slots of the block and the grabber buffers seen so far; empty sources until every
    // buffer has been seen.
    CopyTargets Targets() const
    {
        CopyTargets targets;
        for (int slot = 0; m_pFrameBuffer != nullptr && slot < m_nFrameCount; ++slot) {
            if (unsigned char* address = m_pFrameBuffer->GetBufferData(0, slot)) {
                targets.m_Slots.push_back(address);
            }
        }
        if (m_Sources.size() == m_Sources.capacity()) {
            targets.m_Sources = m_Sources;
        }
        return targets;
    }

private:
    void NoteSource()
    {
        void* address = nullptr;
        if (m_pBuffers == nullptr || !m_pBuffers->GetAddress(&address) || address == nullptr) {
            return;
        }
        const auto* source = static_cast<const unsigned char*>(address);
        if (std::find(m_Sources.begin(), m_Sources.end(), source) == m_Sources.end()) {
            m_Sources.push_back(source);  // within the capacity reserved: no allocation
        }
        m_pBuffers->ReleaseAddress(address);
    }

    std::vector<Clock::time_point> m_Starts;
    std::vector<double> m_Seconds;
    std::vector<const unsigned char*> m_Sources;
    // A line of its own: the benchmark's thread polls it while the transfer thread writes it.
    alignas(64) std::atomic<long long> m_nFrames{0};
};

// Cameras of one geometry and frame rate, each with its controller and block, and the limit of
// as many threads in the cameras' own memory.
// When something cannot be made, Ok() is false and the benchmark has been skipped with the
// reason. Threads: the benchmark's thread.
class CameraGroup {
public:
    CameraGroup(benchmark::State& state, const Geometry& geometry, int cameras, double frameRate, int flipMode,
                std::size_t records)
        : m_File(geometry, frameRate)
    {
        if (m_File.Path().empty()) {
            state.SkipWithError("the camera file could not be written");
            return;
        }
        // Connected one after another on this thread, as a host does.
        for (int i = 0; i < cameras; ++i) {
            const CCameraControlInfo info = CameraInfo(geometry, m_File.Path());
            std::unique_ptr<CountingCamera> camera(
                new (std::nothrow) CountingCamera(records, static_cast<std::size_t>(info.m_nBufferCount)));
            if (!camera || camera->Connect(info) != 1) {
                state.SkipWithError("a simulated camera could not be connected");
                return;
            }
            camera->ClearSharedMemory(0);  // every slot's pages are in place before the first frame
            camera->SetFlipMode(flipMode);
            camera->SetCC2P(&m_Host);
            m_Cameras.push_back(std::move(camera));
        }
        // A first run shows each camera all its grabber buffers.
        std::vector<CopyTargets> targets;
        const bool ran = Start(SourcesFor(geometry) + 1);
        Stop();
        for (const std::unique_ptr<CountingCamera>& camera : m_Cameras) {
            targets.push_back(camera->Targets());
        }
        m_pLimit.reset(new (std::nothrow) ConcurrentLimit(geometry, std::move(targets)));
        if (!ran || !m_pLimit || !m_pLimit->Ok()) {
            state.SkipWithError("the simulated cameras did not deliver frames into every grabber buffer");
            return;
        }
        m_bOk = true;
    }

    ~CameraGroup()
    {
        Stop();
        for (std::unique_ptr<CountingCamera>& camera : m_Cameras) {
            if (camera) {
                camera->SetCC2P(nullptr);
            }
        }
    }

    CameraGroup(const CameraGroup&) = delete;
    CameraGroup& operator=(const CameraGroup&) = delete;

    bool Ok() const { return m_bOk; }
    CountingCamera& Camera(int i) { return *m_Cameras[static_cast<std::size_t>(i)]; }
    ConcurrentLimit& Limit() { return *m_pLimit; }

    // Starts every camera and waits until each has stored frames frames: false when one did not
    // start or the deadline passed first.
    bool Start(long long frames = kWarmUpFrames)
    {
        for (std::unique_ptr<CountingCamera>& camera : m_Cameras) {
            camera->ResetCount();
            if (camera->Grab() != 1) {
                return false;
            }
        }
        const Clock::time_point deadline = Clock::now() + kStartDeadline;
        for (std::unique_ptr<CountingCamera>& camera : m_Cameras) {
            while (camera->Frames() < frames) {
                if (Clock::now() > deadline) {
                    return false;
                }
                std::this_thread::sleep_for(kPoll);
            }
        }
        return true;
    }

    void Stop()
    {
        for (std::unique_ptr<CountingCamera>& camera : m_Cameras) {
            if (camera) {
                camera->Abort();
            }
        }
    }

    std::vector<long long> Counts() const
    {
        std::vector<long long> counts;
        for (const std::unique_ptr<CountingCamera>& camera : m_Cameras) {
            counts.push_back(camera->Frames());
        }
        return counts;
    }

private:
    CameraFile m_File;
    IdleHost m_Host;
    std::vector<std::unique_ptr<CountingCamera>> m_Cameras;
    std::unique_ptr<ConcurrentLimit> m_pLimit;
    bool m_bOk = false;
};

// A window of the cameras running: its length, each camera's frames and the processor time of
// the process in it.
struct Window {
    Clock::time_point m_Begin;
    Clock::time_point m_End;
    std::vector<long long> m_Frames;
    double m_dCpuSeconds = 0.0;

    double Seconds() const { return std::chrono::duration<double>(m_End - m_Begin).count(); }
};

// Runs the cameras for the seconds of a window, after their warm-up; false when they did not
// start.
bool RunWindow(CameraGroup& group, double seconds, Window& window)
{
    if (!group.Start()) {
        group.Stop();
        return false;
    }
    const std::vector<long long> before = group.Counts();
    const double cpuBefore = ProcessCpuSeconds();
    window.m_Begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    window.m_End = Clock::now();
    const double cpuAfter = ProcessCpuSeconds();
    const std::vector<long long> after = group.Counts();
    group.Stop();
    window.m_Frames.clear();
    for (std::size_t i = 0; i < after.size(); ++i) {
        window.m_Frames.push_back(after[i] - before[i]);
    }
    window.m_dCpuSeconds = cpuAfter - cpuBefore;
    return true;
}

double Percentile(std::vector<double>& values, int percent)
{
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * static_cast<std::size_t>(percent) / 100)];
}

// Cameras at full speed, all at once; each iteration a few windows, each after a measurement of
// the limit, and one more measurement of the limit after the last. Reported: the cameras'
// aggregate bytes per second over the limit's aggregate ("ratio"), the slowest camera over its
// fair share of the limit ("slowest_share"), the limit's slowest thread over the same share, the
// smallest ratio of a camera to the limit's thread in its own memory ("slowest_own"), both
// aggregates in GB/s, the frames per second of the slowest and the fastest camera and the
// processors the process kept busy ("cpu_cores").
void BM_MultiCamera(benchmark::State& state, int cameras, int flipMode)
{
    const Geometry& geometry = kFullSpeedGeometry;
    CameraGroup group(state, geometry, cameras, 0.0, flipMode, 0);
    if (!group.Ok()) {
        return;
    }
    std::vector<double> frames(static_cast<std::size_t>(cameras), 0.0);
    double seconds = 0.0;
    double cpuSeconds = 0.0;
    for (auto _ : state) {
        // Windows and limits alternate, so that both see the machine's load of the moment.
        double iteration = 0.0;
        for (int round = 0; round < kFullSpeedRounds; ++round) {
            group.Limit().Measure(kFullSpeedLimitSeconds);
            Window window;
            if (!RunWindow(group, kFullSpeedSeconds, window)) {
                state.SkipWithError("the simulated cameras did not all deliver frames");
                return;
            }
            for (std::size_t i = 0; i < frames.size(); ++i) {
                frames[i] += static_cast<double>(window.m_Frames[i]);
            }
            iteration += window.Seconds();
            cpuSeconds += window.m_dCpuSeconds;
        }
        group.Limit().Measure(kFullSpeedLimitSeconds);
        seconds += iteration;
        state.SetIterationTime(iteration);
    }
    const double bytes = static_cast<double>(geometry.Bytes());
    // Each camera over the limit's thread in its own memory: apart from how the machine shares its
    // bandwidth out among processors and memory, what one camera's path leaves of its own thread's.
    double slowestOwn = 0.0;
    for (int i = 0; i < cameras; ++i) {
        const double rate = seconds > 0.0 ? frames[static_cast<std::size_t>(i)] * bytes / seconds : 0.0;
        const double own = group.Limit().ThreadRate(i) > 0.0 ? rate / group.Limit().ThreadRate(i) : 0.0;
        slowestOwn = i == 0 ? own : std::min(slowestOwn, own);
    }
    state.counters["slowest_own"] = slowestOwn;
    const double slowest = *std::min_element(frames.begin(), frames.end());
    const double fastest = *std::max_element(frames.begin(), frames.end());
    double total = 0.0;
    for (const double f : frames) {
        total += f;
    }
    const ConcurrentLimit& limit = group.Limit();
    const double aggregate = seconds > 0.0 ? total * bytes / seconds : 0.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(total * bytes));
    state.counters["ratio"] = limit.Limit() > 0.0 ? aggregate / limit.Limit() : 0.0;
    state.counters["slowest_share"] = limit.Share() > 0.0 ? slowest * bytes / seconds / limit.Share() : 0.0;
    state.counters["aggregate_GBps"] = aggregate / 1e9;
    state.counters["limit_GBps"] = limit.Limit() / 1e9;
    state.counters["limit_slowest_share"] = limit.SlowestShare();
    state.counters["memcpy_GBps"] = limit.MemcpyAggregate() / 1e9;
    state.counters["stream_GBps"] = limit.StreamAggregate() / 1e9;
    state.counters["slowest_fps"] = seconds > 0.0 ? slowest / seconds : 0.0;
    state.counters["fastest_fps"] = seconds > 0.0 ? fastest / seconds : 0.0;
    state.counters["cpu_cores"] = seconds > 0.0 ? cpuSeconds / seconds : 0.0;
}

// Cameras at a set frame rate, all at once; one window per iteration. Per camera c ("_c<c>"):
// the rate delivered over the rate asked for, how far the intervals between the frames' arrivals
// stray from the period (median and 99th percentile, µs), how long the frame-arrival path took
// per frame (median and 99th percentile, µs), and the median time of a frame at the limit copied
// at the same pace in the camera's memory, by as many threads as there are cameras, their frames
// spread over the period. Beside them: the time of a frame at the limit of as many threads
// copying without pause, the cameras' aggregate over that limit's, and the processors the
// process kept busy.
void BM_RealisticLoad(benchmark::State& state, int cameras, double frameRate)
{
    const Geometry& geometry = kRealisticGeometry;
    // Room for the frames of the warm-up, the window and the starts and stops around it.
    const std::size_t records = static_cast<std::size_t>(frameRate * (kRealisticSeconds + 10.0));
    CameraGroup group(state, geometry, cameras, frameRate, 0, records);
    if (!group.Ok()) {
        return;
    }
    const double period = 1.0 / frameRate;
    std::vector<std::vector<double>> deviations(static_cast<std::size_t>(cameras));
    std::vector<std::vector<double>> arrivals(static_cast<std::size_t>(cameras));
    std::vector<double> rateRatios(static_cast<std::size_t>(cameras), 0.0);
    double seconds = 0.0;
    double cpuSeconds = 0.0;
    double total = 0.0;
    for (auto _ : state) {
        group.Limit().Measure(kLimitSeconds);
        group.Limit().MeasurePaced(kPacedSeconds, period);
        Window window;
        if (!RunWindow(group, kRealisticSeconds, window)) {
            state.SkipWithError("the simulated cameras did not all deliver frames");
            return;
        }
        group.Limit().MeasurePaced(kPacedSeconds, period);
        group.Limit().Measure(kLimitSeconds);
        for (int c = 0; c < cameras; ++c) {
            const CountingCamera& camera = group.Camera(c);
            std::size_t first = 0;
            std::size_t last = 0;
            std::size_t inWindow = 0;
            for (std::size_t f = 0; f < camera.Recorded(); ++f) {
                const Clock::time_point start = camera.Start(f);
                if (start < window.m_Begin || start > window.m_End) {
                    continue;
                }
                if (inWindow++ == 0) {
                    first = f;
                } else {
                    const double interval = std::chrono::duration<double>(start - camera.Start(f - 1)).count();
                    deviations[static_cast<std::size_t>(c)].push_back(std::fabs(interval - period));
                }
                arrivals[static_cast<std::size_t>(c)].push_back(camera.Seconds(f));
                last = f;
            }
            if (inWindow < 3) {
                state.SkipWithError("a simulated camera delivered too few frames in the window");
                return;
            }
            const double run = std::chrono::duration<double>(camera.Start(last) - camera.Start(first)).count();
            rateRatios[static_cast<std::size_t>(c)] +=
                run > 0.0 ? static_cast<double>(inWindow - 1) / run / frameRate : 0.0;
        }
        for (const long long frames : window.m_Frames) {
            total += static_cast<double>(frames);
        }
        seconds += window.Seconds();
        cpuSeconds += window.m_dCpuSeconds;
        state.SetIterationTime(window.Seconds());
    }
    const double iterations = static_cast<double>(state.iterations());
    for (int c = 0; c < cameras; ++c) {
        const std::string suffix = "_c" + std::to_string(c);
        const std::size_t i = static_cast<std::size_t>(c);
        state.counters["rate_ratio" + suffix] = rateRatios[i] / iterations;
        state.counters["dev_median_us" + suffix] = Percentile(deviations[i], 50) * 1e6;
        state.counters["dev_p99_us" + suffix] = Percentile(deviations[i], 99) * 1e6;
        state.counters["arrival_median_us" + suffix] = Percentile(arrivals[i], 50) * 1e6;
        state.counters["arrival_p99_us" + suffix] = Percentile(arrivals[i], 99) * 1e6;
        state.counters["limit_paced_frame_us" + suffix] = group.Limit().PacedFrameSeconds(c) * 1e6;
    }
    const double bytes = static_cast<double>(geometry.Bytes());
    const ConcurrentLimit& limit = group.Limit();
    const double aggregate = seconds > 0.0 ? total * bytes / seconds : 0.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(total * bytes));
    state.counters["limit_shared_frame_us"] = limit.FrameSeconds() * 1e6;
    state.counters["aggregate_GBps"] = aggregate / 1e9;
    state.counters["limit_GBps"] = limit.Limit() / 1e9;
    state.counters["load_share"] = limit.Limit() > 0.0 ? aggregate / limit.Limit() : 0.0;
    state.counters["cpu_cores"] = seconds > 0.0 ? cpuSeconds / seconds : 0.0;
    state.counters["processors"] = static_cast<double>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

void RegisterMultiCameraBenchmarks()
{
    const std::string geometry = kFullSpeedGeometry.Name();
    for (const int mode : {0, 3}) {
        for (const int cameras : {2, 4, 8}) {
            benchmark::RegisterBenchmark(
                ("BM_MultiCamera/" + geometry + "/cameras:" + std::to_string(cameras) + "/mode:" + std::to_string(mode))
                    .c_str(),
                BM_MultiCamera, cameras, mode)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    // One camera alone first: what the load's figures are without the others.
    for (const int cameras : {1, kRealisticCameras}) {
        benchmark::RegisterBenchmark(
            ("BM_RealisticLoad/" + kRealisticGeometry.Name() + "/cameras:" + std::to_string(cameras) +
             "/fps:" + std::to_string(static_cast<int>(kRealisticFrameRate)))
                .c_str(),
            BM_RealisticLoad, cameras, kRealisticFrameRate)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace camctl_bench
