// Benchmarks of the wake-up of a reader: a waiting read of the frame buffer (GetBufferData with
// an out-argument) after the frame-arrival path's release of a stored frame, beside a bare
// condition-variable wake-up measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "BenchmarkList.h"
#include "CameraBuffer.h"
#include "NarrowString.h"

namespace camctl_bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 4000;
// How long the writer lets a reader that has announced itself settle into its wait, so that each
// round measures a wake-up from sleep rather than a reader that had not yet gone to sleep.
constexpr std::chrono::microseconds kSettle(200);

double g_dConditionMedianUs = 0.0;  // of BM_WakeUp_ConditionVariable, for the ratio

void Settle()
{
    const Clock::time_point until = Clock::now() + kSettle;
    while (Clock::now() < until) {
    }
}

// Spins (yielding) until value reaches at least target.
void AwaitAtLeast(const std::atomic<int>& value, int target)
{
    while (value.load(std::memory_order_acquire) < target) {
        std::this_thread::yield();
    }
}

// Median and 99th percentile of the latencies, in microseconds, as counters; the median.
double Report(benchmark::State& state, std::vector<double>& latencies)
{
    if (latencies.empty()) {
        return 0.0;
    }
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies[latencies.size() / 2] * 1e6;
    const double p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)] * 1e6;
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    return median;
}

// The writer sets a flag and notifies; the reader, asleep on the condition variable, records
// when it is back. Taking the mutex after the reader announced itself proves it is waiting.
void BM_WakeUp_ConditionVariable(benchmark::State& state)
{
    std::mutex mutex;
    std::condition_variable changed;
    int signalled = 0;
    std::atomic<int> armed{0};
    std::atomic<int> done{0};
    std::vector<Clock::time_point> woke(kRounds);
    std::vector<double> latencies;
    latencies.reserve(kRounds);

    std::thread reader([&] {
        for (int round = 1; round <= kRounds; ++round) {
            std::unique_lock<std::mutex> lock(mutex);
            armed.store(round, std::memory_order_release);
            changed.wait(lock, [&] { return signalled >= round; });
            woke[round - 1] = Clock::now();
            lock.unlock();
            done.store(round, std::memory_order_release);
        }
    });
    int round = 0;
    for (auto _ : state) {
        ++round;
        AwaitAtLeast(armed, round);
        Settle();
        Clock::time_point start;
        {
            std::lock_guard<std::mutex> lock(mutex);
            signalled = round;
            start = Clock::now();
        }
        changed.notify_one();
        AwaitAtLeast(done, round);
        const double latency = std::chrono::duration<double>(woke[round - 1] - start).count();
        latencies.push_back(latency);
        state.SetIterationTime(latency);
    }
    reader.join();
    g_dConditionMedianUs = Report(state, latencies);
}

// The frame-arrival path's release after a stored frame: the header's frame number, then the
// block's semaphore. The reader sits in GetBufferData, which returns once the semaphore is free
// and keeps it taken, so that its next call waits for the next frame.
void BM_WakeUp_WaitingRead(benchmark::State& state)
{
    CCameraBuffer buffer;
    const std::string name = UniqueStem("wake");
    if (buffer.CreateBuffer(64, 64, 1, 4, CString(name.c_str()), 1) != 1) {
        state.SkipWithError("the frame buffer could not be created");
        return;
    }
    unsigned char* data = nullptr;
    buffer.GetBufferData(0, &data);  // takes the free semaphore: the next read waits for a frame

    std::atomic<int> armed{0};
    std::atomic<int> done{0};
    std::atomic<bool> failed{false};
    std::vector<Clock::time_point> woke(kRounds);
    std::vector<double> latencies;
    latencies.reserve(kRounds);

    std::thread reader([&] {
        for (int round = 1; round <= kRounds; ++round) {
            armed.store(round, std::memory_order_release);
            unsigned char* frame = nullptr;
            if (buffer.GetBufferData(0, &frame) == nullptr) {
                failed.store(true, std::memory_order_release);
            }
            woke[round - 1] = Clock::now();
            done.store(round, std::memory_order_release);
        }
    });
    CCameraBufferInfo* header = buffer.GetBufferInfo(0);
    int round = 0;
    for (auto _ : state) {
        ++round;
        AwaitAtLeast(armed, round);
        Settle();
        std::atomic_ref<int>(header->m_nFrameNumber).store(round % 4 + 1, std::memory_order_release);
        const Clock::time_point start = Clock::now();
        buffer.Unlock(0);
        AwaitAtLeast(done, round);
        const double latency = std::chrono::duration<double>(woke[round - 1] - start).count();
        latencies.push_back(latency);
        state.SetIterationTime(latency);
    }
    reader.join();
    if (failed.load(std::memory_order_acquire)) {
        state.SkipWithError("a waiting read failed");
        return;
    }
    const double median = Report(state, latencies);
    state.counters["vs_condition_variable"] = g_dConditionMedianUs > 0.0 ? median / g_dConditionMedianUs : 0.0;
}

}  // namespace

void RegisterWakeUpBenchmarks()
{
    benchmark::RegisterBenchmark("BM_WakeUp_ConditionVariable", BM_WakeUp_ConditionVariable)
        ->UseManualTime()
        ->Iterations(kRounds)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_WakeUp_WaitingRead", BM_WakeUp_WaitingRead)
        ->UseManualTime()
        ->Iterations(kRounds)
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace camctl_bench
