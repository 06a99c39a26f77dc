// CFrameKernels: the portable kernel set, the choice of set and stream threshold, and the frame
// loops that run a set over the rows of a frame.
#include "FrameKernels.h"

#include <cstdint>
#include <cstring>

namespace {

// Largest pixel the kernel sets handle; larger pixels go through MirrorRowAny.
constexpr int kKernelPixelBytes = 4;
// Room for the processor's kernel sets.
constexpr int kMaxKernels = 8;
// How far ahead of a source read backwards (flip mode 3) the kernels fetch it.
constexpr std::size_t kBackwardLeadBytes = 4096;
// How far ahead of a source read forwards as one stream (flip mode 1, streamed) they fetch it:
// across the page boundaries at which the processor's prefetchers stop, and far enough ahead to
// cover the memory's latency.
constexpr std::size_t kForwardLeadBytes = 8192;
// The cache share assumed where the processor reports none: a small last-level cache's share.
constexpr std::size_t kFallbackCacheShare = std::size_t{1} << 20;

void CopyPlain(unsigned char* destination, const unsigned char* source, std::size_t bytes, bool, const unsigned char*)
{
    std::memcpy(destination, source, bytes);
}

std::uint64_t Load64(const unsigned char* from)
{
    std::uint64_t value;
    std::memcpy(&value, from, sizeof value);
    return value;
}

void Store64(unsigned char* to, std::uint64_t value) { std::memcpy(to, &value, sizeof value); }

// Reverses the order of the n-byte units (n = 1, 2 or 4) of an eight-byte word as it lies in
// memory; the same on either byte order.
template <int N>
std::uint64_t ReverseUnits(std::uint64_t v)
{
    v = (v >> 32) | (v << 32);
    if constexpr (N <= 2) {
        v = ((v >> 16) & 0x0000FFFF0000FFFFull) | ((v & 0x0000FFFF0000FFFFull) << 16);
    }
    if constexpr (N == 1) {
        v = ((v >> 8) & 0x00FF00FF00FF00FFull) | ((v & 0x00FF00FF00FF00FFull) << 8);
    }
    return v;
}

// Pixels of 1, 2 or 4 bytes: eight bytes at a time, reversed within a word.
template <int N>
void MirrorPlain(unsigned char* destination, const unsigned char* source, std::size_t width, bool, const unsigned char*)
{
    const std::size_t rowBytes = width * N;
    std::size_t offset = 0;
    for (; offset + 8 <= rowBytes; offset += 8) {
        Store64(destination + offset, ReverseUnits<N>(Load64(source + rowBytes - offset - 8)));
    }
    for (; offset < rowBytes; offset += N) {
        std::memcpy(destination + offset, source + rowBytes - offset - N, N);
    }
}

void MirrorPlain3(unsigned char* destination, const unsigned char* source, std::size_t width, bool,
                  const unsigned char*)
{
    const unsigned char* from = source + width * 3;
    for (std::size_t x = 0; x < width; ++x) {
        from -= 3;
        destination[0] = from[0];
        destination[1] = from[1];
        destination[2] = from[2];
        destination += 3;
    }
}

// Pixels of any size.
void MirrorRowAny(unsigned char* destination, const unsigned char* source, std::size_t width, std::size_t bytesPerPixel)
{
    const unsigned char* from = source + width * bytesPerPixel;
    for (std::size_t x = 0; x < width; ++x) {
        from -= bytesPerPixel;
        std::memcpy(destination, from, bytesPerPixel);
        destination += bytesPerPixel;
    }
}

// Flip mode 1: whole rows in reverse order, each row one copy. No order of the loop lets both the
// source and the destination run as one rising stream, which is what the processor's
// prefetchers follow, so the loop keeps the stream that matters for the store kind. Streamed,
// the destination is only written (a non-temporal store reads nothing), so the source is read
// as one stream, row 0 first, into the destination rows from the last up, and fetched a fixed
// distance ahead. Through the cache every destination line is also read before it is written:
// there the destination is written row after row, from the source rows taken from the last up.
void ReverseRows(const CFrameKernel& kernel, const unsigned char* source, unsigned char* destination,
                 std::size_t rowBytes, std::size_t rows, bool stream)
{
    const std::size_t frameBytes = rowBytes * rows;
    if (stream) {
        for (std::size_t row = 0; row < rows; ++row) {
            const std::size_t at = row * rowBytes;
            const unsigned char* next =
                frameBytes - at - rowBytes >= kForwardLeadBytes ? source + at + kForwardLeadBytes : nullptr;
            kernel.m_pfnCopy(destination + (rows - 1 - row) * rowBytes, source + at, rowBytes, true, next);
        }
        if (kernel.m_pfnFence != nullptr) {
            kernel.m_pfnFence();
        }
        return;
    }
    for (std::size_t row = 0; row < rows; ++row) {
        kernel.m_pfnCopy(destination + row * rowBytes, source + (rows - 1 - row) * rowBytes, rowBytes, false, nullptr);
    }
}

const CFrameKernel kPlainKernel = {
    "plain", CopyPlain, {MirrorPlain<1>, MirrorPlain<2>, MirrorPlain3, MirrorPlain<4>}, nullptr};

}  // namespace

struct CFrameKernels::Selection {
    const CFrameKernel* m_pKernels[kMaxKernels];
    int m_nCount;
    std::size_t m_nCacheShare;
    std::size_t m_nThreshold;

    Selection() : m_pKernels{&kPlainKernel}, m_nCount(1), m_nCacheShare(0), m_nThreshold(0)
    {
        m_nCount += GetProcessorKernels(m_pKernels + 1, kMaxKernels - 1);
        m_nCacheShare = GetProcessorCacheShare();
        m_nThreshold = (m_nCacheShare != 0 ? m_nCacheShare : kFallbackCacheShare) / 2;
    }
};

const CFrameKernels::Selection& CFrameKernels::Selected()
{
    static const Selection selection;
    return selection;
}

int CFrameKernels::GetCount() { return Selected().m_nCount; }

const CFrameKernel& CFrameKernels::Get(int index)
{
    const Selection& selection = Selected();
    if (index < 0 || index >= selection.m_nCount) {
        return kPlainKernel;
    }
    return *selection.m_pKernels[index];
}

const CFrameKernel& CFrameKernels::Best()
{
    const Selection& selection = Selected();
    return *selection.m_pKernels[selection.m_nCount - 1];
}

std::size_t CFrameKernels::GetStreamThreshold() { return Selected().m_nThreshold; }

std::size_t CFrameKernels::GetCacheShare() { return Selected().m_nCacheShare; }

void CFrameKernels::Store(unsigned char* destination, const unsigned char* source, std::size_t bytes)
{
    Copy(Best(), destination, source, bytes, bytes >= GetStreamThreshold());
}

int CFrameKernels::Flip(int mode, const unsigned char* source, unsigned char* destination, int width, int height,
                        int bytesPerPixel)
{
    bool stream = false;
    if (width > 0 && height > 0 && bytesPerPixel > 0) {
        const std::size_t frameBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                                       static_cast<std::size_t>(bytesPerPixel);
        stream = frameBytes >= GetStreamThreshold();
    }
    return Flip(Best(), mode, source, destination, width, height, bytesPerPixel, stream);
}

void CFrameKernels::Copy(const CFrameKernel& kernel, unsigned char* destination, const unsigned char* source,
                         std::size_t bytes, bool stream)
{
    kernel.m_pfnCopy(destination, source, bytes, stream, nullptr);
    if (stream && kernel.m_pfnFence != nullptr) {
        kernel.m_pfnFence();
    }
}

int CFrameKernels::Flip(const CFrameKernel& kernel, int mode, const unsigned char* source, unsigned char* destination,
                        int width, int height, int bytesPerPixel, bool stream)
{
    if (mode < 1 || mode > 3) {
        return 0;
    }
    if (width <= 0 || height <= 0 || bytesPerPixel <= 0) {
        return 1;
    }

    // Offsets in the size type: a frame may come close to 2^31 bytes.
    const std::size_t pixels = static_cast<std::size_t>(width);
    const std::size_t pixelBytes = static_cast<std::size_t>(bytesPerPixel);
    const std::size_t rowBytes = pixels * pixelBytes;
    const std::size_t rows = static_cast<std::size_t>(height);
    const CFrameKernel::MirrorFn mirror =
        bytesPerPixel <= kKernelPixelBytes ? kernel.m_pfnMirror[bytesPerPixel - 1] : nullptr;

    if (mode == 1) {
        ReverseRows(kernel, source, destination, rowBytes, rows, stream);
        return 1;
    }

    // The mirrors write the destination row after row, so that its lines complete one after
    // another. Mode 2 reads the source rows in order and fetches each one along the row before
    // it; mode 3 reads the whole source backwards, fetched a fixed distance ahead, across the
    // page boundaries at which the processor's prefetchers stop.
    const auto sourceRow = [&](std::size_t r) { return source + (mode == 2 ? r : rows - 1 - r) * rowBytes; };
    for (std::size_t row = 0; row < rows; ++row) {
        const unsigned char* from = sourceRow(row);
        const unsigned char* next = nullptr;
        if (mode == 2) {
            next = row + 1 < rows ? sourceRow(row + 1) : nullptr;
        } else if (static_cast<std::size_t>(from - source) >= kBackwardLeadBytes) {
            next = from - kBackwardLeadBytes;
        }
        unsigned char* to = destination + row * rowBytes;
        if (mirror != nullptr) {
            mirror(to, from, pixels, stream, next);
        } else {
            MirrorRowAny(to, from, pixels, pixelBytes);
        }
    }
    if (stream && kernel.m_pfnFence != nullptr) {
        kernel.m_pfnFence();
    }
    return 1;
}
