// CFrameKernels: the loops that move frame bytes into a slot (the plain copy and the flips), in
// one kernel set per instruction set, the fastest one the processor runs chosen at run time.
#pragma once

#include <cstddef>

// One kernel set. A copy moves bytes unchanged; a mirror writes the width pixels of one source
// row into one destination row in reverse order, each pixel as one block of bytes. With stream
// set they write through non-temporal (cache-bypassing) stores where the set has them and the
// destination allows; such stores become visible to other threads only after m_pfnFence, which
// the caller runs once the whole frame is written. next, when not null, is source that is read
// later (a row read after this one, or the same stream further on): while the kernel reads
// source + i it fetches next + i into the cache, so that it is there in time; the caller makes
// sure that next + bytes (or the row there) lies in the frame. A copy reads its bytes in rising
// order. A mirror may read its row in either direction and takes the one that continues towards
// next (rising when next is null), so that the source as a whole is read as one stream. Source
// and destination never overlap.
struct CFrameKernel {
    using CopyFn = void (*)(unsigned char* destination, const unsigned char* source, std::size_t bytes, bool stream,
                            const unsigned char* next);
    using MirrorFn = void (*)(unsigned char* destination, const unsigned char* source, std::size_t width, bool stream,
                              const unsigned char* next);

    const char* m_pszName;  // "plain", "sse2", "ssse3", "avx2"
    CopyFn m_pfnCopy;
    MirrorFn m_pfnMirror[4];  // pixels of 1, 2, 3 and 4 bytes; larger pixels use a portable loop
    void (*m_pfnFence)();     // null when the set has no non-temporal stores
};

// Threads: any thread. The kernel sets and the stream threshold are chosen once, on first use
// (thread-safe), and never change; every operation writes only its destination.
class CFrameKernels {
public:
    CFrameKernels() = delete;

    // The kernel sets this build contains and this processor runs: the portable set first, the
    // fastest last. index from 0 to GetCount() - 1.
    static int GetCount();
    static const CFrameKernel& Get(int index);
    static const CFrameKernel& Best();

    // Frames of at least this many bytes are written with non-temporal stores: half the share of
    // the last-level cache that one processor has (the copy's source and destination together
    // would not stay in it), as the processor reports it; a fallback where it reports nothing.
    static std::size_t GetStreamThreshold();
    // That cache share in bytes, 0 where the processor does not report it.
    static std::size_t GetCacheShare();

    // The frame-arrival path's plain copy of a frame into its slot, with the best set; streams
    // at or above the threshold and fences before returning.
    static void Store(unsigned char* destination, const unsigned char* source, std::size_t bytes);
    // The flip of CCameraControl::ImageFlip (same modes, results and geometry rules) with the best
    // set, streaming frames at or above the threshold.
    static int Flip(int mode, const unsigned char* source, unsigned char* destination, int width, int height,
                    int bytesPerPixel);

    // The same with a given set and store kind, for the tests and benchmarks of each set. Both
    // fence when they streamed.
    static void Copy(const CFrameKernel& kernel, unsigned char* destination, const unsigned char* source,
                     std::size_t bytes, bool stream);
    static int Flip(const CFrameKernel& kernel, int mode, const unsigned char* source, unsigned char* destination,
                    int width, int height, int bytesPerPixel, bool stream);

private:
    struct Selection;
    static const Selection& Selected();

    // Supplied by the source file of the processor family the build targets: the sets beyond the
    // portable one that this processor runs, slowest first (at most capacity of them), and the
    // last-level cache share (0 unknown).
    static int GetProcessorKernels(const CFrameKernel** kernels, int capacity);
    static std::size_t GetProcessorCacheShare();
};
