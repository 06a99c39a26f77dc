// The latency benchmark's iceoryx peer: a publisher that copies each frame into a loaned chunk, as
// our writer copies it into a slot, and a subscriber that wakes on it and copies it out.
//
//     camctl_iceoryx_latency pub BYTES FRAMES RATE SOURCES
//     camctl_iceoryx_latency sub BYTES FRAMES
//
// Both need RouDi running with a mempool of chunks of BYTES (bench/latency_benchmark.py starts
// it). The publisher fills SOURCES buffers of BYTES (as a frame grabber's buffers are filled
// before the first frame), prints "ready" once a subscriber is connected, and on a line on its
// standard input publishes FRAMES frames at RATE a second: each time its receive time
// (nanoseconds since 1970), a chunk loaned, the next source buffer copied into it, the sequence
// number and receive time written into its first 16 bytes, the chunk published. It prints
// "grabbed FRAMES faults=F seconds=S". The subscriber prints "open ...", then waits on a wait set,
// takes each chunk, copies it into a buffer of its own (touched beforehand), releases it and
// prints the same lines as camctl_latency_reader (bench/latency_reader.cpp).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LatencyReport.h"
#include "iceoryx_posh/popo/untyped_publisher.hpp"
#include "iceoryx_posh/popo/untyped_subscriber.hpp"
#include "iceoryx_posh/popo/wait_set.hpp"
#include "iceoryx_posh/runtime/posh_runtime.hpp"

namespace {

const iox::capro::ServiceDescription kService{"camctl", "latency", "frames"};

int Publish(std::uint32_t bytes, long frames, double rate, int sources)
{
    iox::runtime::PoshRuntime::initRuntime("camctl_latency_pub");
    iox::popo::PublisherOptions options;
    options.historyCapacity = 0;
    iox::popo::UntypedPublisher publisher(kService, options);
    std::vector<std::vector<unsigned char>> buffers(static_cast<std::size_t>(sources));
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        buffers[i].assign(bytes, static_cast<unsigned char>(i));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!publisher.hasSubscribers()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "camctl_iceoryx_latency: no subscriber\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        return 1;
    }
    const long faults = latency::MinorFaults();
    const auto period =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / rate));
    const auto start = std::chrono::steady_clock::now();
    long published = 0;
    for (long frame = 0; frame < frames; ++frame) {
        std::this_thread::sleep_until(start + period * frame);
        const std::uint64_t received = latency::RealTimeNs();
        auto loaned = publisher.loan(bytes);
        if (loaned.has_error()) {
            continue;  // every chunk in use: the frame is dropped, as a full ring drops it
        }
        void* chunk = loaned.value();
        std::memcpy(chunk, buffers[static_cast<std::size_t>(frame) % buffers.size()].data(), bytes);
        const std::uint64_t stamp[2] = {static_cast<std::uint64_t>(frame + 1), received};
        std::memcpy(chunk, stamp, sizeof stamp);
        publisher.publish(chunk);
        ++published;
    }
    std::printf("grabbed %ld faults=%ld seconds=%.3f\n", published, latency::MinorFaults() - faults,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::fflush(stdout);
    (void)std::fgets(line, sizeof line, stdin);
    return 0;
}

int Subscribe(std::uint32_t bytes, std::uint64_t frames)
{
    const long faultsOpen = latency::MinorFaults();
    const auto start = std::chrono::steady_clock::now();
    iox::runtime::PoshRuntime::initRuntime("camctl_latency_sub");
    iox::popo::SubscriberOptions options;
    options.queueCapacity = 4;
    iox::popo::UntypedSubscriber subscriber(kService, options);
    iox::popo::WaitSet<> waitset;
    if (waitset.attachState(subscriber, iox::popo::SubscriberState::HAS_DATA).has_error()) {
        return 1;
    }
    const double openMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::vector<unsigned char> frame(bytes, 0);
    std::vector<latency::Sample> samples;
    samples.reserve(static_cast<std::size_t>(frames) + 16);
    std::printf("open open_ms=%.2f rss_kb=0 faults=%ld\n", openMs, latency::MinorFaults() - faultsOpen);
    std::fflush(stdout);
    const long faults = latency::MinorFaults();
    std::uint64_t last = 0;
    while (last < frames) {
        auto notified = waitset.timedWait(iox::units::Duration::fromSeconds(5));
        if (notified.empty()) {
            break;
        }
        const std::uint64_t wake = latency::RealTimeNs();
        // The newest chunk, as our readers read the newest frame; older ones are let go.
        const void* newest = nullptr;
        for (;;) {
            auto taken = subscriber.take();
            if (taken.has_error()) {
                break;
            }
            if (newest != nullptr) {
                subscriber.release(newest);
            }
            newest = taken.value();
        }
        if (newest == nullptr) {
            continue;
        }
        std::memcpy(frame.data(), newest, bytes);
        subscriber.release(newest);
        std::uint64_t stamp[2];
        std::memcpy(stamp, frame.data(), sizeof stamp);
        samples.push_back(latency::Sample{stamp[0], stamp[1], wake, latency::RealTimeNs()});
        last = stamp[0];
    }
    const long readFaults = latency::MinorFaults() - faults;
    latency::PrintSamples(samples, readFaults);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 5 && std::strcmp(argv[1], "pub") == 0) {
        return Publish(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)), std::atol(argv[3]),
                       std::atof(argv[4]), argc > 5 ? std::atoi(argv[5]) : 16);
    }
    if (argc == 4 && std::strcmp(argv[1], "sub") == 0) {
        return Subscribe(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                         std::strtoull(argv[3], nullptr, 10));
    }
    std::fprintf(stderr, "usage: %s pub BYTES FRAMES RATE [SOURCES] | sub BYTES FRAMES\n", argv[0]);
    return 2;
}
