// Benchmarks of a GStreamer pipeline as a camera: frames per second of videotestsrc through the
// controller into the block, beside the same pipeline into a fakesink and beside the limit of
// the store (a memcpy of the frame into a ring of slots), both measured in the same run.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchSupport.h"
#include "CameraControl_Sapera.h"

namespace camctl_bench {

namespace {

constexpr int kWarmUpFrames = 8;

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

// Frames per second of the pipeline into a fakesink (sync off, as the camera's appsink): frames
// frames from PLAYING to the end of the stream, prerolled first so that no start-up is counted. 0
// when the pipeline fails.
double FakesinkRate(const PipelineCase& c, int frames)
{
    const std::string description = Description(c, " num-buffers=" + std::to_string(frames)) + " ! fakesink sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr || error != nullptr) {
        g_clear_error(&error);
        if (pipeline != nullptr) {
            gst_object_unref(pipeline);
        }
        return 0.0;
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
    return rate;
}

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
// continuously; the fakesink's rate and the limit are measured before and after the timed frames.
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
    const double before = FakesinkRate(c, probeFrames);
    const PipelineCamera camera(c);
    CCameraControl_Sapera controller;
    CountingHost counter;
    if (before <= 0.0 || controller.Connect(CameraInfo(c.m_Geometry, camera.Path())) != 1) {
        state.SkipWithError(("the pipeline did not run: " + SapSimulator::GetLastError()).c_str());
        return;
    }
    controller.SetCC2P(&counter);
    if (controller.Grab() != 1 || !counter.WaitFor(kWarmUpFrames)) {
        state.SkipWithError("the pipeline delivered no frames");
        return;
    }
    long long next = counter.Frames();
    const Stopwatch watch;
    for (auto _ : state) {
        if (!counter.WaitFor(++next)) {
            state.SkipWithError("the pipeline stopped delivering frames");
            break;
        }
    }
    const double seconds = watch.Seconds();
    controller.Abort();
    controller.SetCC2P(nullptr);
    const double after = FakesinkRate(c, probeFrames);
    probe.Pass();
    const double fakesink = (before + after) / 2.0;
    const double frames = static_cast<double>(state.iterations());
    const double fps = seconds > 0.0 ? frames / seconds : 0.0;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.m_Geometry.Bytes()));
    state.counters["fps"] = fps;
    state.counters["fakesink_fps"] = fakesink;
    state.counters["vs_fakesink"] = fakesink > 0.0 ? fps / fakesink : 0.0;
    ReportRatio(state, c.m_Geometry, probe, frames, seconds);
}

// Registered when the program loads: this file is built only where the frame grabber has
// GStreamer.
const bool kRegistered = [] {
    if (!gst_init_check(nullptr, nullptr, nullptr)) {
        return false;
    }
    const PipelineCase cases[] = {
        {{640, 480, 1}, "GRAY8", "black", "pattern=black"},
        {{640, 480, 1}, "GRAY8", "bar", "pattern=bar horizontal-speed=1"},
        {{640, 480, 1}, "GRAY8", "smpte", "pattern=smpte"},
        {{1920, 1080, 3}, "BGR", "black", "pattern=black"},
        {{1920, 1080, 3}, "BGR", "bar", "pattern=bar horizontal-speed=1"},
        {{1920, 1080, 3}, "BGR", "smpte", "pattern=smpte"},
    };
    for (const PipelineCase& c : cases) {
        const std::string name = "BM_GStreamer/" + c.m_Geometry.Name() + "/" + c.m_pszName;
        benchmark::RegisterBenchmark(name.c_str(), BM_GStreamer, c)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace

}  // namespace camctl_bench
