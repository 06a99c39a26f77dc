// Helpers of the frame-store benchmarks: geometries, the ring of slots, limits, camera files.
#include "BenchSupport.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <new>
#include <random>
#include <thread>

#include "FrameKernels.h"
#include "NarrowString.h"

namespace camctl_bench {

namespace {

using Clock = std::chrono::steady_clock;

// The cast truncates to whole clock ticks, so that fractional seconds can be added to a time point
// of Clock.
Clock::duration Duration(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// One random value per process, so that names of concurrent runs differ.
unsigned ProcessTag()
{
    // Drawn once, on the first call, and kept: every later name and camera number of this process
    // carries the same tag, from 0 to 999999.
    static const unsigned tag = [] {
        std::random_device device;
        return device() % 1000000u;
    }();
    return tag;
}

}  // namespace

std::string Geometry::Name() const
{
    return std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(bytesPerPixel);
}

const std::vector<Geometry>& Geometries()
{
    // The order is the order of registration, and the first entry matters: main registers the
    // camera benchmarks for index 0 alone.
    static const std::vector<Geometry> geometries = {
        {4096, 3000, 1}, {2448, 2048, 4}, {1920, 1080, 3}, {2048, 2048, 2}, {640, 480, 1}};
    return geometries;
}

std::size_t ColdBytes()
{
    // The cache share times the processors sharing it is at most the whole last-level cache.
    const std::size_t share = CFrameKernels::GetCacheShare();
    // hardware_concurrency may return 0 when the count is unknown; at least 1 keeps the product
    // below from vanishing.
    const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    return std::max<std::size_t>(std::size_t{64} << 20, 4 * share * processors);
}

int SlotsFor(const Geometry& geometry)
{
    // Rounds up to whole frames. With ColdBytes at its floor of 64 MiB (67,108,864 bytes), a
    // 4096x3000x1 frame of 12,288,000 bytes gives 6 slots, and a 640x480x1 frame of 307,200 bytes
    // gives 219.
    return static_cast<int>(std::max<std::size_t>(4, (ColdBytes() + geometry.Bytes() - 1) / geometry.Bytes()));
}

int SourcesFor(const Geometry& geometry)
{
    // The sources are sized to half of ColdBytes, again rounded up: at the 64 MiB floor, 3 buffers
    // for 4096x3000x1 and 110 for 640x480x1.
    return static_cast<int>(std::max<std::size_t>(3, (ColdBytes() / 2 + geometry.Bytes() - 1) / geometry.Bytes()));
}

RingSize ColdRing(const Geometry& geometry) { return {SlotsFor(geometry), SourcesFor(geometry), false}; }

RingSize CameraRing(const Geometry& geometry)
{
    constexpr int kCameraSlots = 10;   // the tools' default block
    constexpr int kCameraSources = 2;  // and grabber buffers
    if (geometry.Bytes() >= CFrameKernels::GetStreamThreshold()) {
        return ColdRing(geometry);
    }
    return {kCameraSlots, kCameraSources, true};
}

std::string UniqueStem(const char* what)
{
    static std::atomic<int> counter{0};
    // Relaxed order is enough, since the counter only has to hand out distinct numbers and
    // publishes no other data.
    return std::string("camctl_bench_") + what + "_" + std::to_string(ProcessTag()) + "_" +
           std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

// Each early return leaves m_bOk false and m_nSlots at 0, so a caller must check Ok() before it
// takes a slot: NextSlot divides by m_nSlots.
FrameRing::FrameRing(const Geometry& geometry, const RingSize& size)
{
    const int slots = size.m_nSlots;
    const std::string name = UniqueStem("ring");
    if (m_Buffer.CreateBuffer(geometry.width, geometry.height, geometry.bytesPerPixel, slots, CString(name.c_str()),
                              1) != 1) {
        return;
    }
    m_Buffer.ClearBuffer(0);
    const std::size_t bytes = geometry.Bytes();
    for (int i = 0; i < size.m_nSources; ++i) {
        std::unique_ptr<unsigned char[]> source(new (std::nothrow) unsigned char[bytes]);
        if (!source) {
            return;
        }
        for (std::size_t b = 0; b < bytes; ++b) {
            // Written rather than left uninitialised, so that each source has memory pages of its
            // own before it is first read. The pattern is shifted by the buffer's index: byte 40
            // of source 1 is 281 modulo 256, which is 25.
            source[b] = static_cast<unsigned char>(b * 7 + i);
        }
        m_Sources.push_back(std::move(source));
    }
    m_nSlots = slots;
    m_bCached = size.m_bCached;
    m_bOk = true;
}

unsigned char* FrameRing::NextSlot()
{
    unsigned char* slot = m_Buffer.GetBufferData(0, m_nNextSlot);
    m_nNextSlot = (m_nNextSlot + 1) % m_nSlots;
    return slot;
}

const unsigned char* FrameRing::NextSource()
{
    const unsigned char* source = m_Sources[m_nNextSource].get();
    // Slots and sources wrap independently, each at its own count, and keep their positions
    // between calls; a probe and a benchmark sharing a ring would continue from each other's
    // place.
    m_nNextSource = (m_nNextSource + 1) % m_Sources.size();
    return source;
}

// Times whole runs of frames, not single copies, and moves the ring's positions on, so successive
// calls continue through the ring instead of starting at slot 0.
double LimitProbe::Copy(bool stream, int frames)
{
    const std::size_t bytes = m_Geometry.Bytes();
    const CFrameKernel& kernel = CFrameKernels::Best();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        unsigned char* slot = m_Ring.NextSlot();
        const unsigned char* source = m_Ring.NextSource();
        if (stream) {
            CFrameKernels::Copy(kernel, slot, source, bytes, true);
        } else {
            std::memcpy(slot, source, bytes);
        }
        // Makes the compiler treat the copied bytes as observed, so it cannot drop a copy whose
        // result nobody reads.
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double LimitProbe::Pass()
{
    // One frame per slot, so each copy run over this count writes the entire ring once.
    const int frames = m_Ring.Slots();
    double memcpySeconds = 0.0;
    double streamSeconds = 0.0;
    if (m_Ring.Cached()) {
        streamSeconds = Copy(true, frames);
        Copy(false, frames);  // the ring back in the cache
        memcpySeconds = Copy(false, frames);
    } else {
        memcpySeconds = Copy(false, frames);
        Copy(true, (frames + 1) / 2);  // lets the lines memcpy left dirty drain first
        streamSeconds = Copy(true, frames);
    }
    // Sums over all passes, so the rates are averages over everything timed so far, not the last
    // pass. The untimed runs above enter neither the sums nor the returned seconds.
    m_dSeconds[0] += memcpySeconds;
    m_dSeconds[1] += streamSeconds;
    m_dFrames[0] += frames;
    m_dFrames[1] += frames;
    return memcpySeconds + streamSeconds;
}

double LimitProbe::MemcpyRate() const
{
    return m_dSeconds[0] > 0.0 ? m_dFrames[0] * static_cast<double>(m_Geometry.Bytes()) / m_dSeconds[0] : 0.0;
}

double LimitProbe::StreamRate() const
{
    return m_dSeconds[1] > 0.0 ? m_dFrames[1] * static_cast<double>(m_Geometry.Bytes()) / m_dSeconds[1] : 0.0;
}

// The targets are bare pointers that this object does not own: their memory must outlive every
// measurement. A target without slots or sources makes the whole object not Ok, because CopyFrame
// takes remainders by both sizes.
ConcurrentLimit::ConcurrentLimit(const Geometry& geometry, std::vector<CopyTargets> targets)
    : m_Geometry(geometry), m_Targets(std::move(targets))
{
    m_Figures[0].resize(m_Targets.size());
    m_Figures[1].resize(m_Targets.size());
    m_Frames.resize(m_Targets.size());
    m_PacedSeconds.resize(m_Targets.size());
    m_bOk = !m_Targets.empty();
    for (const CopyTargets& target : m_Targets) {
        m_bOk = m_bOk && !target.m_Slots.empty() && !target.m_Sources.empty();
    }
}

void ConcurrentLimit::CopyFrame(std::size_t thread, std::size_t& frame, bool stream)
{
    const CopyTargets& target = m_Targets[thread];
    // The running count picks both ends: frame 7 with 4 slots and 3 sources goes from source 1
    // into slot 3.
    unsigned char* slot = target.m_Slots[frame % target.m_Slots.size()];
    const unsigned char* source = target.m_Sources[frame % target.m_Sources.size()];
    ++frame;
    if (stream) {
        CFrameKernels::Copy(CFrameKernels::Best(), slot, source, m_Geometry.Bytes(), true);
    } else {
        std::memcpy(slot, source, m_Geometry.Bytes());
    }
    benchmark::ClobberMemory();
}

void ConcurrentLimit::RunThreads(const std::function<void(std::size_t, std::size_t&)>& run)
{
    // Each thread counts its frames in a variable of its own, not in m_Frames, whose entries
    // share cache lines.
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < m_Targets.size(); ++i) {
        // Capturing run by reference is sound because every thread is joined before this function
        // returns. The joins also make the threads' results visible to the caller without a lock,
        // as each thread writes only entries of its own index.
        threads.emplace_back([this, &run, i] {
            std::size_t frame = m_Frames[i];
            run(i, frame);
            m_Frames[i] = frame;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void ConcurrentLimit::Measure(double seconds)
{
    if (!m_bOk) {
        return;
    }
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(m_Targets.size());
    const double bytes = static_cast<double>(m_Geometry.Bytes());
    // One barrier serves all three phases: it resets itself after each release, so no thread
    // begins a phase before all have finished the previous one.
    std::barrier start(count);
    std::atomic<std::ptrdiff_t> timed[3] = {0, 0, 0};
    RunThreads([&](std::size_t thread, std::size_t& frame) {
        // memcpy; an untimed half measure of the streamed copy, which lets the lines memcpy left
        // dirty drain; the streamed copy.
        const double lengths[3] = {seconds, seconds / 2, seconds};
        for (int phase = 0; phase < 3; ++phase) {
            const bool stream = phase > 0;
            start.arrive_and_wait();
            const Clock::time_point begin = Clock::now();
            const Clock::time_point deadline = begin + Duration(lengths[phase]);
            int frames = 0;
            Clock::time_point now = begin;
            // The clock is read after each copy, and the frame that crosses the deadline counts in
            // full with its time. With 10 ms copies and a length of 25 ms, a thread records 3
            // frames in 30 ms.
            while (now < deadline) {
                CopyFrame(thread, frame, stream);
                ++frames;
                now = Clock::now();
            }
            if (phase != 1) {
                Figure& figure = m_Figures[phase == 0 ? 0 : 1][thread];
                figure.m_dBytes += static_cast<double>(frames) * bytes;
                figure.m_dSeconds += std::chrono::duration<double>(now - begin).count();
            }
            timed[phase].fetch_add(1, std::memory_order_acq_rel);
            // Keeps the memory loaded for threads still being timed. These frames advance the slot
            // and source but stay out of the figure, which was stored before the counter rose.
            while (timed[phase].load(std::memory_order_acquire) < count) {
                CopyFrame(thread, frame, stream);
            }
        }
    });
}

void ConcurrentLimit::MeasurePaced(double seconds, double period)
{
    if (!m_bOk) {
        return;
    }
    // Relies on an earlier Measure for the choice; equal aggregates, including two zeros before
    // any measurement, select the streamed copy.
    const bool stream = StreamAggregate() >= MemcpyAggregate();
    // Truncated to whole frames: 1 s at a period of 0.03 s gives 33.
    const std::size_t frames = static_cast<std::size_t>(seconds / period);
    // The first frame lies one period ahead, which leaves time to start the threads.
    const Clock::time_point begin = Clock::now() + Duration(period);
    const double threads = static_cast<double>(m_Targets.size());
    RunThreads([&](std::size_t thread, std::size_t& frame) {
        std::vector<double>& times = m_PacedSeconds[thread];
        // With 4 threads and a period of 40 ms, the threads start at 0, 10, 20 and 30 ms.
        const Clock::time_point first = begin + Duration(period * static_cast<double>(thread) / threads);
        for (std::size_t f = 0; f < frames; ++f) {
            // Each wake-up is computed from the first one, not from the last copy's end, so delays
            // do not add up. A thread that is late copies at once.
            std::this_thread::sleep_until(first + Duration(period * static_cast<double>(f)));
            const Clock::time_point start = Clock::now();
            CopyFrame(thread, frame, stream);
            times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
    });
}

double ConcurrentLimit::PacedFrameSeconds(int thread) const
{
    // A copy, because nth_element reorders its input and this method is const.
    std::vector<double> times = m_PacedSeconds[static_cast<std::size_t>(thread)];
    if (times.empty()) {
        return 0.0;
    }
    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
    // For an even count this is the upper of the two middle values: the third smallest of 4.
    return times[times.size() / 2];
}

double ConcurrentLimit::Aggregate(int kind) const
{
    double sum = 0.0;
    for (const Figure& figure : m_Figures[kind]) {
        // Rates are added per thread, not total bytes over total time, because the threads run
        // side by side: 5 and 3 GB/s make 8 GB/s.
        sum += figure.m_dSeconds > 0.0 ? figure.m_dBytes / figure.m_dSeconds : 0.0;
    }
    return sum;
}

double ConcurrentLimit::FrameSeconds() const
{
    const double share = Share();
    return share > 0.0 ? static_cast<double>(m_Geometry.Bytes()) / share : 0.0;
}

double ConcurrentLimit::ThreadRate(int thread) const
{
    const int kind = StreamAggregate() > MemcpyAggregate() ? 1 : 0;
    const Figure& figure = m_Figures[kind][static_cast<std::size_t>(thread)];
    return figure.m_dSeconds > 0.0 ? figure.m_dBytes / figure.m_dSeconds : 0.0;
}

double ConcurrentLimit::SlowestShare() const
{
    double slowest = 0.0;
    for (int i = 0; i < Threads(); ++i) {
        // The first thread seeds the minimum; starting from 0 would always give 0. With rates of 3
        // and 5 GB/s the share is 4 GB/s and the result 0.75.
        slowest = i == 0 ? ThreadRate(i) : std::min(slowest, ThreadRate(i));
    }
    const double share = Share();
    return share > 0.0 ? slowest / share : 0.0;
}

double ProcessCpuSeconds()
{
    timespec now{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) {
        return 0.0;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void ReportRatio(benchmark::State& state, const Geometry& geometry, const LimitProbe& probe, double frames,
                 double seconds)
{
    const double limit = probe.Limit();
    // For example, 100 frames of 12,288,000 bytes in 0.1 s are 12.288 GB/s, a ratio of 0.768 to a
    // limit of 16 GB/s. The probe needs at least one Pass before this, or the ratios are reported
    // as 0.
    const double rate = seconds > 0.0 ? frames * static_cast<double>(geometry.Bytes()) / seconds : 0.0;
    state.counters["ratio"] = limit > 0.0 ? rate / limit : 0.0;
    state.counters["vs_memcpy"] = probe.MemcpyRate() > 0.0 ? rate / probe.MemcpyRate() : 0.0;
    state.counters["limit_GBps"] = limit / 1e9;
}

Stopwatch::Stopwatch() : m_Start(Clock::now()) {}

double Stopwatch::Seconds() const { return std::chrono::duration<double>(Clock::now() - m_Start).count(); }

CameraFile::CameraFile(const Geometry& geometry, double frameRate)
{
    std::error_code error;
    const std::filesystem::path directory = std::filesystem::temp_directory_path(error);
    if (error) {
        return;
    }
    const std::string path = (directory / (UniqueStem("camera") + ".cfg")).string();
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return;
    }
    const int written =
        std::fprintf(file, "width = %d\nheight = %d\nbytes_per_pixel = %d\nframe_rate = %g\npattern = black\n",
                     geometry.width, geometry.height, geometry.bytesPerPixel, frameRate);
    // Output is buffered, so a full disk may show only when fclose flushes; the path is published
    // only after both steps succeed.
    if (std::fclose(file) == 0 && written > 0) {
        m_strPath = path;
    }
}

CameraFile::~CameraFile()
{
    if (!m_strPath.empty()) {
        std::remove(m_strPath.c_str());
    }
}

CCameraControlInfo CameraInfo(const Geometry& geometry, const std::string& cameraFile)
{
    return CameraInfo(geometry, cameraFile, ColdRing(geometry));
}

CCameraControlInfo CameraInfo(const Geometry&, const std::string& cameraFile, const RingSize& size)
{
    static std::atomic<int> counter{0};
    CCameraControlInfo info;
    // Tag 123456 and counter 7 give 100 + 23456 * 100 + 7 = 2,345,707. The largest possible
    // number, 10,000,099, fits an int.
    info.m_nCameraNo =
        100 + static_cast<int>(ProcessTag() % 100000u) * 100 + counter.fetch_add(1, std::memory_order_relaxed) % 100;
    info.m_strConfigFile = cameraFile.c_str();
    info.m_nServerIndex = 0;
    info.m_nResourceIndex = 0;
    info.m_nBufferCount = size.m_nSources;
    info.m_nFrameCount = size.m_nSlots;
    return info;
}

// Members are built in the order the class declares them, and that order is needed: the probe
// keeps a reference to m_Ring, and the settings record takes the path from m_Camera.
CameraRig::CameraRig(benchmark::State& state, const Geometry& geometry, const RingSize& size)
    : m_Camera(geometry),
      m_Ring(geometry, size),
      m_Probe(m_Ring, geometry),
      m_Info(CameraInfo(geometry, m_Camera.Path(), size))
{
    if (m_Camera.Path().empty()) {
        state.SkipWithError("the camera file could not be written");
    } else if (!m_Ring.Ok()) {
        state.SkipWithError("the ring of slots could not be created");
    } else {
        m_bOk = true;
    }
}

}  // namespace camctl_bench
