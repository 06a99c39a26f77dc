// What the latency benchmark's programs (our writer and reader, iceoryx's and GStreamer's shm
// peers) share: the clock of the receive times, the page faults taken, and the lines a
// subscriber prints for bench/latency_benchmark.py.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace latency {

// Now, as the writer stamps a receive time: nanoseconds since 1970.
inline std::uint64_t RealTimeNs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The minor page faults this process has taken so far.
inline long MinorFaults()
{
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// A frame a subscriber took: its sequence, the writer's receive time, the subscriber's wake-up
// and the end of its copy (nanoseconds since 1970).
struct Sample {
    std::uint64_t sequence, receive, wake, done;
};

// "frame SEQUENCE RECEIVE WAKE DONE" for every sample, then "end faults=F".
inline void PrintSamples(const std::vector<Sample>& samples, long faults)
{
    for (const Sample& sample : samples) {
        std::printf("frame %llu %llu %llu %llu\n", static_cast<unsigned long long>(sample.sequence),
                    static_cast<unsigned long long>(sample.receive), static_cast<unsigned long long>(sample.wake),
                    static_cast<unsigned long long>(sample.done));
    }
    std::printf("end faults=%ld\n", faults);
}

}  // namespace latency
