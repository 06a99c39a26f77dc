// The frame geometry a camera configuration file describes, read without any frame source.
#pragma once

#include <string>

// SapSimulator::ReadCameraGeometry (SapClassBasic.h), which it answers, apart from the frame
// grabber: a reader that takes a block's geometry from a camera file (camread --like) links the
// file's parsers alone, not the frame sources and their libraries.
//
// Threads: any thread.
bool SapReadCameraGeometry(const char* path, int* width, int* height, int* bytesPerPixel, std::string* error);
