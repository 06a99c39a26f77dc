// The frame-store benchmarks as one program: registers them in their order and runs them, five
// repetitions each by default, reporting medians.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "BenchmarkList.h"

namespace {

bool HasFlag(const std::vector<char*>& args, const char* prefix)
{
    for (const char* arg : args) {
        if (std::strncmp(arg, prefix, std::strlen(prefix)) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Besides Google Benchmark's flags: --kernels adds each kernel set's flips (BM_FlipKernel);
// --multi-camera runs only the benchmarks of several cameras at once (BM_MultiCamera and
// BM_RealisticLoad).
int main(int argc, char** argv)
{
    std::vector<char*> args;
    bool kernels = false;
    static char multiCamera[] = "--benchmark_filter=^BM_(MultiCamera|RealisticLoad)/";
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--kernels") == 0) {
            kernels = true;
        } else if (i > 0 && std::strcmp(argv[i], "--multi-camera") == 0) {
            args.push_back(multiCamera);
        } else {
            args.push_back(argv[i]);
        }
    }
    static char repetitions[] = "--benchmark_repetitions=5";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    if (!HasFlag(args, "--benchmark_repetitions")) {
        args.push_back(repetitions);
    }
    if (!HasFlag(args, "--benchmark_report_aggregates_only") && !HasFlag(args, "--benchmark_display_aggregates_only")) {
        args.push_back(aggregates);
    }

    const std::vector<camctl_bench::Geometry>& geometries = camctl_bench::Geometries();
    for (std::size_t i = 0; i < geometries.size(); ++i) {
        camctl_bench::RegisterFrameStoreBenchmarks(geometries[i]);
        camctl_bench::RegisterArrivalBenchmarks(geometries[i]);
        if (i == 0) {
            camctl_bench::RegisterCameraBenchmarks(geometries[i]);  // the 12-megapixel camera
        }
        if (kernels) {
            camctl_bench::RegisterKernelBenchmarks(geometries[i]);
        }
    }
    camctl_bench::RegisterWakeUpBenchmarks();
    camctl_bench::RegisterFrameRateBenchmarks();
    camctl_bench::RegisterCompanionBenchmarks();
    camctl_bench::RegisterMultiCameraBenchmarks();
    camctl_bench::RegisterRigBenchmarks();

    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
