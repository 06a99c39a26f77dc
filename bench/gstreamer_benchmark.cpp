// Benchmarks of a GStreamer pipeline as a camera: frames per second of videotestsrc through the
// controller into the block, beside the same pipeline into an appsink whose callback copies every
// frame once into a ring of slots (the least a camera of the pipeline can do), beside the same
// pipeline into a fakesink, and beside the limit of the store (a memcpy of the frame into a ring
// of slots), all measured in the same run.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "CameraControl_Sapera.h"

namespace camctl_bench {

namespace {

constexpr int kWarmUpFrames = 8;
// Frames the timing loop waits for at a time: the host is woken once a batch, so that the
// benchmark's own thread adds no hand-off per frame to the controller's.
constexpr benchmark::IterationCount kBatch = 64;

// A geometry, the GStreamer format of its frames and the test pattern: black, which videotestsrc
// draws once and then hands out again (nothing to make, so the fakesink measures the pipeline
// alone), bar moving a pixel per frame (the cheapest pattern drawn anew for every frame), and
// smpte, the colour bars (drawn for every frame, at about the cost of a copy of the frame).
struct PipelineCase {
    Geometry m_Geometry;
    const char* m_pszFormat;
    const char* m_pszName;
    const char* m_pszPattern;  // videotestsrc's properties
};

// The pipeline both measurements run, in the format and size of the frames, so that every
// element after the source passes the frames through.
std::string Description(const PipelineCase& c, const std::string& sourceOptions = "")
{
    return "videotestsrc " + std::string(c.m_pszPattern) + sourceOptions +
           " ! video/x-raw,format=" + std::string(c.m_pszFormat) + ",width=" + std::to_string(c.m_Geometry.width) +
           ",height=" + std::to_string(c.m_Geometry.height);
}

// The appsink peer's copy of every frame: on the streaming thread, in the appsink's callback, the
// sample's buffer mapped and copied once into the next slot of the ring. Threads: the streaming
// thread only, while the pipeline plays.
struct RingCopy {
    FrameRing* m_pRing = nullptr;
    std::size_t m_nBytes = 0;
    bool m_bShort = false;  // a buffer smaller than a frame came

    static GstFlowReturn OnNewSample(GstAppSink* sink, gpointer self)
    {
        auto* copy = static_cast<RingCopy*>(self);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (sample == nullptr) {
            return GST_FLOW_ERROR;
        }
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            if (map.size >= copy->m_nBytes) {
                std::memcpy(copy->m_pRing->NextSlot(), map.data, copy->m_nBytes);
            } else {
                copy->m_bShort = true;
            }
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
};

// Frames per second of the pipeline into a peer sink (sync off, as the camera's appsink): frames
// frames from PLAYING to the end of the stream, prerolled first so that no start-up is counted.
// With a ring, into an appsink that copies every frame into it (RingCopy); without, into a
// fakesink. 0 when the pipeline fails.
double PeerRate(const PipelineCase& c, int frames, FrameRing* ring)
{
    const std::string sink =
        ring != nullptr ? " ! appsink name=peer sync=false enable-last-sample=false" : " ! fakesink sync=false";
    const std::string description = Description(c, " num-buffers=" + std::to_string(frames)) + sink;
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr || error != nullptr) {
        g_clear_error(&error);
        if (pipeline != nullptr) {
            gst_object_unref(pipeline);
        }
        return 0.0;
    }
    RingCopy copy{ring, c.m_Geometry.Bytes(), false};
    if (ring != nullptr) {
        GstElement* appsink = gst_bin_get_by_name(GST_BIN(pipeline), "peer");
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &RingCopy::OnNewSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, &copy, nullptr);
        gst_object_unref(appsink);
    }
    double rate = 0.0;
    GstBus* bus = gst_element_get_bus(pipeline);
    if (gst_element_set_state(pipeline, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE &&
        gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS) {
        const Stopwatch watch;
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstMessage* message = gst_bus_timed_pop_filtered(
            bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        const double seconds = watch.Seconds();
        if (message != nullptr) {
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS && seconds > 0.0) {
                rate = frames / seconds;
            }
            gst_message_unref(message);
        }
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return copy.m_bShort ? 0.0 : rate;
}

// Context switches of the whole process so far, voluntary and not, all its threads together.
double ProcessSwitches()
{
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return 0.0;
    }
    return static_cast<double>(usage.ru_nvcsw) + static_cast<double>(usage.ru_nivcsw);
}

// A host notification that counts the stored frames and wakes the benchmark's thread only once
// the count it waits for is reached. Threads: the frame-arrival thread notifies; the benchmark's
// thread waits and reads.
class BatchHost : public ICameraControl2Parent {
public:
    void OnFrameGrabbed(int, int, int) override
    {
        const long long frames = m_nFrames.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (frames >= m_nTarget.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Changed.notify_one();
        }
    }
    void OnGrabCompleted(int, int) override {}

    // True once frames have been counted; false when 10 s pass first.
    bool WaitFor(long long frames)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_nTarget.store(frames, std::memory_order_release);
        return m_Changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return m_nFrames.load(std::memory_order_acquire) >= frames; });
    }
    long long Frames() const { return m_nFrames.load(std::memory_order_acquire); }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::atomic<long long> m_nFrames{0};
    std::atomic<long long> m_nTarget{0};
};

// A camera file of the pipeline, removed with the object.
class PipelineCamera {
public:
    explicit PipelineCamera(const PipelineCase& c)
        : m_strPath((std::filesystem::temp_directory_path() / (UniqueStem("gstreamer") + ".cfg")).string())
    {
        std::ofstream(m_strPath) << "source = gstreamer\npipeline = " << Description(c)
                                 << "\nformat = " << c.m_pszFormat << "\nsync = false\n";
    }
    ~PipelineCamera()
    {
        std::error_code ignored;
        std::filesystem::remove(m_strPath, ignored);
    }
    PipelineCamera(const PipelineCamera&) = delete;
    PipelineCamera& operator=(const PipelineCamera&) = delete;
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
};

// Each iteration is one frame of the pipeline stored in the block by the controller, which grabs
// continuously; the peers' rates and the limit are measured before and after the timed frames, in
// the order fakesink, appsink copy, controller, appsink copy, fakesink.
void BM_GStreamer(benchmark::State& state, PipelineCase c)
{
    FrameRing ring(c.m_Geometry);
    LimitProbe probe(ring, c.m_Geometry);
    if (!ring.Ok()) {
        state.SkipWithError("the ring of slots could not be created");
        return;
    }
    probe.Pass();
    const int probeFrames = static_cast<int>(std::max<std::size_t>(60, (200u << 20) / c.m_Geometry.Bytes()));
    const double fakesinkBefore = PeerRate(c, probeFrames, nullptr);
    const double copyBefore = PeerRate(c, probeFrames, &ring);
    const PipelineCamera camera(c);
    CCameraControl_Sapera controller;
    BatchHost counter;
    if (fakesinkBefore <= 0.0 || copyBefore <= 0.0 ||
        controller.Connect(CameraInfo(c.m_Geometry, camera.Path())) != 1) {
        state.SkipWithError(("the pipeline did not run: " + SapSimulator::GetLastError()).c_str());
        return;
    }
    controller.SetCC2P(&counter);
    if (controller.Grab() != 1 || !counter.WaitFor(kWarmUpFrames)) {
        state.SkipWithError("the pipeline delivered no frames");
        return;
    }
    long long next = counter.Frames();
    const double cpuBefore = ProcessCpuSeconds();
    const double switchesBefore = ProcessSwitches();
    const Stopwatch watch;
    while (state.KeepRunningBatch(kBatch)) {
        next += kBatch;
        if (!counter.WaitFor(next)) {
            state.SkipWithError("the pipeline stopped delivering frames");
            break;
        }
    }
    const double seconds = watch.Seconds();
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const double switches = ProcessSwitches() - switchesBefore;
    controller.Abort();
    controller.SetCC2P(nullptr);
    const double copyAfter = PeerRate(c, probeFrames, &ring);
    const double fakesinkAfter = PeerRate(c, probeFrames, nullptr);
    probe.Pass();
    const double fakesink = (fakesinkBefore + fakesinkAfter) / 2.0;
    const double copy = (copyBefore + copyAfter) / 2.0;
    const double frames = static_cast<double>(state.iterations());
    const double fps = seconds > 0.0 ? frames / seconds : 0.0;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.m_Geometry.Bytes()));
    state.counters["fps"] = fps;
    state.counters["fakesink_fps"] = fakesink;
    state.counters["vs_fakesink"] = fakesink > 0.0 ? fps / fakesink : 0.0;
    state.counters["appsink_copy_fps"] = copy;
    state.counters["vs_appsink_copy"] = copy > 0.0 ? fps / copy : 0.0;
    state.counters["cpu_per_frame_us"] = frames > 0.0 ? 1e6 * cpu / frames : 0.0;
    state.counters["switches_per_frame"] = frames > 0.0 ? switches / frames : 0.0;
    ReportRatio(state, c.m_Geometry, probe, frames, seconds);
}

// Registered when the program loads: this file is built only where the frame grabber has
// GStreamer.
const bool kRegistered = [] {
    if (!gst_init_check(nullptr, nullptr, nullptr)) {
        return false;
    }
    const struct {
        int m_nWidth;
        int m_nHeight;
    } sizes[] = {{640, 480}, {1920, 1080}};
    const struct {
        const char* m_pszFormat;
        int m_nBytesPerPixel;
    } formats[] = {{"GRAY8", 1}, {"BGR", 3}};
    const struct {
        const char* m_pszName;
        const char* m_pszPattern;
    } patterns[] = {{"black", "pattern=black"}, {"bar", "pattern=bar horizontal-speed=1"}, {"smpte", "pattern=smpte"}};
    for (const auto& size : sizes) {
        for (const auto& format : formats) {
            for (const auto& pattern : patterns) {
                const PipelineCase c{{size.m_nWidth, size.m_nHeight, format.m_nBytesPerPixel},
                                     format.m_pszFormat,
                                     pattern.m_pszName,
                                     pattern.m_pszPattern};
                const std::string name = "BM_GStreamer/" + c.m_Geometry.Name() + "/" + c.m_pszName;
                benchmark::RegisterBenchmark(name.c_str(), BM_GStreamer, c)
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond)
                    ->ComputeStatistics(
                        "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
                    ->ComputeStatistics(
                        "max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
            }
        }
    }
    return true;
}();

}  // namespace

}  // namespace camctl_bench
