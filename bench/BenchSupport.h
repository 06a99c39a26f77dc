// Helpers of the frame-store benchmarks: the frame geometries, a ring of slots in a real block of
// the frame buffer with rotating sources, the measurement of the limit beside every figure, and
// camera files for the simulated frame grabber.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CameraBuffer.h"
#include "CameraControl.h"
#include "CameraControlInfo.h"

namespace camctl_bench {

struct Geometry {
    int width;
    int height;
    int bytesPerPixel;

    std::size_t Bytes() const
    {
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
               static_cast<std::size_t>(bytesPerPixel);
    }
    std::string Name() const;  // "4096x3000x1"
};

// The geometries every frame-store figure is measured for.
const std::vector<Geometry>& Geometries();

// Bytes that a ring and its sources must each exceed so that neither stays in cache: several
// times the last-level cache of the machine.
std::size_t ColdBytes();

// Slots and sources for frames of a geometry: as many as ColdBytes asks, at least 4 slots and
// 3 sources.
int SlotsFor(const Geometry& geometry);
int SourcesFor(const Geometry& geometry);

// The slots of a ring and the source buffers that feed it.
struct RingSize {
    int m_nSlots;
    int m_nSources;
    bool m_bCached;  // the whole ring stays in the last-level cache
};

// A ring that every frame meets in memory: SlotsFor and SourcesFor.
RingSize ColdRing(const Geometry& geometry);
// The ring a camera of this geometry has: a frame below the stream threshold keeps the block a
// camera makes by default (10 slots, 2 grabber buffers) in the last-level cache, where its writer
// and its readers meet it; a larger frame is streamed past the cache, and its ring is ColdRing.
RingSize CameraRing(const Geometry& geometry);

// A unique name for this process's blocks and files.
std::string UniqueStem(const char* what);

// The destination slots of a real block of the frame buffer, taken in turn, and source buffers
// (like a grabber's), taken in turn. Every byte is touched once at creation so that no page fault
// falls into a measurement. Threads: one thread.
class FrameRing {
public:
    explicit FrameRing(const Geometry& geometry) : FrameRing(geometry, ColdRing(geometry)) {}
    FrameRing(const Geometry& geometry, const RingSize& size);
    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;

    bool Ok() const { return m_bOk; }
    unsigned char* NextSlot();
    const unsigned char* NextSource();
    int Slots() const { return m_nSlots; }
    bool Cached() const { return m_bCached; }

private:
    CCameraBuffer m_Buffer;
    std::vector<std::unique_ptr<unsigned char[]>> m_Sources;
    int m_nSlots = 0;
    int m_nNextSlot = 0;
    std::size_t m_nNextSource = 0;
    bool m_bCached = false;
    bool m_bOk = false;
};

// The limit of a geometry, measured between the passes of a benchmark so that a figure and its
// limit share the machine's state: a timed pass of memcpy over a ring, an untimed half pass and
// a timed pass of copies with non-temporal stores. The limit is the faster of the two copies.
// In a ring that stays in the cache the streamed pass comes first and an untimed pass of memcpy
// brings the ring back into the cache (non-temporal stores evict its lines), so that the timed
// memcpy, and the figure measured after the probe, meet the ring as a camera does.
// Threads: one thread at a time, the thread whose figure it stands beside.
class LimitProbe {
public:
    explicit LimitProbe(FrameRing& ring, const Geometry& geometry) : m_Ring(ring), m_Geometry(geometry) {}
    LimitProbe(const LimitProbe&) = delete;
    LimitProbe& operator=(const LimitProbe&) = delete;

    // One measurement of both copies; the seconds it timed.
    double Pass();

    double MemcpyRate() const;  // bytes per second
    double StreamRate() const;
    double Limit() const { return MemcpyRate() > StreamRate() ? MemcpyRate() : StreamRate(); }

private:
    double Copy(bool stream, int frames);

    FrameRing& m_Ring;
    Geometry m_Geometry;
    double m_dSeconds[2] = {0.0, 0.0};  // memcpy, streamed
    double m_dFrames[2] = {0.0, 0.0};
};

// The memory one limit thread copies in: the slots of a block and the source buffers it takes in
// turn, for the limit of several cameras at once measured in the cameras' own memory.
struct CopyTargets {
    std::vector<unsigned char*> m_Slots;
    std::vector<const unsigned char*> m_Sources;
};

// The limit of several cameras at once: one thread per camera, each copying frames of a geometry
// from its camera's grabber buffers into the slots of its camera's block, all at the same time,
// first with memcpy and then with non-temporal stores (the cameras stand still meanwhile). Each
// thread's figure is taken while every other one copies too: a thread times its frames from the
// common start to the first frame it ends past the measured time, then goes on copying, untimed,
// until the last thread has got there. The aggregate is the sum of the threads' bytes per second,
// the limit the faster copy's aggregate. Threads: one host thread calls it; Measure runs its
// copying threads and returns once they have ended.
class ConcurrentLimit {
public:
    ConcurrentLimit(const Geometry& geometry, std::vector<CopyTargets> targets);
    ConcurrentLimit(const ConcurrentLimit&) = delete;
    ConcurrentLimit& operator=(const ConcurrentLimit&) = delete;

    bool Ok() const { return m_bOk; }
    int Threads() const { return static_cast<int>(m_Targets.size()); }

    // One measurement of both copies, each for about seconds on every thread at once.
    void Measure(double seconds);
    // Frames at a camera's pace: every thread copies one frame every period for about seconds,
    // with the copy that the measurements so far found faster, the threads' frames spread evenly
    // over the period; each copy is timed alone. The median time of a thread's frames so far.
    void MeasurePaced(double seconds, double period);
    double PacedFrameSeconds(int thread) const;

    double MemcpyAggregate() const { return Aggregate(0); }  // bytes per second, all threads together
    double StreamAggregate() const { return Aggregate(1); }
    double Limit() const { return std::max(MemcpyAggregate(), StreamAggregate()); }
    // What one thread copies per second at the limit, and the time it takes for one frame.
    double Share() const { return m_Targets.empty() ? 0.0 : Limit() / static_cast<double>(m_Targets.size()); }
    double FrameSeconds() const;
    // A thread's bytes per second with the faster copy; the slowest thread's over the share.
    double ThreadRate(int thread) const;
    double SlowestShare() const;

private:
    struct Figure {
        double m_dBytes = 0.0;
        double m_dSeconds = 0.0;
    };
    double Aggregate(int kind) const;
    // Copies a thread's frame number frame into its slot of that number, and counts it.
    void CopyFrame(std::size_t thread, std::size_t& frame, bool stream);
    // Runs run(thread, frames) on a thread of its own for every thread, with the thread's count of
    // frames so far, and waits for them all.
    void RunThreads(const std::function<void(std::size_t, std::size_t&)>& run);

    Geometry m_Geometry;
    std::vector<CopyTargets> m_Targets;
    std::vector<Figure> m_Figures[2];                 // per thread: memcpy, streamed
    std::vector<std::size_t> m_Frames;                // per thread: frames copied (picks slot and source)
    std::vector<std::vector<double>> m_PacedSeconds;  // per thread: each paced frame's time
    bool m_bOk = false;
};

// Seconds of processor time the whole process has used so far, all its threads together.
double ProcessCpuSeconds();

// The figure of frames stored in seconds as counters: "ratio" to the probe's limit (frame bytes
// per second over the limit's), "vs_memcpy" the same over memcpy's, and the limit in GB/s.
void ReportRatio(benchmark::State& state, const Geometry& geometry, const LimitProbe& probe, double frames,
                 double seconds);

// A settings record for the simulated camera of a camera file: a camera number of its own, the
// sources and slots of a ring (by default ColdRing).
CCameraControlInfo CameraInfo(const Geometry& geometry, const std::string& cameraFile);
CCameraControlInfo CameraInfo(const Geometry& geometry, const std::string& cameraFile, const RingSize& size);

// Wall-clock seconds since construction.
class Stopwatch {
public:
    Stopwatch();
    double Seconds() const;

private:
    std::chrono::steady_clock::time_point m_Start;
};

// Writes a camera file of the simulated frame grabber (pattern black, full speed unless a frame
// rate is given) for a geometry; its path, empty on failure. The file is removed with the object.
class CameraFile {
public:
    explicit CameraFile(const Geometry& geometry, double frameRate = 0.0);
    ~CameraFile();
    CameraFile(const CameraFile&) = delete;
    CameraFile& operator=(const CameraFile&) = delete;
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
};

// A host notification that does nothing, for benchmarks that count and time frames themselves.
class IdleHost : public ICameraControl2Parent {
public:
    void OnFrameGrabbed(int, int, int) override {}
    void OnGrabCompleted(int, int) override {}
};

// A host notification that counts the stored frames, for benchmarks that wait on the count.
// Threads: the frame-arrival thread notifies; the benchmark's thread waits and reads.
class CountingHost : public ICameraControl2Parent {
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

    // True once frames have been counted; false when 10 s pass first.
    bool WaitFor(long long frames)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_nFrames >= frames; });
    }
    long long Frames()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_nFrames;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    long long m_nFrames = 0;
};

// What a benchmark of the simulated camera needs beside its controller: a camera file of the
// geometry, the limit's own ring and probe, and the settings record. When one of them cannot be
// made, Ok() is false and the benchmark has been skipped with the reason.
class CameraRig {
public:
    // The controller's ring and the limit's own have the same size (by default ColdRing).
    CameraRig(benchmark::State& state, const Geometry& geometry) : CameraRig(state, geometry, ColdRing(geometry)) {}
    CameraRig(benchmark::State& state, const Geometry& geometry, const RingSize& size);
    CameraRig(const CameraRig&) = delete;
    CameraRig& operator=(const CameraRig&) = delete;

    bool Ok() const { return m_bOk; }
    LimitProbe& Probe() { return m_Probe; }
    const CCameraControlInfo& Info() const { return m_Info; }

private:
    CameraFile m_Camera;
    FrameRing m_Ring;  // the limit's own slots and sources, of the same sizes
    LimitProbe m_Probe;
    CCameraControlInfo m_Info;
    bool m_bOk = false;
};

}  // namespace camctl_bench
