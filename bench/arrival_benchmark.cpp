// Benchmark of the whole frame-arrival path: XferCallback storing the simulated grabber's
// buffers into the ring of a real frame buffer, flip modes 0 to 3, with a host notification that
// does nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "BenchSupport.h"
#include "BenchmarkList.h"
#include "CameraControl_Sapera.h"

namespace camctl_bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTransferDeadlineMs = 10000;

// The back end with its arrival path timed: the transfer thread of the simulated grabber calls
// it, frame after frame, as in a running acquisition, and each call is measured alone. The first
// call of a burst first measures the limit, on the same thread (so on the same processor as the
// frames after it); neither that frame nor the next one is timed.
class BenchSapera : public CCameraControl_Sapera {
public:
    static constexpr int kUntimedFrames = 2;

    explicit BenchSapera(LimitProbe& probe) : m_Probe(probe) {}
    ~BenchSapera() override { Abort(); }

    void XferCallback(SapXferCallbackInfo* info) override
    {
        if (m_nFrames == 0) {
            m_Probe.Pass();
        }
        const Clock::time_point start = Clock::now();
        CCameraControl_Sapera::XferCallback(info);
        if (m_nFrames++ >= kUntimedFrames) {
            m_dSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        }
    }

    // Runs the untimed frames and then frames through the arrival path on the transfer thread and
    // waits for the last: the seconds the timed ones took in it, or a negative value when the
    // transfer failed. The counts are read once the transfer has ended, which orders them after
    // the transfer thread's writes.
    double Transfer(int frames)
    {
        m_dSeconds = 0.0;
        m_nFrames = 0;
        const int total = kUntimedFrames + frames;
        if (m_pXfer == nullptr || !m_pXfer->Snap(total) || !m_pXfer->Wait(kTransferDeadlineMs) || m_nFrames != total) {
            return -1.0;
        }
        return m_dSeconds;
    }

private:
    LimitProbe& m_Probe;
    double m_dSeconds = 0.0;
    int m_nFrames = 0;
};

// Each iteration is one pass over the ring: as many frames as it has slots, stored one after
// another, after the probe's measurement of the limit.
void BM_Arrival(benchmark::State& state, Geometry geometry, int flipMode)
{
    CameraRig rig(state, geometry, CameraRing(geometry));
    if (!rig.Ok()) {
        return;
    }
    LimitProbe& probe = rig.Probe();
    const CCameraControlInfo& info = rig.Info();
    BenchSapera controller(probe);
    IdleHost host;
    if (controller.Connect(info) != 1) {
        state.SkipWithError("the simulated camera could not be connected");
        return;
    }
    controller.SetCC2P(&host);
    controller.SetFlipMode(flipMode);
    controller.ClearSharedMemory(0);  // every slot's pages are in place before the first frame
    const int frames = controller.GetFrameCount();

    double seconds = 0.0;  // in the arrival path
    double stored = 0.0;
    for (auto _ : state) {
        const double elapsed = controller.Transfer(frames);
        if (elapsed < 0.0) {
            state.SkipWithError("the simulated grabber did not deliver its frames");
            break;
        }
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        stored += frames;
    }
    controller.SetCC2P(nullptr);
    state.SetBytesProcessed(static_cast<std::int64_t>(stored) * static_cast<std::int64_t>(geometry.Bytes()));
    state.counters["fps"] = seconds > 0.0 ? stored / seconds : 0.0;
    ReportRatio(state, geometry, probe, stored, seconds);
}

}  // namespace

void RegisterArrivalBenchmarks(const Geometry& geometry)
{
    for (int mode = 0; mode <= 3; ++mode) {
        benchmark::RegisterBenchmark(("BM_Arrival/" + geometry.Name() + "/mode:" + std::to_string(mode)).c_str(),
                                     BM_Arrival, geometry, mode)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace camctl_bench
