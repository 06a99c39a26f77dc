// CCameraControl::ImageFlip: copies a frame with its rows, its pixels within rows, or both reversed.
#include "CameraControl.h"
#include "FrameKernels.h"

int CCameraControl::ImageFlip(int mode, unsigned char* source, unsigned char* destination, int width, int height,
                              int bytesPerPixel)
{
    // One pass, no buffer of its own: the kernels write each destination row once, straight from
    // its source row, with the fastest instruction set the processor offers.
    return CFrameKernels::Flip(mode, source, destination, width, height, bytesPerPixel);
}
