// The frame geometry a camera configuration file describes, read without any frame source.
#include "SapCameraFile.h"

#include <new>
#include <vector>

#include "SapConfigFile.h"
#include "SapGenICamConfig.h"
#include "SapSimConfig.h"

bool SapReadCameraGeometry(const char* path, int* width, int* height, int* bytesPerPixel, std::string* error)
{
    std::string reason;
    try {
        std::vector<SapConfigEntry> entries;
        if (SapConfigFile::Read(path, entries, reason)) {
            const SapConfigEntry* source = SapConfigFile::Find(entries, "source");
            int w = 0;
            int h = 0;
            int bytes = 0;
            bool known = false;
            if (source != nullptr && source->m_strValue == "genicam") {
                // A GenICam camera's file fixes the geometry when it gives the region's size and
                // the pixel format, which Create then writes to the camera.
                SapGenICamConfig config;
                if (SapGenICamConfig::Parse(entries, config, reason)) {
                    known = config.FileGeometry(w, h, bytes);
                    if (!known) {
                        reason = config.m_Features.empty()
                                     ? "the camera of this file (source = genicam) gives its own geometry: connect to "
                                       "it to learn it, or give width, height and pixel_format in the file"
                                     : "the camera of this file (source = genicam) gives its own geometry, which its "
                                       "feature settings may change: connect to it to learn it";
                    }
                }
            } else if (source != nullptr && source->m_strValue != "simulated") {
                reason = "the camera of this file (source = " + source->m_strValue +
                         ") gives its own geometry: connect to it to learn it";
            } else {
                SapSimConfig config;
                if (SapSimConfig::Parse(entries, config, reason)) {
                    w = config.m_nWidth;
                    h = config.m_nHeight;
                    bytes = config.m_nBytesPerPixel;
                    known = true;
                }
            }
            if (known) {
                if (width != nullptr) {
                    *width = w;
                }
                if (height != nullptr) {
                    *height = h;
                }
                if (bytesPerPixel != nullptr) {
                    *bytesPerPixel = bytes;
                }
                return true;
            }
        }
        if (reason.empty()) {
            reason = "out of memory";
        }
        if (error != nullptr) {
            *error = reason;
        }
    } catch (const std::bad_alloc&) {
    }
    return false;
}
