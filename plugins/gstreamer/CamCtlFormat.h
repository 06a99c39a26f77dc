// The pixel formats camctlsrc gives downstream: the companion's format names and the format
// property's names, each with its caps and the row layout GStreamer expects.
#pragma once

#include <gst/gst.h>

// One pixel format a block's frames can have, as the block names it and as GStreamer does.
struct CCamCtlFormat {
    const char* m_pszCompanion;  // the companion's name: "mono8", "bgr8", "bayer_rg8" ...
    const char* m_pszCaps;       // the caps' format field, also the format property's value: "GRAY8", "rggb" ...
    int m_nBytesPerPixel;
    bool m_bBayer;  // video/x-bayer; otherwise video/x-raw
};

// The format of a companion's name; null for "unknown" and any name not in the table.
const CCamCtlFormat* CamCtlFormatOfCompanion(const char* name);
// The format of a format property's value (a caps format name, or a companion name); null when
// it is neither.
const CCamCtlFormat* CamCtlFormatOfName(const char* name);
// The names the format property takes, for messages: "GRAY8, GRAY16_LE, ...".
const char* CamCtlFormatNames();

// The fixed caps of frames of that format, geometry and frame rate (0/1: variable, not known);
// the caller owns them.
GstCaps* CamCtlFormatCaps(const CCamCtlFormat& format, int width, int height, int rateNumerator, int rateDenominator);
// Every format's caps, any geometry: the source pad's template; the caller owns them.
GstCaps* CamCtlTemplateCaps();

// Where each row of a frame goes in a buffer of the caps CamCtlFormatCaps gave: the stride
// GStreamer gives the format (rows of GRAY8, GRAY16_LE, BGR and Bayer padded to 4 bytes, BGRx
// rows packed) and the buffer's size. False for caps that are none of the formats.
struct CCamCtlLayout {
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nRowBytes = 0;  // a packed row of the block: width x bytes per pixel
    int m_nStride = 0;    // a row in the buffer
    gsize m_nSize = 0;    // the buffer
    bool m_bBayer = false;
};
bool CamCtlLayoutOfCaps(const GstCaps* caps, CCamCtlLayout& layout);
