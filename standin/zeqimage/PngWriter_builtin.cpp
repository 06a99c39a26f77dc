// PNG for builds without libpng: the built-in uncompressed encoder.
#include "ImageWriters.h"

namespace zeqimage {

bool WritePng(const ImageView& image, std::FILE* file) { return WritePngStored(image, file); }

}  // namespace zeqimage
