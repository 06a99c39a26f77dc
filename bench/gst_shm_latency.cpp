// The latency benchmark's GStreamer peer: appsrc ! shmsink with each frame copied into a buffer of
// shmsink's own shared memory, as our writer copies it into a slot, and shmsrc ! appsink, whose
// callback wakes on it and copies it out.
//
//     camctl_gst_shm_latency pub SOCKET BYTES FRAMES RATE SOURCES
//     camctl_gst_shm_latency sub SOCKET BYTES FRAMES
//
// The publisher fills SOURCES buffers of BYTES, prints "ready" once a subscriber is connected to
// SOCKET, and on a line on its standard input pushes FRAMES frames at RATE a second: its receive
// time (nanoseconds since 1970), a buffer of shmsink's allocator (its shared memory, so that
// shmsink copies nothing), the next source buffer copied into it, the sequence number and receive
// time written into its first 16 bytes. It prints "grabbed FRAMES faults=F seconds=S". The
// subscriber prints "open ...", copies each buffer into a buffer of its own (touched beforehand)
// on the streaming thread and prints the lines of camctl_latency_reader (bench/latency_reader.cpp).
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LatencyReport.h"

namespace {

GstElement* Launch(const std::string& description)
{
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (error != nullptr) {
        std::fprintf(stderr, "camctl_gst_shm_latency: %s\n", error->message);
        g_clear_error(&error);
        if (pipeline != nullptr) {
            gst_object_unref(pipeline);
        }
        return nullptr;
    }
    return pipeline;
}

// The publisher's events: a subscriber connected. Threads: shmsink's signal on its own thread,
// the main thread waits.
struct CConnected {
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_bConnected = false;
};

void OnClientConnected(GstElement*, gint, gpointer data)
{
    auto* connected = static_cast<CConnected*>(data);
    {
        std::lock_guard<std::mutex> lock(connected->m_Mutex);
        connected->m_bConnected = true;
    }
    connected->m_Changed.notify_all();
}

int Publish(const char* socket, std::size_t bytes, long frames, double rate, int sources)
{
    const std::string description =
        "appsrc name=src is-live=true format=time block=false caps=application/x-camctl-frame ! shmsink name=sink "
        "socket-path=" +
        std::string(socket) + " shm-size=" + std::to_string(bytes * 16 + (1u << 20)) +
        " wait-for-connection=false sync=false async=false";
    GstElement* pipeline = Launch(description);
    if (pipeline == nullptr) {
        return 1;
    }
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    CConnected connected;
    g_signal_connect(sink, "client-connected", G_CALLBACK(OnClientConnected), &connected);
    std::vector<std::vector<unsigned char>> buffers(static_cast<std::size_t>(sources));
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        buffers[i].assign(bytes, static_cast<unsigned char>(i));
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND);
    {
        std::unique_lock<std::mutex> lock(connected.m_Mutex);
        if (!connected.m_Changed.wait_for(lock, std::chrono::seconds(20), [&] { return connected.m_bConnected; })) {
            std::fprintf(stderr, "camctl_gst_shm_latency: no subscriber\n");
            return 1;
        }
    }
    // shmsink's allocator, which allocates in its shared memory, from the allocation query.
    GstPad* pad = gst_element_get_static_pad(source, "src");
    GstCaps* caps = gst_caps_from_string("application/x-camctl-frame");
    GstQuery* query = gst_query_new_allocation(caps, TRUE);
    GstAllocator* allocator = nullptr;
    GstAllocationParams params;
    gst_allocation_params_init(&params);
    if (gst_pad_peer_query(pad, query) && gst_query_get_n_allocation_params(query) > 0) {
        gst_query_parse_nth_allocation_param(query, 0, &allocator, &params);
    }
    gst_query_unref(query);
    gst_caps_unref(caps);
    gst_object_unref(pad);
    std::printf("ready allocator=%s\n", allocator != nullptr ? GST_OBJECT_NAME(allocator) : "none");
    std::fflush(stdout);
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        return 1;
    }
    const long faults = latency::MinorFaults();
    const auto period =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / rate));
    const auto start = std::chrono::steady_clock::now();
    long pushed = 0;
    for (long frame = 0; frame < frames; ++frame) {
        std::this_thread::sleep_until(start + period * frame);
        const std::uint64_t received = latency::RealTimeNs();
        GstBuffer* buffer = gst_buffer_new_allocate(allocator, bytes, &params);
        if (buffer == nullptr) {
            continue;  // the shared memory is full: the frame is dropped
        }
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        std::memcpy(map.data, buffers[static_cast<std::size_t>(frame) % buffers.size()].data(), bytes);
        const std::uint64_t stamp[2] = {static_cast<std::uint64_t>(frame + 1), received};
        std::memcpy(map.data, stamp, sizeof stamp);
        gst_buffer_unmap(buffer, &map);
        if (gst_app_src_push_buffer(GST_APP_SRC(source), buffer) == GST_FLOW_OK) {
            ++pushed;
        }
    }
    std::printf("grabbed %ld faults=%ld seconds=%.3f\n", pushed, latency::MinorFaults() - faults,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::fflush(stdout);
    (void)std::fgets(line, sizeof line, stdin);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    if (allocator != nullptr) {
        gst_object_unref(allocator);
    }
    gst_object_unref(source);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return 0;
}

// What the subscriber's callback keeps. Threads: the streaming thread writes, the main thread
// waits for the last frame and reads afterwards.
struct CReceiver {
    std::vector<unsigned char> m_Frame;
    std::vector<latency::Sample> m_Samples;
    std::uint64_t m_nFrames = 0;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_bDone = false;
};

GstFlowReturn OnSample(GstAppSink* sink, gpointer data)
{
    const std::uint64_t wake = latency::RealTimeNs();
    auto* receiver = static_cast<CReceiver*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) {
        return GST_FLOW_EOS;
    }
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const std::size_t bytes = std::min(map.size, receiver->m_Frame.size());
        std::memcpy(receiver->m_Frame.data(), map.data, bytes);
        gst_buffer_unmap(buffer, &map);
        std::uint64_t stamp[2] = {0, 0};
        std::memcpy(stamp, receiver->m_Frame.data(), sizeof stamp);
        receiver->m_Samples.push_back(latency::Sample{stamp[0], stamp[1], wake, latency::RealTimeNs()});
        if (stamp[0] >= receiver->m_nFrames) {
            {
                std::lock_guard<std::mutex> lock(receiver->m_Mutex);
                receiver->m_bDone = true;
            }
            receiver->m_Changed.notify_all();
        }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

int Subscribe(const char* socket, std::size_t bytes, std::uint64_t frames)
{
    const long faultsOpen = latency::MinorFaults();
    const auto start = std::chrono::steady_clock::now();
    GstElement* pipeline = Launch("shmsrc socket-path=" + std::string(socket) +
                                  " is-live=true ! appsink name=sink sync=false max-buffers=1 drop=true");
    if (pipeline == nullptr) {
        return 1;
    }
    CReceiver receiver;
    receiver.m_Frame.assign(bytes, 0);
    receiver.m_Samples.reserve(static_cast<std::size_t>(frames) + 16);
    receiver.m_nFrames = frames;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = OnSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &receiver, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const double openMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("open open_ms=%.2f rss_kb=0 faults=%ld\n", openMs, latency::MinorFaults() - faultsOpen);
    std::fflush(stdout);
    const long faults = latency::MinorFaults();
    {
        std::unique_lock<std::mutex> lock(receiver.m_Mutex);
        receiver.m_Changed.wait_for(lock, std::chrono::seconds(30), [&] { return receiver.m_bDone; });
    }
    const long readFaults = latency::MinorFaults() - faults;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    latency::PrintSamples(receiver.m_Samples, readFaults);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    if (argc >= 6 && std::strcmp(argv[1], "pub") == 0) {
        return Publish(argv[2], std::strtoull(argv[3], nullptr, 10), std::atol(argv[4]), std::atof(argv[5]),
                       argc > 6 ? std::atoi(argv[6]) : 16);
    }
    if (argc == 5 && std::strcmp(argv[1], "sub") == 0) {
        return Subscribe(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
    }
    std::fprintf(stderr, "usage: %s pub SOCKET BYTES FRAMES RATE [SOURCES] | sub SOCKET BYTES FRAMES\n", argv[0]);
    return 2;
}
