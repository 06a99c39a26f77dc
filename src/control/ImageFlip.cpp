// CCameraControl::ImageFlip: copies a frame with its rows, its pixels within rows, or both reversed.
#include "CameraControl.h"

#include <cstddef>
#include <cstring>

namespace {

// Writes the width pixels of one source row into one destination row in reverse order. Each
// pixel moves as one block, so the bytes within a pixel keep their order.
using MirrorRowFn = void (*)(const unsigned char* source, unsigned char* destination, int width, int bytesPerPixel);

// Pixels of a fixed size: the compiler turns each copy into one load and store.
template <int N>
void MirrorRowFixed(const unsigned char* source, unsigned char* destination, int width, int)
{
    const unsigned char* from = source + static_cast<std::size_t>(width) * N;
    for (int x = 0; x < width; ++x) {
        from -= N;
        std::memcpy(destination, from, N);
        destination += N;
    }
}

// Pixels of any size.
void MirrorRowAny(const unsigned char* source, unsigned char* destination, int width, int bytesPerPixel)
{
    const std::size_t pixel = static_cast<std::size_t>(bytesPerPixel);
    const unsigned char* from = source + static_cast<std::size_t>(width) * pixel;
    for (int x = 0; x < width; ++x) {
        from -= pixel;
        std::memcpy(destination, from, pixel);
        destination += pixel;
    }
}

// The row kernel for a pixel size; a faster kernel for a size goes in here.
MirrorRowFn SelectMirrorRow(int bytesPerPixel)
{
    switch (bytesPerPixel) {
    case 1:
        return MirrorRowFixed<1>;
    case 2:
        return MirrorRowFixed<2>;
    case 3:
        return MirrorRowFixed<3>;
    case 4:
        return MirrorRowFixed<4>;
    default:
        return MirrorRowAny;
    }
}

}  // namespace

int CCameraControl::ImageFlip(int mode, unsigned char* source, unsigned char* destination, int width, int height,
                              int bytesPerPixel)
{
    if (mode < 1 || mode > 3) {
        return 0;
    }
    if (width <= 0 || height <= 0 || bytesPerPixel <= 0) {
        return 1;
    }

    // Offsets in the size type: a frame may come close to 2^31 bytes.
    const std::size_t rowBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(bytesPerPixel);
    const std::size_t rows = static_cast<std::size_t>(height);

    if (mode == 1) {
        for (std::size_t r = 0; r < rows; ++r) {
            std::memcpy(destination + (rows - 1 - r) * rowBytes, source + r * rowBytes, rowBytes);
        }
        return 1;
    }

    const MirrorRowFn mirrorRow = SelectMirrorRow(bytesPerPixel);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t target = mode == 2 ? r : rows - 1 - r;
        mirrorRow(source + r * rowBytes, destination + target * rowBytes, width, bytesPerPixel);
    }
    return 1;
}
