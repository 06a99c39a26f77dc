// CZeqImageData: an image in memory (width, height, 8-bit bytes, 1 to 8 of them per pixel) that
// can hand out regions of itself and save itself to an image file.
#pragma once

#include "NarrowString.h"
#include "ZeqImageExport.h"

// Pixel bytes are rows of width x channels bytes, first row first, nothing between rows; channels
// counts the bytes of a pixel. What a pixel holds, as the writers read it (16-bit samples are
// little-endian):
//   1 byte:  8-bit grey.
//   2 bytes: one 16-bit grey sample (a 10- to 16-bit monochrome camera).
//   3 bytes: blue, green, red.
//   4 bytes: blue, green, red, and a fourth byte (alpha where the format keeps one).
//   6 bytes: 16-bit blue, green, red.
//   8 bytes: 16-bit blue, green, red, and a fourth sample (alpha where the format keeps one).
//   5 and 7 bytes: raw bytes, kept, copied and cut into regions, but held by no file format.
//
// CreateImage(width, height, depth, channels): width and height >= 1, depth 8, channels 1 to 8,
// and width x height x channels must fit a signed 32-bit count; otherwise 0 and the image is
// unchanged. On success the pixels are zero and any earlier pixels are gone.
//
// GetSubImage(left, top, width, height, channels, destination): copies the region whose top-left
// pixel is (left, top), of width x height pixels, into destination as packed rows
// (width x channels bytes per row); 1 on success. 0, with nothing written, when the region does
// not lie wholly inside the image, is empty, when channels differ from the image's, or for a
// null destination.
//
// SaveImage(path, quality): the format follows the file name's extension, in any case: the text
// after the last '.' of the last path component ('/' and '\\' both separate components); a name
// such as ".png", which only starts with a dot, has none.
//   .png            PNG: grey 8 and 16 bits (1, 2 bytes), RGB 8 and 16 (3, 6), RGBA 8 and 16
//                   (4, 8). Compressed through libpng; a build without libpng writes valid,
//                   uncompressed PNG files.
//   .jpg, .jpeg     JPEG at the given quality (1 to 100, clamped): grey and RGB from 1, 3 and 4
//                   bytes (the fourth byte is dropped); 16-bit pixels cannot be stored, nor an
//                   image wider or higher than 65500 pixels. A build without libjpeg writes none.
//   .bmp            Windows bitmap: 8-bit grey (palette), 24-bit, 32-bit from 1, 3 and 4 bytes;
//                   16-bit pixels cannot, nor a file past 4 GiB.
//   .pgm            binary PGM, grey only: 8-bit, or 16-bit (big-endian, as the format wants);
//                   colour is refused (a .ppm file holds it).
//   .ppm            binary PPM, colour: 8-bit from 3 and 4 bytes, 16-bit from 6 and 8 (the
//                   fourth byte or sample is dropped); grey of 1 or 2 bytes is written as colour
//                   with equal red, green and blue.
// No format holds pixels of 5 or 7 bytes.
// 1 when the file was written. 0 for an unknown extension, an empty image, a format that cannot
// hold the pixels, or a path that the user could not write; CZeqImageStandIn::GetLastError()
// then says which. The file is written beside the target first, under a short temporary name
// (any name the file system takes can be saved), and put in place once complete, so a failure
// before that never leaves a half-written file and never touches an existing one:
//   - no file at the path (or a symbolic link, which is replaced itself): the new file is
//     renamed into place.
//   - an existing file is saved over only when the user may write that file itself (write
//     permission on the folder is not enough); a folder or another non-regular file is refused.
//     It keeps its permissions. A file with other hard links, or of another owner or group, is
//     written in place (its links, owner and group stay; should writing it fail after it was
//     opened, it holds a partial picture); any other is replaced by renaming.
// Nothing is printed.
//
// Threads: one image is used by one thread at a time; distinct images are independent.
class ZEQIMAGE_API CZeqImageData {
public:
    CZeqImageData();  // an empty image: width, height, depth and channels 0, no pixels
    virtual ~CZeqImageData();
    CZeqImageData(const CZeqImageData&) = delete;
    CZeqImageData& operator=(const CZeqImageData&) = delete;

    virtual int CreateImage(int width, int height, int depth, int channels);  // 1, or 0 unchanged (above)
    // The geometry of the last successful creation; 0 for an empty image.
    virtual int GetWidth() const;
    virtual int GetHeight() const;
    virtual int GetDepth() const;
    virtual int GetChannels() const;
    // width x height x channels of the last successful creation; 0 for an empty image.
    virtual int GetImageSize() const;
    // The first pixel byte, writable; null for an empty image.
    virtual char* GetImageBuffer();

    int GetSubImage(int left, int top, int width, int height, int channels, unsigned char* destination);  // above
    virtual int SaveImage(const CString& path, int quality);  // 1 written, 0 not (above)

private:
    int m_nWidth;
    int m_nHeight;
    int m_nDepth;
    int m_nChannels;
    unsigned char* m_pPixels;
};
