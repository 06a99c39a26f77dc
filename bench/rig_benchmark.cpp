// BM_Rig: four simulated cameras software-triggered together, read as sets by the rig reader, beside
// four threads woken by one condition variable (bare, and copying a frame each after waking) in the
// same seconds, and the copy limit of four cameras at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "BenchmarkList.h"
#include "CameraBlock.h"
#include "CameraRigReader.h"
#include "SapClassBasic.h"

namespace camctl_bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCameras = 4;
constexpr double kTriggerHz = 150.0;
constexpr double kWindowSeconds = 5.0;
constexpr int kSlots = 16;
const Geometry kRigGeometry{2448, 2048, 1};

double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// Four threads waiting on one condition variable, woken together by notify_all: each stamps the
// time it woke and, when given bytes to copy, then copies a frame of that size from a buffer of its
// own into another, as a camera's transfer thread copies its frame into its slot after it has
// stamped the receive time.
// Threads: made, read and destroyed by the benchmark's thread; Wake from the pacer's thread.
class CWokenThreads {
public:
    CWokenThreads(std::size_t copyBytes, int rounds) : m_nRounds(rounds)
    {
        for (int i = 0; i < kCameras; ++i) {
            m_Woken.emplace_back(static_cast<std::size_t>(rounds), Clock::time_point());
            m_Copies.emplace_back(copyBytes, static_cast<unsigned char>(i));
            m_Copies.emplace_back(copyBytes, 0);
        }
        for (int i = 0; i < kCameras; ++i) {
            m_Threads.emplace_back([this, i] { Run(i); });
        }
    }
    ~CWokenThreads()
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_bStop = true;
        }
        m_Changed.notify_all();
        for (std::thread& thread : m_Threads) {
            thread.join();
        }
    }
    CWokenThreads(const CWokenThreads&) = delete;
    CWokenThreads& operator=(const CWokenThreads&) = delete;

    void Wake()
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            ++m_nGeneration;
        }
        m_Changed.notify_all();
    }

    // The spread of each round's wake-ups (latest minus earliest, µs), once Wake is called no more.
    // A round that a thread missed (it came round after the next Wake) is left out.
    std::vector<double> Spreads()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<double> spreads;
        for (std::size_t k = 0; k < static_cast<std::size_t>(m_nRounds); ++k) {
            Clock::time_point first = m_Woken[0][k];
            Clock::time_point last = first;
            for (const auto& times : m_Woken) {
                first = std::min(first, times[k]);
                last = std::max(last, times[k]);
            }
            if (first != Clock::time_point()) {
                spreads.push_back(std::chrono::duration<double, std::micro>(last - first).count());
            }
        }
        return spreads;
    }

private:
    void Run(int i)
    {
        std::vector<Clock::time_point>& woken = m_Woken[static_cast<std::size_t>(i)];
        std::vector<unsigned char>& from = m_Copies[2 * static_cast<std::size_t>(i)];
        std::vector<unsigned char>& to = m_Copies[2 * static_cast<std::size_t>(i) + 1];
        std::unique_lock<std::mutex> lock(m_Mutex);
        std::uint64_t seen = 0;
        for (;;) {
            m_Changed.wait(lock, [&] { return m_bStop || m_nGeneration != seen; });
            if (m_bStop) {
                return;
            }
            seen = m_nGeneration;
            const Clock::time_point now = Clock::now();
            if (seen <= static_cast<std::uint64_t>(m_nRounds)) {
                woken[seen - 1] = now;
            }
            if (!from.empty()) {
                lock.unlock();
                std::memcpy(to.data(), from.data(), from.size());
                benchmark::DoNotOptimize(to.data());
                lock.lock();
            }
        }
    }

    const int m_nRounds;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::uint64_t m_nGeneration = 0;  // guarded by m_Mutex, as are the members below it
    bool m_bStop = false;
    std::vector<std::vector<Clock::time_point>> m_Woken;  // by thread, by round; empty: not woken
    std::vector<std::vector<unsigned char>> m_Copies;     // by thread: from, to
    std::vector<std::thread> m_Threads;
};

// Fires the software trigger of every camera of the process at a steady rate until stopped, and in
// every period wakes the peers too, a half and three quarters of a period after the trigger (once
// the rig's frames have been stored and read, at this rate): the peers are then measured in the
// same seconds as the rig, under the same load from elsewhere, without meeting its work.
// Threads: made and stopped by the benchmark's thread; fires on its own.
class CTriggerPacer {
public:
    CTriggerPacer(double hz, CWokenThreads& bare, CWokenThreads& copying)
        : m_Period(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz))),
          m_Bare(bare),
          m_Copying(copying),
          m_Thread([this] { Run(); })
    {
    }
    ~CTriggerPacer()
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_bStop = true;
        }
        m_Changed.notify_all();
        m_Thread.join();
    }
    long long Fired() const { return m_nFired.load(std::memory_order_acquire); }
    long long Short() const { return m_nShort.load(std::memory_order_acquire); }

private:
    void Run()
    {
        const auto stop = [this] { return m_bStop; };
        Clock::time_point next = Clock::now();
        std::unique_lock<std::mutex> lock(m_Mutex);
        while (!m_Changed.wait_until(lock, next, stop)) {
            lock.unlock();
            if (SapSimulator::FireSoftwareTrigger() < kCameras) {
                m_nShort.fetch_add(1, std::memory_order_relaxed);
            }
            m_nFired.fetch_add(1, std::memory_order_release);
            lock.lock();
            if (m_Changed.wait_until(lock, next + m_Period / 2, stop)) {
                break;
            }
            m_Bare.Wake();
            if (m_Changed.wait_until(lock, next + 3 * m_Period / 4, stop)) {
                break;
            }
            m_Copying.Wake();
            next = std::max(next + m_Period, Clock::now() - m_Period);
        }
    }

    const Clock::duration m_Period;
    CWokenThreads& m_Bare;
    CWokenThreads& m_Copying;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_bStop = false;
    std::atomic<long long> m_nFired{0};
    std::atomic<long long> m_nShort{0};
    std::thread m_Thread;
};

struct CControllerDeleter {
    void operator()(CCameraControl* control) const
    {
        control->Freeze();
        control->Disconnect();
        delete control;
    }
};

void BM_Rig(benchmark::State& state)
{
    const Geometry& geometry = kRigGeometry;
    CameraFile camera(geometry);
    std::vector<std::unique_ptr<CCameraControl, CControllerDeleter>> controllers;
    std::vector<std::string> blocks;
    IdleHost host;
    // Camera numbers of this run's own, so that its blocks meet no other run's.
    const int base = 1000 + static_cast<int>(std::hash<std::string>()(UniqueStem("rig")) % 30000);
    for (int i = 0; i < kCameras; ++i) {
        const int number = base + i;
        controllers.emplace_back(CameraControlNew(number));
        CCameraControlInfo info;
        info.m_nCameraNo = number;
        info.m_strConfigFile = camera.Path().c_str();
        info.m_nServerIndex = 0;
        info.m_nResourceIndex = 0;
        info.m_nBufferCount = 2;
        info.m_nFrameCount = kSlots;
        if (!controllers.back() || controllers.back()->Connect(info) != 1) {
            state.SkipWithError("a simulated camera of the rig did not connect");
            return;
        }
        controllers.back()->SetCC2P(&host);
        controllers.back()->SetTriggerMode(2, 1);
        controllers.back()->SetTriggerSource(0);
        blocks.push_back(CameraControllerBlockName(number));
    }
    // The copy limit of four cameras at once, in the cameras' own blocks and buffers of their own.
    std::vector<std::unique_ptr<unsigned char[]>> sources;
    std::vector<CopyTargets> targets;
    for (auto& controller : controllers) {
        CopyTargets target;
        for (int slot = 0; slot < kSlots; ++slot) {
            target.m_Slots.push_back(static_cast<unsigned char*>(controller->GetImageAddress(slot)));
        }
        for (int s = 0; s < 3; ++s) {
            sources.emplace_back(new unsigned char[geometry.Bytes()]());
            target.m_Sources.push_back(sources.back().get());
        }
        targets.push_back(target);
    }
    ConcurrentLimit limit(geometry, targets);
    if (!limit.Ok()) {
        state.SkipWithError("the copy limit could not be set up");
        return;
    }
    std::vector<const char*> names;
    for (const std::string& block : blocks) {
        names.push_back(block.c_str());
    }

    double seconds = 0.0;
    std::uint64_t complete = 0;
    std::uint64_t incomplete = 0;
    long long fired = 0;
    long long stored = 0;
    std::vector<double> spreads;
    std::vector<double> conditionSpreads;
    std::vector<double> copyingSpreads;
    for (auto _ : state) {
        limit.Measure(1.0);
        CCameraRigReader reader;
        if (reader.Open(names.data(), kCameras) != 1) {
            state.SkipWithError(reader.GetReason());
            return;
        }
        std::vector<std::uint64_t> storedBefore;
        for (int i = 0; i < kCameras; ++i) {
            storedBefore.push_back(reader.GetBlock(i)->LoadState().m_nFramesStored);
        }
        for (auto& controller : controllers) {
            controller->Grab();
        }
        // Room for every round of the window and a few more, should the pacer run late and catch up.
        const int rounds = static_cast<int>(kWindowSeconds * kTriggerHz) + 16;
        CWokenThreads bare(0, rounds);
        CWokenThreads copying(geometry.Bytes(), rounds);
        const Clock::time_point start = Clock::now();
        {
            CTriggerPacer pacer(kTriggerHz, bare, copying);
            const Clock::time_point end =
                start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kWindowSeconds));
            while (Clock::now() < end) {
                if (reader.ReadNextSet(100) == CCameraRigReader::kSet) {
                    spreads.push_back(static_cast<double>(reader.GetSpreadNs()) / 1000.0);
                    benchmark::DoNotOptimize(reader.GetFrame(0));
                }
            }
            fired += pacer.Fired();
        }
        const double window = std::chrono::duration<double>(Clock::now() - start).count();
        for (auto& controller : controllers) {
            controller->Freeze();
        }
        for (int i = 0; i < kCameras; ++i) {
            stored += static_cast<long long>(reader.GetBlock(i)->LoadState().m_nFramesStored);
        }
        complete += reader.GetCompleteSets();
        incomplete += reader.GetIncompleteSets();
        seconds += window;
        state.SetIterationTime(window);
        const std::vector<double> cv = bare.Spreads();
        conditionSpreads.insert(conditionSpreads.end(), cv.begin(), cv.end());
        const std::vector<double> cvCopy = copying.Spreads();
        copyingSpreads.insert(copyingSpreads.end(), cvCopy.begin(), cvCopy.end());
        limit.Measure(1.0);
    }
    const double bytes = static_cast<double>(geometry.Bytes());
    const double setsPerSecond = seconds > 0.0 ? static_cast<double>(complete) / seconds : 0.0;
    state.counters["triggers_per_s"] = seconds > 0.0 ? static_cast<double>(fired) / seconds : 0.0;
    state.counters["sets_per_s"] = setsPerSecond;
    state.counters["complete_fraction"] =
        complete + incomplete > 0 ? static_cast<double>(complete) / static_cast<double>(complete + incomplete) : 0.0;
    state.counters["sets_per_trigger"] = fired > 0 ? static_cast<double>(complete) / static_cast<double>(fired) : 0.0;
    state.counters["spread_median_us"] = Percentile(spreads, 0.5);
    state.counters["spread_p99_us"] = Percentile(spreads, 0.99);
    state.counters["cv_spread_median_us"] = Percentile(conditionSpreads, 0.5);
    state.counters["cv_spread_p99_us"] = Percentile(conditionSpreads, 0.99);
    state.counters["cv_copy_spread_median_us"] = Percentile(copyingSpreads, 0.5);
    state.counters["cv_copy_spread_p99_us"] = Percentile(copyingSpreads, 0.99);
    const auto over = [](double ours, double peer) { return peer > 0.0 ? ours / peer : 0.0; };
    state.counters["spread_median_over_cv"] = over(Percentile(spreads, 0.5), Percentile(conditionSpreads, 0.5));
    state.counters["spread_p99_over_cv"] = over(Percentile(spreads, 0.99), Percentile(conditionSpreads, 0.99));
    state.counters["spread_p99_over_cv_copy"] = over(Percentile(spreads, 0.99), Percentile(copyingSpreads, 0.99));
    const double aggregate = seconds > 0.0 ? static_cast<double>(stored) * bytes / seconds : 0.0;
    state.counters["stored_GBps"] = aggregate / 1e9;
    state.counters["reader_GBps"] = setsPerSecond * kCameras * bytes / 1e9;
    state.counters["limit_GBps"] = limit.Limit() / 1e9;
    state.counters["stored_over_limit"] = limit.Limit() > 0.0 ? aggregate / limit.Limit() : 0.0;
}

}  // namespace

void RegisterRigBenchmarks()
{
    benchmark::RegisterBenchmark("BM_Rig/4x2448x2048x1/150Hz", BM_Rig)
        ->UseManualTime()
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace camctl_bench
