// Benchmarks of the companion block: what publishing a frame with its slot record, counts and
// wake-up costs beside the header-only publishing of old, and how soon a reader waiting in another
// process runs after a frame is stored, beside a bare futex wake-up between two processes.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "BenchmarkList.h"
#include "CameraBlock.h"
#include "CameraBuffer.h"
#include "FrameKernels.h"
#include "NarrowString.h"

namespace camctl_bench {

namespace {

// ---- Publishing -----------------------------------------------------------------------------

// A block of the frame buffer with as many slots as a cold ring needs, claimed as its writer,
// and sources to copy from. Both publishing paths below use the same one.
class PublishRing {
public:
    explicit PublishRing(const Geometry& geometry) : m_nSlots(SlotsFor(geometry)), m_nFrameBytes(geometry.Bytes())
    {
        const std::string name = UniqueStem("publish");
        m_bOk = m_Buffer.CreateBuffer(geometry.width, geometry.height, geometry.bytesPerPixel, m_nSlots,
                                      CString(name.c_str()), 1) == 1 &&
                m_Buffer.ClaimWriter(0, "mono8") == 1;
        for (int i = 0; m_bOk && i < SourcesFor(geometry); ++i) {
            m_Sources.emplace_back(m_nFrameBytes, static_cast<unsigned char>(i));
        }
        for (int slot = 0; m_bOk && slot < m_nSlots; ++slot) {
            std::fill_n(m_Buffer.GetBufferData(0, slot), m_nFrameBytes, 0);
        }
    }
    bool Ok() const { return m_bOk; }

    // One frame as the arrival path stores it now: the slot's record marked, the copy, the record,
    // counts and header published, readers woken.
    void PublishWithCompanion()
    {
        const int slot = Next();
        unsigned char* data = m_Buffer.BeginFrame(0, slot);
        CFrameKernels::Store(data, Source(), m_nFrameBytes);
        CCameraFrameStamp stamp;
        stamp.m_nReceiveTime = static_cast<std::uint64_t>(std::time(nullptr));
        m_Buffer.PublishFrame(0, slot, 0, 0, stamp);
        m_Buffer.WakeReaders(0);
    }
    // One frame as it was stored before the companion: the copy, the header, the semaphore.
    void PublishBare()
    {
        const int slot = Next();
        CFrameKernels::Store(m_Buffer.GetBufferData(0, slot), Source(), m_nFrameBytes);
        StoreHeader(m_Buffer.GetBufferInfo(0), 0, 0, slot + 1);
        m_Buffer.Unlock(0);
    }

private:
    int Next()
    {
        const int slot = m_nNext;
        m_nNext = (m_nNext + 1) % m_nSlots;
        return slot;
    }
    const unsigned char* Source()
    {
        m_nSource = (m_nSource + 1) % m_Sources.size();
        return m_Sources[m_nSource].data();
    }

    CCameraBuffer m_Buffer;
    std::vector<std::vector<unsigned char>> m_Sources;
    int m_nSlots;
    std::size_t m_nFrameBytes;
    int m_nNext = 0;
    std::size_t m_nSource = 0;
    bool m_bOk = false;
};

// Each iteration times a pass over the ring with each path, alternately, so that both see the
// same state of the machine; the figure is the companion path's rate over the bare one's.
void BM_PublishCompanion(benchmark::State& state, Geometry geometry)
{
    PublishRing ring(geometry);
    if (!ring.Ok()) {
        state.SkipWithError("the frame buffer could not be created");
        return;
    }
    const int frames = SlotsFor(geometry);
    double seconds[2] = {0.0, 0.0};
    for (auto _ : state) {
        double pass[2] = {0.0, 0.0};
        for (int path = 0; path < 2; ++path) {
            Stopwatch watch;
            for (int i = 0; i < frames; ++i) {
                if (path == 0) {
                    ring.PublishWithCompanion();
                } else {
                    ring.PublishBare();
                }
            }
            pass[path] = watch.Seconds();
            seconds[path] += pass[path];
        }
        state.SetIterationTime(pass[0]);
    }
    const double total = static_cast<double>(state.iterations()) * frames;
    state.counters["ratio"] = seconds[0] > 0.0 ? seconds[1] / seconds[0] : 0.0;
    state.counters["fps_companion"] = seconds[0] > 0.0 ? total / seconds[0] : 0.0;
    state.counters["fps_bare"] = seconds[1] > 0.0 ? total / seconds[1] : 0.0;
}

// ---- Waking a reader in another process -------------------------------------------------------

constexpr int kRounds = 2000;

std::uint64_t MonotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// What the two processes share besides the block: the round the reader is ready for, the moment
// the writer published, the latencies the reader measured, and the bare futex word.
struct Shared {
    std::atomic<int> ready;
    std::atomic<int> done;
    std::atomic<std::uint64_t> published;
    std::atomic<std::uint32_t> futex;
    std::uint64_t latency[kRounds];
};

Shared* MapShared()
{
    void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return nullptr;
    }
    return new (memory) Shared();
}

void AwaitAtLeast(const std::atomic<int>& value, int target)
{
    while (value.load(std::memory_order_acquire) < target) {
    }
}

// Lets a reader that said it is ready fall asleep, so that a round measures a wake-up from sleep.
void Settle()
{
    const std::uint64_t until = MonotonicNs() + 200000;
    while (MonotonicNs() < until) {
    }
}

double Percentile(std::vector<double>& values, double at)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(static_cast<double>(values.size()) * at))];
}

double g_dFutexMedianUs = 0.0;

// The reader of one round: waits, notes how long after the publication it runs.
void ReadRounds(Shared& shared, bool companion, const std::string& block)
{
    CCameraBlockReader reader;
    if (companion && reader.Open(block.c_str()) != 1) {
        _exit(1);
    }
    for (int round = 1; round <= kRounds; ++round) {
        const std::uint32_t word = shared.futex.load(std::memory_order_acquire);
        shared.ready.store(round, std::memory_order_release);
        if (companion) {
            while (reader.WaitForFrame(10000) == 0) {
            }
        } else {
            while (shared.futex.load(std::memory_order_acquire) == word) {
                syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&shared.futex), FUTEX_WAIT, word, nullptr, nullptr,
                        0);
            }
        }
        shared.latency[round - 1] = MonotonicNs() - shared.published.load(std::memory_order_acquire);
        shared.done.store(round, std::memory_order_release);
    }
    _exit(0);
}

void BM_CrossProcessWake(benchmark::State& state, bool companion)
{
    Shared* shared = MapShared();
    CCameraBuffer buffer;
    const std::string base = UniqueStem("wake");
    if (shared == nullptr || buffer.CreateBuffer(64, 64, 1, 4, CString(base.c_str()), 1) != 1 ||
        buffer.ClaimWriter(0, "mono8") != 1) {
        state.SkipWithError("the shared memory could not be made");
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        ReadRounds(*shared, companion, CameraBlockName(base, 0));
    }
    int round = 0;
    for (auto _ : state) {
        ++round;
        AwaitAtLeast(shared->ready, round);
        Settle();
        shared->published.store(MonotonicNs(), std::memory_order_release);
        if (companion) {
            unsigned char* slot = buffer.BeginFrame(0, round % 4);
            slot[0] = static_cast<unsigned char>(round);
            buffer.PublishFrame(0, round % 4, 0, 0, CCameraFrameStamp());
            buffer.WakeReaders(0);
        } else {
            shared->futex.fetch_add(1, std::memory_order_release);
            syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&shared->futex), FUTEX_WAKE, 1, nullptr, nullptr, 0);
        }
        AwaitAtLeast(shared->done, round);
        state.SetIterationTime(static_cast<double>(shared->latency[round - 1]) * 1e-9);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::vector<double> latencies(shared->latency, shared->latency + round);
    munmap(shared, sizeof(Shared));
    if (latencies.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        state.SkipWithError("the reading process failed");
        return;
    }
    const double median = Percentile(latencies, 0.5) * 1e-3;
    state.counters["median_us"] = median;
    state.counters["p99_us"] = Percentile(latencies, 0.99) * 1e-3;
    if (companion) {
        state.counters["vs_futex"] = g_dFutexMedianUs > 0.0 ? median / g_dFutexMedianUs : 0.0;
    } else {
        g_dFutexMedianUs = median;
    }
}

}  // namespace

void RegisterCompanionBenchmarks()
{
    for (const Geometry& geometry : Geometries()) {
        benchmark::RegisterBenchmark(("BM_PublishCompanion/" + geometry.Name()).c_str(), BM_PublishCompanion, geometry)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("BM_CrossProcessWake_Futex", BM_CrossProcessWake, false)
        ->UseManualTime()
        ->Iterations(kRounds)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_CrossProcessWake_Companion", BM_CrossProcessWake, true)
        ->UseManualTime()
        ->Iterations(kRounds)
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace camctl_bench
