// CFrameKernels on x86 processors: the SSE2, SSSE3 and AVX2 kernel sets, offered as the processor
// reports them, and the last-level cache share from the processor's cache descriptions.
#include <cpuid.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "FrameKernels.h"

#define CAMCTL_TARGET(isa) __attribute__((target(isa)))

namespace {

// Rows shorter than this are not worth aligning for non-temporal stores.
constexpr std::size_t kMinStreamBytes = 64;

std::size_t Misalignment(const void* address, std::size_t alignment)
{
    return static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(address) & (alignment - 1));
}

// The vectors of a streamed mirror start at an aligned address that is also a pixel boundary:
// for pixels of 2 and 4 bytes there is one only if the row starts on their grid (an address that
// is a multiple of 2 or 4); pixels of 1 and 3 bytes find one from any address.
template <int N>
bool Alignable(const unsigned char* destination)
{
    constexpr std::size_t grid = N == 3 ? 1 : static_cast<std::size_t>(N);
    return Misalignment(destination, grid) == 0;
}

// Mirror-row pixels one at a time, for the ends of a row that the vectors do not cover.
template <int N>
void MirrorPixels(unsigned char* destination, const unsigned char* source, std::size_t rowBytes, std::size_t from,
                  std::size_t to)
{
    for (std::size_t offset = from; offset < to; offset += N) {
        std::memcpy(destination + offset, source + rowBytes - offset - N, N);
    }
}

// The shuffles that mirror 16 pixels of 3 bytes (48 bytes, three vectors): destination vector k
// takes byte i from byte m[k][v][i] of source vector v (0x80: from none of them), destination
// byte j being source byte 3 (15 - j / 3) + j % 3.
struct CRgbMirrorMasks {
    unsigned char m[3][3][16];
};

constexpr CRgbMirrorMasks MakeRgbMirrorMasks()
{
    CRgbMirrorMasks masks{};
    for (int k = 0; k < 3; ++k) {
        for (int v = 0; v < 3; ++v) {
            for (int i = 0; i < 16; ++i) {
                const int j = 16 * k + i;
                const int t = 3 * (15 - j / 3) + j % 3;
                masks.m[k][v][i] = static_cast<unsigned char>(t / 16 == v ? t % 16 : 0x80);
            }
        }
    }
    return masks;
}

constexpr CRgbMirrorMasks kRgbMirrorMasks = MakeRgbMirrorMasks();

// ---- Edges of a streamed row --------------------------------------------------------------
//
// A row written with non-temporal stores has its ends written with them too, four bytes at a time
// (only the bytes before the first 4-byte boundary and after the last one are plain stores).
// Rows follow each other in the destination, so the end of one row and the start of the next
// complete their cache line together, and no line is read for a partial write.
//
// Op 0 is the copy; ops 1 to 4 the mirror of pixels of that many bytes.

template <int Op>
unsigned char EdgeByte(const unsigned char* source, std::size_t rowBytes, std::size_t offset)
{
    if constexpr (Op == 0) {
        return source[offset];
    } else {
        return source[rowBytes - (offset / Op + 1) * Op + offset % Op];
    }
}

// Destination bytes offset to offset + 3 of the row. For the mirrors of 1, 2 and 4 bytes offset
// is a multiple of the pixel size.
template <int Op>
std::uint32_t EdgeWord(const unsigned char* source, std::size_t rowBytes, std::size_t offset)
{
    std::uint32_t word;
    if constexpr (Op == 0) {
        std::memcpy(&word, source + offset, 4);
    } else if constexpr (Op == 3) {
        unsigned char bytes[4];
        for (std::size_t i = 0; i < 4; ++i) {
            bytes[i] = EdgeByte<3>(source, rowBytes, offset + i);
        }
        std::memcpy(&word, bytes, 4);
    } else {
        std::memcpy(&word, source + rowBytes - offset - 4, 4);
        if constexpr (Op == 1) {
            word = __builtin_bswap32(word);
        } else if constexpr (Op == 2) {
            word = (word >> 16) | (word << 16);  // x86 is little-endian: swaps the two pixels
        }
    }
    return word;
}

// Writes the start of a streamed row up to the first offset at which the body can begin: the
// destination aligned to Align and, with Grid, the offset a multiple of Grid (a pixel boundary
// for the 3-byte blocks). Returns that offset (at most rowBytes).
template <int Op, std::size_t Align, std::size_t Grid>
CAMCTL_TARGET("sse2")
std::size_t StreamHead(unsigned char* destination, const unsigned char* source, std::size_t rowBytes)
{
    std::size_t offset = 0;
    while (offset < rowBytes && Misalignment(destination + offset, 4) != 0) {
        destination[offset] = EdgeByte<Op>(source, rowBytes, offset);
        ++offset;
    }
    while (offset + 4 <= rowBytes && (Misalignment(destination + offset, Align) != 0 || offset % Grid != 0)) {
        _mm_stream_si32(reinterpret_cast<int*>(destination + offset),
                        static_cast<int>(EdgeWord<Op>(source, rowBytes, offset)));
        offset += 4;
    }
    return offset;
}

// Writes the rest of a streamed row from offset on.
template <int Op>
CAMCTL_TARGET("sse2")
void StreamTail(unsigned char* destination, const unsigned char* source, std::size_t rowBytes, std::size_t offset)
{
    for (; offset + 4 <= rowBytes; offset += 4) {
        _mm_stream_si32(reinterpret_cast<int*>(destination + offset),
                        static_cast<int>(EdgeWord<Op>(source, rowBytes, offset)));
    }
    for (; offset < rowBytes; ++offset) {
        destination[offset] = EdgeByte<Op>(source, rowBytes, offset);
    }
}

CAMCTL_TARGET("sse2") void Prefetch(const unsigned char* address)
{
    _mm_prefetch(reinterpret_cast<const char*>(address), _MM_HINT_T0);
}

// The distance from the row being read to the row read next, for the prefetches along the row;
// 0 (no prefetches) when there is none.
std::ptrdiff_t PrefetchDistance(const unsigned char* source, const unsigned char* next)
{
    return next != nullptr ? next - source : 0;
}

template <bool Stream>
CAMCTL_TARGET("sse2")
void Store16(unsigned char* to, __m128i v)
{
    if constexpr (Stream) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(to), v);
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
    }
}

CAMCTL_TARGET("sse2") __m128i Load16(const unsigned char* from)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
}

// ---- SSE2: no prefetches, the set of processors that have nothing newer ---------------------

CAMCTL_TARGET("sse2") void FenceSse2() { _mm_sfence(); }

// One row (or frame) written with non-temporal stores, the next row fetched alongside when given.
CAMCTL_TARGET("sse2")
void StreamRowSse2(unsigned char* destination, const unsigned char* source, std::size_t bytes,
                   const unsigned char* next)
{
    const std::ptrdiff_t ahead = PrefetchDistance(source, next);
    std::size_t offset = StreamHead<0, 16, 1>(destination, source, bytes);
    for (; offset + 64 <= bytes; offset += 64) {
        if (ahead != 0) {
            Prefetch(source + offset + ahead);
        }
        const __m128i a = Load16(source + offset);
        const __m128i b = Load16(source + offset + 16);
        const __m128i c = Load16(source + offset + 32);
        const __m128i d = Load16(source + offset + 48);
        Store16<true>(destination + offset, a);
        Store16<true>(destination + offset + 16, b);
        Store16<true>(destination + offset + 32, c);
        Store16<true>(destination + offset + 48, d);
    }
    for (; offset + 16 <= bytes; offset += 16) {
        Store16<true>(destination + offset, Load16(source + offset));
    }
    StreamTail<0>(destination, source, bytes, offset);
}

CAMCTL_TARGET("sse2")
void CopySse2(unsigned char* destination, const unsigned char* source, std::size_t bytes, bool stream,
              const unsigned char*)
{
    if (!stream || bytes < kMinStreamBytes) {
        std::memcpy(destination, source, bytes);
    } else {
        StreamRowSse2(destination, source, bytes, nullptr);
    }
}

// Reverses the n-byte units of a vector (n = 1, 2 or 4).
template <int N>
CAMCTL_TARGET("sse2")
__m128i ReverseSse2(__m128i v)
{
    if constexpr (N == 4) {
        return _mm_shuffle_epi32(v, 0x1B);
    } else {
        v = _mm_shufflelo_epi16(v, 0x1B);
        v = _mm_shufflehi_epi16(v, 0x1B);
        v = _mm_shuffle_epi32(v, 0x4E);
        if constexpr (N == 1) {
            v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
        }
        return v;
    }
}

// Destination offset o takes the 16 source bytes that end at rowBytes - o, reversed by pixel.
template <int N, bool Stream>
CAMCTL_TARGET("sse2")
void MirrorRowSse2(unsigned char* destination, const unsigned char* source, std::size_t width)
{
    const std::size_t rowBytes = width * N;
    std::size_t offset = Stream ? StreamHead<N, 16, 1>(destination, source, rowBytes) : 0;
    for (; offset + 16 <= rowBytes; offset += 16) {
        Store16<Stream>(destination + offset, ReverseSse2<N>(Load16(source + rowBytes - offset - 16)));
    }
    if constexpr (Stream) {
        StreamTail<N>(destination, source, rowBytes, offset);
    } else {
        MirrorPixels<N>(destination, source, rowBytes, offset, rowBytes);
    }
}

template <int N>
CAMCTL_TARGET("sse2")
void MirrorSse2(unsigned char* destination, const unsigned char* source, std::size_t width, bool stream,
                const unsigned char*)
{
    if (stream && width * N >= kMinStreamBytes && Alignable<N>(destination)) {
        MirrorRowSse2<N, true>(destination, source, width);
    } else {
        MirrorRowSse2<N, false>(destination, source, width);
    }
}

// Pixels of 3 bytes without byte shuffles: each pixel read and written as four bytes, the fourth
// overwritten by the next pixel; the first source pixel (the row's last destination pixel) alone
// is moved as three bytes, so that nothing outside either row is touched.
void MirrorRgbWords(unsigned char* destination, const unsigned char* source, std::size_t width, bool,
                    const unsigned char*)
{
    if (width == 0) {
        return;
    }
    for (std::size_t x = 0; x + 1 < width; ++x) {
        std::uint32_t word;
        std::memcpy(&word, source + 3 * (width - 1 - x) - 1, 4);  // the pixel and the byte before it
        word >>= 8;                                               // x86 is little-endian
        std::memcpy(destination + 3 * x, &word, 4);
    }
    std::memcpy(destination + 3 * (width - 1), source, 3);
}

const CFrameKernel kSse2Kernel = {
    "sse2", CopySse2, {MirrorSse2<1>, MirrorSse2<2>, MirrorRgbWords, MirrorSse2<4>}, FenceSse2};

// ---- SSSE3 ---------------------------------------------------------------------------------

// Through the cache memcpy is the fastest copy (see CopyAvx2).
CAMCTL_TARGET("ssse3")
void CopySsse3(unsigned char* destination, const unsigned char* source, std::size_t bytes, bool stream,
               const unsigned char* next)
{
    if (!stream || bytes < kMinStreamBytes) {
        std::memcpy(destination, source, bytes);
    } else {
        StreamRowSse2(destination, source, bytes, next);
    }
}

template <int N>
CAMCTL_TARGET("ssse3")
__m128i ReverseSsse3(__m128i v)
{
    if constexpr (N == 1) {
        return _mm_shuffle_epi8(v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    } else if constexpr (N == 2) {
        return _mm_shuffle_epi8(v, _mm_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1));
    } else {
        return _mm_shuffle_epi32(v, 0x1B);
    }
}

// The destination written in order, 64 bytes per step, the next row's matching source line
// fetched alongside; streamed or through the cache.
template <int N, bool Stream>
CAMCTL_TARGET("ssse3")
void MirrorRowSsse3(unsigned char* destination, const unsigned char* source, std::size_t width,
                    const unsigned char* next)
{
    const std::size_t rowBytes = width * N;
    const std::ptrdiff_t ahead = PrefetchDistance(source, next);
    std::size_t offset = Stream ? StreamHead<N, 16, 1>(destination, source, rowBytes) : 0;
    for (; offset + 64 <= rowBytes; offset += 64) {
        const unsigned char* window = source + rowBytes - offset - 64;
        if (ahead != 0) {
            Prefetch(window + ahead);
        }
        const __m128i a = ReverseSsse3<N>(Load16(window + 48));
        const __m128i b = ReverseSsse3<N>(Load16(window + 32));
        const __m128i c = ReverseSsse3<N>(Load16(window + 16));
        const __m128i d = ReverseSsse3<N>(Load16(window));
        Store16<Stream>(destination + offset, a);
        Store16<Stream>(destination + offset + 16, b);
        Store16<Stream>(destination + offset + 32, c);
        Store16<Stream>(destination + offset + 48, d);
    }
    for (; offset + 16 <= rowBytes; offset += 16) {
        Store16<Stream>(destination + offset, ReverseSsse3<N>(Load16(source + rowBytes - offset - 16)));
    }
    if constexpr (Stream) {
        StreamTail<N>(destination, source, rowBytes, offset);
    } else {
        MirrorPixels<N>(destination, source, rowBytes, offset, rowBytes);
    }
}

// The three shuffles of 16 pixels of 3 bytes: three source vectors into three destination ones.
struct CRgbShuffle {
    __m128i m01, m02, m10, m11, m12, m20, m21;
};

CAMCTL_TARGET("ssse3") CRgbShuffle LoadRgbShuffle()
{
    const auto mask = [](int k, int v) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRgbMirrorMasks.m[k][v]));
    };
    return {mask(0, 1), mask(0, 2), mask(1, 0), mask(1, 1), mask(1, 2), mask(2, 0), mask(2, 1)};
}

// Destination bytes o to o + 47 (16 pixels, o at a pixel boundary) from the 48 source bytes that
// end at rowBytes - o.
CAMCTL_TARGET("ssse3")
void MirrorRgbBlock(const CRgbShuffle& m, const unsigned char* window, __m128i& d0, __m128i& d1, __m128i& d2)
{
    const __m128i s0 = Load16(window);
    const __m128i s1 = Load16(window + 16);
    const __m128i s2 = Load16(window + 32);
    d0 = _mm_or_si128(_mm_shuffle_epi8(s1, m.m01), _mm_shuffle_epi8(s2, m.m02));
    d1 = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(s0, m.m10), _mm_shuffle_epi8(s1, m.m11)),
                      _mm_shuffle_epi8(s2, m.m12));
    d2 = _mm_or_si128(_mm_shuffle_epi8(s0, m.m20), _mm_shuffle_epi8(s1, m.m21));
}

template <bool Stream>
CAMCTL_TARGET("ssse3")
void MirrorRowRgbSsse3(unsigned char* destination, const unsigned char* source, std::size_t width,
                       const unsigned char* next)
{
    const std::size_t rowBytes = width * 3;
    const std::ptrdiff_t ahead = PrefetchDistance(source, next);
    const CRgbShuffle shuffle = LoadRgbShuffle();
    std::size_t offset = Stream ? StreamHead<3, 16, 3>(destination, source, rowBytes) : 0;
    for (; offset + 48 <= rowBytes; offset += 48) {
        const unsigned char* window = source + rowBytes - offset - 48;
        if (ahead != 0) {
            Prefetch(window + ahead);
        }
        __m128i d0, d1, d2;
        MirrorRgbBlock(shuffle, window, d0, d1, d2);
        Store16<Stream>(destination + offset, d0);
        Store16<Stream>(destination + offset + 16, d1);
        Store16<Stream>(destination + offset + 32, d2);
    }
    if constexpr (Stream) {
        StreamTail<3>(destination, source, rowBytes, offset);
    } else {
        MirrorPixels<3>(destination, source, rowBytes, offset, rowBytes);
    }
}

template <int N>
CAMCTL_TARGET("ssse3")
void MirrorSsse3(unsigned char* destination, const unsigned char* source, std::size_t width, bool stream,
                 const unsigned char* next)
{
    const bool streamRow = stream && width * N >= kMinStreamBytes && Alignable<N>(destination);
    if constexpr (N == 3) {
        if (streamRow) {
            MirrorRowRgbSsse3<true>(destination, source, width, next);
        } else {
            MirrorRowRgbSsse3<false>(destination, source, width, next);
        }
    } else {
        if (streamRow) {
            MirrorRowSsse3<N, true>(destination, source, width, next);
        } else {
            MirrorRowSsse3<N, false>(destination, source, width, next);
        }
    }
}

const CFrameKernel kSsse3Kernel = {
    "ssse3", CopySsse3, {MirrorSsse3<1>, MirrorSsse3<2>, MirrorSsse3<3>, MirrorSsse3<4>}, FenceSse2};

// ---- AVX2 ----------------------------------------------------------------------------------

template <bool Stream>
CAMCTL_TARGET("avx2")
void Store32(unsigned char* to, __m256i v)
{
    if constexpr (Stream) {
        _mm256_stream_si256(reinterpret_cast<__m256i*>(to), v);
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), v);
    }
}

CAMCTL_TARGET("avx2") __m256i Load32(const unsigned char* from)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
}

// One row (or frame) written with non-temporal stores, the next row fetched alongside.
CAMCTL_TARGET("avx2")
void StreamRowAvx2(unsigned char* destination, const unsigned char* source, std::size_t bytes,
                   const unsigned char* next)
{
    const std::ptrdiff_t ahead = PrefetchDistance(source, next);
    std::size_t offset = StreamHead<0, 16, 1>(destination, source, bytes);
    if (offset + 16 <= bytes && Misalignment(destination + offset, 32) != 0) {
        Store16<true>(destination + offset, Load16(source + offset));
        offset += 16;
    }
    for (; offset + 128 <= bytes; offset += 128) {
        if (ahead != 0) {
            Prefetch(source + offset + ahead);
            Prefetch(source + offset + 64 + ahead);
        }
        const __m256i a = Load32(source + offset);
        const __m256i b = Load32(source + offset + 32);
        const __m256i c = Load32(source + offset + 64);
        const __m256i d = Load32(source + offset + 96);
        Store32<true>(destination + offset, a);
        Store32<true>(destination + offset + 32, b);
        Store32<true>(destination + offset + 64, c);
        Store32<true>(destination + offset + 96, d);
    }
    for (; offset + 32 <= bytes; offset += 32) {
        Store32<true>(destination + offset, Load32(source + offset));
    }
    if (offset + 16 <= bytes) {
        Store16<true>(destination + offset, Load16(source + offset));
        offset += 16;
    }
    StreamTail<0>(destination, source, bytes, offset);
}

// Through the cache memcpy is the fastest copy, of a whole frame and of a flip's rows alike;
// streamed rows fetch ahead where they are given the source they read later.
CAMCTL_TARGET("avx2")
void CopyAvx2(unsigned char* destination, const unsigned char* source, std::size_t bytes, bool stream,
              const unsigned char* next)
{
    if (!stream || bytes < kMinStreamBytes) {
        std::memcpy(destination, source, bytes);
    } else {
        StreamRowAvx2(destination, source, bytes, next);
    }
}

template <int N>
CAMCTL_TARGET("avx2")
__m256i ReverseAvx2(__m256i v)
{
    if constexpr (N == 4) {
        return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
    } else {
        // Reverse within each 16-byte lane, then swap the lanes.
        const __m256i lanes = N == 1 ? _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14,
                                                        13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
                                     : _mm256_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1, 14, 15,
                                                        12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
        return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, lanes), 0x4E);
    }
}

template <int N, bool Stream>
CAMCTL_TARGET("avx2")
void MirrorRowAvx2(unsigned char* destination, const unsigned char* source, std::size_t width,
                   const unsigned char* next)
{
    const std::size_t rowBytes = width * N;
    const std::ptrdiff_t ahead = PrefetchDistance(source, next);
    std::size_t offset = 0;
    if constexpr (Stream) {
        // To a 16-byte boundary in words, to a 32-byte one in a 16-byte vector.
        offset = StreamHead<N, 16, 1>(destination, source, rowBytes);
        if (offset + 16 <= rowBytes && Misalignment(destination + offset, 32) != 0) {
            Store16<true>(destination + offset, ReverseSsse3<N>(Load16(source + rowBytes - offset - 16)));
            offset += 16;
        }
    }
    // The body in 64-byte steps. A streamed row whose next read lies above it is read upwards
    // (the destination written from the end of the body back), so that the whole source is read
    // as one rising stream, which the processor's own prefetchers follow best; otherwise the row
    // is read downwards, which through the cache is the faster order for short rows.
    const std::size_t body = (rowBytes - offset) / 64 * 64;
    const auto step = [&](std::size_t at) CAMCTL_TARGET("avx2") {
        const unsigned char* window = source + rowBytes - at - 64;
        if (ahead != 0) {
            Prefetch(window + ahead);
        }
        const __m256i a = ReverseAvx2<N>(Load32(window + 32));
        const __m256i b = ReverseAvx2<N>(Load32(window));
        Store32<Stream>(destination + at, a);
        Store32<Stream>(destination + at + 32, b);
    };
    if (Stream && ahead >= 0) {
        for (std::size_t done = body; done != 0; done -= 64) {
            step(offset + done - 64);
        }
    } else {
        for (std::size_t done = 0; done != body; done += 64) {
            step(offset + done);
        }
    }
    offset += body;
    for (; offset + 32 <= rowBytes; offset += 32) {
        Store32<Stream>(destination + offset, ReverseAvx2<N>(Load32(source + rowBytes - offset - 32)));
    }
    if (offset + 16 <= rowBytes) {
        Store16<Stream>(destination + offset, ReverseSsse3<N>(Load16(source + rowBytes - offset - 16)));
        offset += 16;
    }
    if constexpr (Stream) {
        StreamTail<N>(destination, source, rowBytes, offset);
    } else {
        MirrorPixels<N>(destination, source, rowBytes, offset, rowBytes);
    }
}

// Pixels of 3 bytes: the 16-byte shuffles (32-byte ones cannot cross their lanes), two blocks of
// 16 pixels joined into three 32-byte stores.
CAMCTL_TARGET("avx2")
void MirrorRowRgbAvx2(unsigned char* destination, const unsigned char* source, std::size_t width,
                      const unsigned char* next)
{
    const std::size_t rowBytes = width * 3;
    const std::ptrdiff_t ahead = PrefetchDistance(source, next);
    const CRgbShuffle shuffle = LoadRgbShuffle();
    // One 48-byte block with 16-byte stores takes a 16-byte boundary to a 32-byte one, and ends
    // the row when fewer than 96 bytes are left.
    const auto block48 = [&](std::size_t at) CAMCTL_TARGET("avx2") {
        __m128i d0, d1, d2;
        MirrorRgbBlock(shuffle, source + rowBytes - at - 48, d0, d1, d2);
        Store16<true>(destination + at, d0);
        Store16<true>(destination + at + 16, d1);
        Store16<true>(destination + at + 32, d2);
    };
    std::size_t offset = StreamHead<3, 16, 3>(destination, source, rowBytes);
    if (offset + 48 <= rowBytes && Misalignment(destination + offset, 32) != 0) {
        block48(offset);
        offset += 48;
    }
    // The body in 96-byte steps, read in the direction of the next read (see MirrorRowAvx2;
    // these rows are always streamed).
    const std::size_t body = (rowBytes - offset) / 96 * 96;
    const auto step = [&](std::size_t at) CAMCTL_TARGET("avx2") {
        const unsigned char* window = source + rowBytes - at - 96;
        if (ahead != 0) {
            Prefetch(window + ahead);
            Prefetch(window + 64 + ahead);
        }
        __m128i a0, a1, a2, b0, b1, b2;
        MirrorRgbBlock(shuffle, window + 48, a0, a1, a2);
        MirrorRgbBlock(shuffle, window, b0, b1, b2);
        Store32<true>(destination + at, _mm256_set_m128i(a1, a0));
        Store32<true>(destination + at + 32, _mm256_set_m128i(b0, a2));
        Store32<true>(destination + at + 64, _mm256_set_m128i(b2, b1));
    };
    if (ahead >= 0) {
        for (std::size_t done = body; done != 0; done -= 96) {
            step(offset + done - 96);
        }
    } else {
        for (std::size_t done = 0; done != body; done += 96) {
            step(offset + done);
        }
    }
    offset += body;
    if (offset + 48 <= rowBytes) {
        block48(offset);
        offset += 48;
    }
    StreamTail<3>(destination, source, rowBytes, offset);
}

template <int N>
CAMCTL_TARGET("avx2")
void MirrorAvx2(unsigned char* destination, const unsigned char* source, std::size_t width, bool stream,
                const unsigned char* next)
{
    const bool streamRow = stream && width * N >= kMinStreamBytes && Alignable<N>(destination);
    if constexpr (N == 3) {
        if (streamRow) {
            MirrorRowRgbAvx2(destination, source, width, next);
        } else {
            MirrorRowRgbSsse3<false>(destination, source, width, next);
        }
    } else {
        if (streamRow) {
            MirrorRowAvx2<N, true>(destination, source, width, next);
        } else {
            MirrorRowAvx2<N, false>(destination, source, width, next);
        }
    }
}

const CFrameKernel kAvx2Kernel = {
    "avx2", CopyAvx2, {MirrorAvx2<1>, MirrorAvx2<2>, MirrorAvx2<3>, MirrorAvx2<4>}, FenceSse2};

// The share of the outermost data cache that one logical processor has, from the processor's
// deterministic cache descriptions (leaf 4 on Intel, 0x8000001D on AMD, the same layout); 0 when
// the leaf describes no cache.
std::size_t CacheShareFromLeaf(unsigned leaf)
{
    std::size_t share = 0;
    unsigned outermost = 0;
    for (unsigned index = 0; index < 16; ++index) {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (__get_cpuid_count(leaf, index, &eax, &ebx, &ecx, &edx) == 0) {
            return 0;
        }
        const unsigned type = eax & 0x1F;  // 0 no more caches, 1 data, 2 instruction, 3 unified
        if (type == 0) {
            break;
        }
        const unsigned level = (eax >> 5) & 0x7;
        if (type == 2 || level <= outermost) {
            continue;
        }
        const std::size_t ways = ((ebx >> 22) & 0x3FF) + 1;
        const std::size_t partitions = ((ebx >> 12) & 0x3FF) + 1;
        const std::size_t lineBytes = (ebx & 0xFFF) + 1;
        const std::size_t sets = static_cast<std::size_t>(ecx) + 1;
        const std::size_t sharing = ((eax >> 14) & 0xFFF) + 1;
        outermost = level;
        share = ways * partitions * lineBytes * sets / sharing;
    }
    return share;
}

}  // namespace

int CFrameKernels::GetProcessorKernels(const CFrameKernel** kernels, int capacity)
{
    __builtin_cpu_init();
    const CFrameKernel* offered[3];
    int count = 0;
    if (__builtin_cpu_supports("sse2")) {
        offered[count++] = &kSse2Kernel;
        if (__builtin_cpu_supports("ssse3")) {
            offered[count++] = &kSsse3Kernel;
            if (__builtin_cpu_supports("avx2")) {
                offered[count++] = &kAvx2Kernel;
            }
        }
    }
    const int kept = count < capacity ? count : capacity;  // the fastest ones, slowest first
    for (int i = 0; i < kept; ++i) {
        kernels[i] = offered[count - kept + i];
    }
    return kept;
}

std::size_t CFrameKernels::GetProcessorCacheShare()
{
    const std::size_t share = CacheShareFromLeaf(4);
    return share != 0 ? share : CacheShareFromLeaf(0x8000001D);
}
