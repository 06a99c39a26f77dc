// Benchmarks of one frame into a slot of the shared block: the limit (a plain memcpy and a copy
// with non-temporal stores), the frame-arrival path's plain copy, ImageFlip for modes 1 to 3, and
// each kernel set's flips.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "BenchSupport.h"
#include "BenchmarkList.h"
#include "CameraControl.h"
#include "FrameKernels.h"

namespace camctl_bench {

namespace {

using Clock = std::chrono::steady_clock;

// Opens the controller's protected flip; never instantiated.
struct FlipAccess : CCameraControl {
    using CCameraControl::ImageFlip;
};

// Runs store(slot, source) for each iteration, one frame into the next slot from the next
// source, timed alone; before every pass over the ring the probe measures the limit.
template <typename Store>
void RunFrames(benchmark::State& state, const Geometry& geometry, Store store)
{
    FrameRing ring(geometry, CameraRing(geometry));
    if (!ring.Ok()) {
        state.SkipWithError("the ring of slots could not be created");
        return;
    }
    LimitProbe probe(ring, geometry);
    double seconds = 0.0;
    std::int64_t frame = 0;
    for (auto _ : state) {
        if (frame++ % ring.Slots() == 0) {
            probe.Pass();
        }
        unsigned char* slot = ring.NextSlot();
        const unsigned char* source = ring.NextSource();
        const Clock::time_point start = Clock::now();
        store(slot, source);
        benchmark::ClobberMemory();
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(geometry.Bytes()));
    ReportRatio(state, geometry, probe, static_cast<double>(state.iterations()), seconds);
}

// Bytes per memcpy call in BM_Limit's copy in pieces: below the size from which the C library
// copies with the processor's string move (4 KiB on this machine's library).
constexpr std::size_t kPieceBytes = 2048;

// The limit itself: each iteration one pass of each copy. In a ring that stays in the cache, a
// pass of memcpy of each frame in pieces of kPieceBytes too: that memcpy copies with ordinary
// vector stores, as every row loop of the flips must, where memcpy of a whole small frame takes
// the string move, which writes whole lines without reading them first. Its rate over memcpy's
// is "pieces_ratio", measured in the same ring.
void BM_Limit(benchmark::State& state, Geometry geometry)
{
    FrameRing ring(geometry, CameraRing(geometry));
    if (!ring.Ok()) {
        state.SkipWithError("the ring of slots could not be created");
        return;
    }
    LimitProbe probe(ring, geometry);
    const std::size_t bytes = geometry.Bytes();
    double piecesSeconds = 0.0;
    std::int64_t piecesFrames = 0;
    for (auto _ : state) {
        double seconds = probe.Pass();
        if (ring.Cached()) {
            const Clock::time_point start = Clock::now();
            for (int i = 0; i < ring.Slots(); ++i) {
                unsigned char* slot = ring.NextSlot();
                const unsigned char* source = ring.NextSource();
                for (std::size_t at = 0; at < bytes; at += kPieceBytes) {
                    std::memcpy(slot + at, source + at, std::min(kPieceBytes, bytes - at));
                }
                benchmark::ClobberMemory();
            }
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            piecesSeconds += elapsed;
            piecesFrames += ring.Slots();
            seconds += elapsed;
        }
        state.SetIterationTime(seconds);
    }
    if (piecesSeconds > 0.0 && probe.MemcpyRate() > 0.0) {
        const double rate = static_cast<double>(piecesFrames) * static_cast<double>(bytes) / piecesSeconds;
        state.counters["pieces_GBps"] = rate / 1e9;
        state.counters["pieces_ratio"] = rate / probe.MemcpyRate();
    }
    const double limit = probe.Limit();
    state.counters["memcpy_ratio"] = limit > 0.0 ? probe.MemcpyRate() / limit : 0.0;
    state.counters["stream_ratio"] = limit > 0.0 ? probe.StreamRate() / limit : 0.0;
    state.counters["memcpy_GBps"] = probe.MemcpyRate() / 1e9;
    state.counters["stream_GBps"] = probe.StreamRate() / 1e9;
    state.SetLabel(probe.StreamRate() > probe.MemcpyRate() ? "limit: non-temporal copy" : "limit: memcpy");
}

// The frame-arrival path's plain copy (flip mode 0).
void BM_Store(benchmark::State& state, Geometry geometry)
{
    const std::size_t bytes = geometry.Bytes();
    RunFrames(state, geometry,
              [bytes](unsigned char* slot, const unsigned char* source) { CFrameKernels::Store(slot, source, bytes); });
}

void BM_ImageFlip(benchmark::State& state, Geometry geometry, int mode)
{
    RunFrames(state, geometry, [&geometry, mode](unsigned char* slot, const unsigned char* source) {
        benchmark::DoNotOptimize(FlipAccess::ImageFlip(mode, const_cast<unsigned char*>(source), slot, geometry.width,
                                                       geometry.height, geometry.bytesPerPixel));
    });
}

// One kernel set's flip, with the store kind the frame size chooses.
void BM_FlipKernel(benchmark::State& state, Geometry geometry, int kernelIndex, int mode)
{
    const CFrameKernel& kernel = CFrameKernels::Get(kernelIndex);
    const bool stream = geometry.Bytes() >= CFrameKernels::GetStreamThreshold();
    RunFrames(state, geometry, [&](unsigned char* slot, const unsigned char* source) {
        benchmark::DoNotOptimize(CFrameKernels::Flip(kernel, mode, source, slot, geometry.width, geometry.height,
                                                     geometry.bytesPerPixel, stream));
    });
}

}  // namespace

void RegisterFrameStoreBenchmarks(const Geometry& geometry)
{
    const std::string name = geometry.Name();
    benchmark::RegisterBenchmark(("BM_Limit/" + name).c_str(), BM_Limit, geometry)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_Store/" + name).c_str(), BM_Store, geometry)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (int mode = 1; mode <= 3; ++mode) {
        benchmark::RegisterBenchmark(("BM_ImageFlip/" + name + "/mode:" + std::to_string(mode)).c_str(), BM_ImageFlip,
                                     geometry, mode)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

void RegisterKernelBenchmarks(const Geometry& geometry)
{
    for (int k = 0; k < CFrameKernels::GetCount(); ++k) {
        for (int mode = 1; mode <= 3; ++mode) {
            benchmark::RegisterBenchmark(("BM_FlipKernel/" + std::string(CFrameKernels::Get(k).m_pszName) + "/" +
                                          geometry.Name() + "/mode:" + std::to_string(mode))
                                             .c_str(),
                                         BM_FlipKernel, geometry, k, mode)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace camctl_bench
