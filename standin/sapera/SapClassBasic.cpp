// The small classes of the frame-grabber library: locations, callback information, and the
// simulator's own controls.
#include "SapClassBasic.h"

#include <new>

#include "SapAcquisitionImpl.h"
#include "SapConfigFile.h"
#include "SapGenICamConfig.h"
#include "SapRecords.h"
#include "SapSimConfig.h"

// Holds the plain value classes that carry a location or a callback's context and trash flag, and
// the static controls of the simulator. Most controls pass straight on to SapRecords, which keeps
// the last error and the journal, or to the software trigger in the acquisition code.
// ReadCameraGeometry does its own work: it reads a configuration file, picks the parser by the
// source key and reports the frame size without opening a camera.
SapLocation::SapLocation(int serverIndex, int resourceIndex) noexcept
    : m_nServerIndex(serverIndex), m_nResourceIndex(resourceIndex)
{
}

int SapLocation::GetServerIndex() const noexcept { return m_nServerIndex; }

int SapLocation::GetResourceIndex() const noexcept { return m_nResourceIndex; }

SapXferCallbackInfo::SapXferCallbackInfo(void* context, BOOL trash) noexcept : m_pContext(context), m_bTrash(trash) {}

void* SapXferCallbackInfo::GetContext() const noexcept { return m_pContext; }

BOOL SapXferCallbackInfo::IsTrash() const noexcept { return m_bTrash; }

std::string SapSimulator::GetLastError() { return SapRecords::LastError(); }

int SapSimulator::FireSoftwareTrigger() { return SapFireSoftwareTriggers(); }

void SapSimulator::EnableJournal(bool enable) { SapRecords::SetJournaling(enable); }

std::vector<std::string> SapSimulator::GetJournal() { return SapRecords::Journal(); }

void SapSimulator::ClearJournal() { SapRecords::ClearJournal(); }

// Any of the three size pointers may be null, and all are left untouched on failure. The reason
// goes to *error alone; nothing here sets the last error itself.
BOOL SapSimulator::ReadCameraGeometry(const char* path, int* width, int* height, int* bytesPerPixel, std::string* error)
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
            // The order of the branches matters: genicam first, then any other source that is not
            // simulated, and last both source = simulated and a file without the key. A file with
            // only width = 800 therefore reaches the simulated parser.
            if (source != nullptr && source->m_strValue == "genicam") {
                // A GenICam camera's file fixes the geometry when it gives the region's size and
                // the pixel format, which Create then writes to the camera.
                SapGenICamConfig config;
                if (SapGenICamConfig::Parse(entries, config, reason)) {
                    // The file can be valid and still lack the geometry, which is why known is
                    // kept apart from the result of Parse.
                    known = config.FileGeometry(w, h, bytes);
                    if (!known) {
                        reason =
                            "the camera of this file (source = genicam) gives its own geometry: connect to it "
                            "to learn it, or give width, height and pixel_format in the file";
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
            // The values are handed out only here, after a branch has set all three.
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
                return TRUE;
            }
        }
        // A failed read or parse that gives no text is taken as lack of memory, so the caller does
        // not get an empty reason.
        if (reason.empty()) {
            reason = "out of memory";
        }
        if (error != nullptr) {
            *error = reason;
        }
    } catch (const std::bad_alloc&) {
    }
    // Also reached when memory ran out on the way; *error may then still hold what the caller had
    // in it.
    return FALSE;
}
