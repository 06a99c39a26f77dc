// The C++ reader of the latency benchmark: CCameraBlockReader waiting for each frame of a block and
// copying it out, with the times of both.
//
//     camctl_latency_reader BLOCK FRAMES
//
// Opens BLOCK, prints "open open_ms=T rss_kb=R faults=F" (the time Open took, the resident memory
// after it and the minor page faults it took), then waits for frames (WaitForFrame) and copies the
// newest one (ReadNewest) into a buffer of its own, touched beforehand, until a frame of sequence
// FRAMES or later came or no frame for 5 s. Prints one line per frame read,
//     frame SEQUENCE RECEIVE WAKE DONE
// (the writer's receive time, this reader's wake-up and the end of its copy: nanoseconds since
// 1970), then "end faults=F" with the minor page faults taken while reading.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CameraBlock.h"
#include "LatencyReport.h"

namespace {

long RssKb()
{
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    long pages = 0;
    long resident = 0;
    if (file != nullptr) {
        if (std::fscanf(file, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(file);
    }
    return resident * 4;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BLOCK FRAMES\n", argv[0]);
        return 2;
    }
    const std::uint64_t frames = std::strtoull(argv[2], nullptr, 10);
    CCameraBlockReader reader;
    const long faultsOpen = latency::MinorFaults();
    const auto start = std::chrono::steady_clock::now();
    if (reader.Open(argv[1]) != 1) {
        std::fprintf(stderr, "camctl_latency_reader: cannot open %s: %s\n", argv[1], reader.GetReason());
        return 1;
    }
    const double openMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const long openFaults = latency::MinorFaults() - faultsOpen;
    // The reader's own frame, allocated and touched before the frames come, as a reader that
    // keeps its buffer has it.
    std::vector<unsigned char> frame(static_cast<std::size_t>(reader.GetGeometry().m_nFrameBytes), 0);
    std::vector<latency::Sample> samples;
    samples.reserve(static_cast<std::size_t>(frames) + 16);
    std::printf("open open_ms=%.2f rss_kb=%ld faults=%ld\n", openMs, RssKb(), openFaults);
    std::fflush(stdout);

    const long faultsRead = latency::MinorFaults();
    std::uint64_t last = 0;
    while (last < frames && reader.WaitForFrame(5000) == 1) {
        const std::uint64_t wake = latency::RealTimeNs();
        CCameraFrameRecord record;
        if (reader.ReadNewest(frame.data(), frame.size(), &record) != CCameraBlockReader::kWhole ||
            record.m_nSequence == last) {
            continue;
        }
        samples.push_back(latency::Sample{record.m_nSequence, record.m_nReceiveTime, wake, latency::RealTimeNs()});
        last = record.m_nSequence;
    }
    const long readFaults = latency::MinorFaults() - faultsRead;
    latency::PrintSamples(samples, readFaults);
    return 0;
}
