// camctlsrc ! fakesink beside its limit, a bare copy of each frame out of its slot, in the same
// run: frames per second and their ratio, for 640 x 480 and 4096 x 3000 grey frames.
//
// A writer thread publishes frames into a real block (CCameraBuffer: slot record, header,
// wake-up; the pixels are written once beforehand) and stays twelve frames ahead of the frame its
// reader took last, so that the reader always finds the next frame and never a slot being written. Each repetition
// times a batch of bare copies (CCameraBlockReader::ReadFrame of the next slot into one buffer)
// and then a batch of frames through the element, whose pipeline plays only for its batch. Two
// threads work in each: the writer and the reader (the benchmark's thread, or the element's
// streaming thread, timed where its frames leave it); fakesink keeps no buffer.
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CameraBlock.h"
#include "CameraBuffer.h"

#ifndef CAMCTL_GST_PLUGIN_FILE
#define CAMCTL_GST_PLUGIN_FILE "libgstcamctl.so"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSlots = 16;
constexpr std::uint64_t kAhead = 12;  // frames the writer publishes ahead of the reader

std::uint64_t RealTimeNow()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// A block and the thread that writes it, paced by the count of frames its reader has taken.
// Threads: Start and Stop from the benchmark's thread; the counts from any thread.
class CPacedWriter {
public:
    bool Start(int width, int height)
    {
        m_strBase = "B_camctlsrc_" + std::to_string(::getpid()) + "_" + std::to_string(width);
        if (m_Buffer.CreateBuffer(width, height, 1, kSlots, CString(m_strBase.c_str()), 1) != 1 ||
            m_Buffer.ClaimWriter(0, "mono8") != 1) {
            return false;
        }
        const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        for (int slot = 0; slot < kSlots; ++slot) {
            std::memset(m_Buffer.GetBufferData(0, slot), slot * 17, bytes);  // every page touched once
        }
        m_Buffer.BeginAcquisition(0, 0, 0);
        m_Thread = std::thread([this] { Run(); });
        return true;
    }

    void Stop()
    {
        m_bStop.store(true, std::memory_order_release);
        if (m_Thread.joinable()) {
            m_Thread.join();
        }
    }

    ~CPacedWriter() { Stop(); }

    std::string Block() const { return CameraBlockName(m_strBase, 0); }
    // Frames published so far (the sequence number of the last), and the sequence number of the
    // frame the reader took last, which paces the writer.
    std::atomic<std::uint64_t> m_nPublished{0};
    std::atomic<std::uint64_t> m_nTaken{0};

private:
    void Run()
    {
        while (!m_bStop.load(std::memory_order_relaxed)) {
            const std::uint64_t published = m_nPublished.load(std::memory_order_relaxed);
            if (published >= m_nTaken.load(std::memory_order_acquire) + kAhead) {
                std::this_thread::yield();
                continue;
            }
            const int slot = static_cast<int>(published % kSlots);
            m_Buffer.BeginFrame(0, slot);
            CCameraFrameStamp stamp;
            stamp.m_nReceiveTime = RealTimeNow();
            m_Buffer.PublishFrame(0, slot, 0, 0, stamp);
            m_Buffer.WakeReaders(0);
            m_nPublished.store(published + 1, std::memory_order_release);
        }
    }

    CCameraBuffer m_Buffer;
    std::string m_strBase;
    std::thread m_Thread;
    std::atomic<bool> m_bStop{false};
};

// The element's frames where they leave it (on its streaming thread): each one's sequence number
// (its offset) is where the element has got to, which paces the writer, and the times the
// frames of two marks of the count passed, so that the benchmark's thread need not watch closely.
struct CFrameCount {
    std::atomic<std::uint64_t>* m_pTaken;
    std::atomic<bool> m_bCounting{false};  // off while the element is paused and the bare copies run
    std::atomic<std::uint64_t> m_nFrames{0};
    std::atomic<std::uint64_t> m_nFirst{0};  // the count whose time is m_nStart
    std::atomic<std::uint64_t> m_nLast{0};
    std::atomic<std::int64_t> m_nStart{0};  // steady clock, ns
    std::atomic<std::int64_t> m_nEnd{0};
};

std::int64_t SteadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

GstPadProbeReturn CountFrame(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* count = static_cast<CFrameCount*>(data);
    if (!count->m_bCounting.load(std::memory_order_acquire)) {
        return GST_PAD_PROBE_OK;  // a frame the element pushed as it paused
    }
    count->m_pTaken->store(GST_BUFFER_OFFSET(GST_PAD_PROBE_INFO_BUFFER(info)), std::memory_order_release);
    const std::uint64_t frames = count->m_nFrames.fetch_add(1, std::memory_order_relaxed) + 1;
    if (frames == count->m_nFirst.load(std::memory_order_relaxed)) {
        count->m_nStart.store(SteadyNow(), std::memory_order_release);
    } else if (frames == count->m_nLast.load(std::memory_order_relaxed)) {
        count->m_nEnd.store(SteadyNow(), std::memory_order_release);
    }
    return GST_PAD_PROBE_OK;
}

// BM_CamCtlSrc/<width>/<height>: frames per second through camctlsrc ! fakesink (the figure),
// of the bare copy (its limit) and their ratio.
void BM_CamCtlSrc(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const std::uint64_t batch = static_cast<std::uint64_t>(state.range(2));
    CPacedWriter writer;
    if (!writer.Start(width, height)) {
        state.SkipWithError("cannot make the block");
        return;
    }
    CCameraBlockReader reader;
    if (reader.Open(writer.Block().c_str()) != 1) {
        state.SkipWithError("cannot open the block");
        return;
    }
    std::vector<unsigned char> frame(static_cast<std::size_t>(reader.GetGeometry().m_nFrameBytes));
    std::memset(frame.data(), 0, frame.size());

    const std::string description =
        "camctlsrc name=src block-name=" + writer.Block() + " ! fakesink sync=false enable-last-sample=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr || error != nullptr) {
        state.SkipWithError(error != nullptr ? error->message : "cannot make the pipeline");
        g_clear_error(&error);
        return;
    }
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstPad* pad = gst_element_get_static_pad(source, "src");
    CFrameCount count;
    count.m_pTaken = &writer.m_nTaken;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, CountFrame, &count, nullptr);
    gst_object_unref(pad);
    gst_object_unref(source);
    gst_element_set_state(pipeline, GST_STATE_PAUSED);  // opened, not yet reading

    double bareSeconds = 0.0;
    double elementSeconds = 0.0;
    std::uint64_t frames = 0;
    bool failed = false;
    for (auto _ : state) {
        // The limit: each next frame copied out of its slot as soon as it is there.
        const Clock::time_point bareStart = Clock::now();
        for (std::uint64_t i = 0; i < batch; ++i) {
            const std::uint64_t next = writer.m_nTaken.load(std::memory_order_relaxed);
            while (writer.m_nPublished.load(std::memory_order_acquire) <= next) {
            }
            CCameraFrameRecord record;
            failed |= reader.ReadFrame(static_cast<int>(next % kSlots), frame.data(), frame.size(), &record) !=
                      CCameraBlockReader::kWhole;
            benchmark::DoNotOptimize(frame.data());
            writer.m_nTaken.store(next + 1, std::memory_order_release);
        }
        const double bare = std::chrono::duration<double>(Clock::now() - bareStart).count();

        // The element, from the second frame it gives after it starts reading (the first one
        // may be the newest of the bare copies' ring); this thread looks in now and then only.
        const std::uint64_t before = count.m_nFrames.load(std::memory_order_acquire);
        count.m_nFirst.store(before + 1, std::memory_order_release);
        count.m_nLast.store(before + 1 + batch, std::memory_order_release);
        count.m_nEnd.store(0, std::memory_order_release);
        count.m_bCounting.store(true, std::memory_order_release);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        while (count.m_nEnd.load(std::memory_order_acquire) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double element = static_cast<double>(count.m_nEnd.load(std::memory_order_acquire) -
                                                   count.m_nStart.load(std::memory_order_acquire)) *
                               1e-9;
        count.m_bCounting.store(false, std::memory_order_release);
        gst_element_set_state(pipeline, GST_STATE_PAUSED);
        gst_element_get_state(pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE);

        state.SetIterationTime(element);
        bareSeconds += bare;
        elementSeconds += element;
        frames += batch;
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    writer.Stop();
    if (failed) {
        state.SkipWithError("a bare copy came back torn");
        return;
    }
    const double bareFps = static_cast<double>(frames) / bareSeconds;
    const double elementFps = static_cast<double>(frames) / elementSeconds;
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.counters["camctlsrc_fps"] = elementFps;
    state.counters["bare_fps"] = bareFps;
    state.counters["ratio"] = elementFps / bareFps;
}

}  // namespace

BENCHMARK(BM_CamCtlSrc)
    ->Args({640, 480, 20000})
    ->Args({4096, 3000, 500})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// GStreamer set up, the plugin of this build loaded, then the benchmarks (five repetitions,
// medians, unless the command line says otherwise).
int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    GError* error = nullptr;
    GstPlugin* plugin = gst_plugin_load_file(CAMCTL_GST_PLUGIN_FILE, &error);
    if (plugin == nullptr) {
        std::fprintf(stderr, "camctlsrc_benchmark: cannot load %s: %s\n", CAMCTL_GST_PLUGIN_FILE,
                     error != nullptr ? error->message : "");
        g_clear_error(&error);
        return 1;
    }
    gst_object_unref(plugin);
    std::vector<char*> args(argv, argv + argc);
    static char repetitions[] = "--benchmark_repetitions=5";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    bool given = false;
    for (char* arg : args) {
        given |= std::strncmp(arg, "--benchmark_repetitions", 23) == 0;
    }
    if (!given) {
        args.push_back(repetitions);
        args.push_back(aggregates);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
