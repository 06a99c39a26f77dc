// The registration of every benchmark of the program, in the order they run: per geometry the
// limit first, so that every figure after it has its ratio to a limit measured moments before.
#pragma once

#include "BenchSupport.h"

namespace camctl_bench {

// BM_Limit, BM_Store and BM_ImageFlip (modes 1 to 3) of a geometry.
void RegisterFrameStoreBenchmarks(const Geometry& geometry);
// BM_FlipKernel: each kernel set's flips of a geometry.
void RegisterKernelBenchmarks(const Geometry& geometry);
// BM_Arrival: the whole frame-arrival path of a geometry, flip modes 0 to 3.
void RegisterArrivalBenchmarks(const Geometry& geometry);
// BM_WakeUp: a waiting read's wake-up after a stored frame, beside a bare condition variable's.
void RegisterWakeUpBenchmarks();
// BM_Camera: the simulated camera at full speed, beside the limit of its geometry.
void RegisterCameraBenchmarks(const Geometry& geometry);
// BM_FrameRate: how closely the simulated camera keeps to a set frame rate.
void RegisterFrameRateBenchmarks();
// BM_PublishCompanion: publishing with the companion beside the header alone; BM_CrossProcessWake:
// a reader in another process woken by a stored frame, beside a bare futex wake-up.
void RegisterCompanionBenchmarks();
// BM_MultiCamera: several cameras at full speed at once, beside as many threads' limit;
// BM_RealisticLoad: one camera, and four at once, at a set frame rate.
void RegisterMultiCameraBenchmarks();
// BM_Rig: four cameras software-triggered together and read as sets, beside four threads woken by
// one condition variable and the copy limit of four cameras at once.
void RegisterRigBenchmarks();

}  // namespace camctl_bench
