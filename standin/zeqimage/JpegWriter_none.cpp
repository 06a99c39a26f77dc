// JPEG for builds without a JPEG library: such files cannot be written.
#include "ImageWriters.h"

namespace zeqimage {

bool WriteJpeg(const ImageView& /*image*/, int /*quality*/, std::FILE* /*file*/) { return false; }

}  // namespace zeqimage
