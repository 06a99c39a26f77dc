// Choosing the frame source that a camera configuration file names.
#include "SapFrameSource.h"

#include <new>

#include "SapSimSource.h"
#include "SapSourceFactory.h"

namespace {

// The library's identifiers of the acquisition parameters, by slot of SapFrameSource::Parameter.
constexpr int kParameterIds[SapFrameSource::kParameterCount] = {0x082C0004, 0x084D0004, 0x08620004, 0x08250004};

// Parses the whole configuration before a source is made, so a bad value ends here with the reason
// in error.
std::unique_ptr<SapFrameSource> OpenSimulated(const std::vector<SapConfigEntry>& entries, const SapLocation& location,
                                              std::string& error)
{
    SapSimConfig config;
    if (!SapSimConfig::Parse(entries, config, error)) {
        return nullptr;
    }
    return SapOpenParsedSource<SapSimSource>(std::move(config), location, error);
}

}  // namespace

// The index in kParameterIds is the slot, so the table must keep the order of the Parameter enum:
// 0x08250004 is found at index 3, kExposureTime. Callers must check for -1 before using the result
// as a slot.
int SapFrameSource::ParameterSlot(int parameterId)
{
    for (int slot = 0; slot < kParameterCount; ++slot) {
        if (kParameterIds[slot] == parameterId) {
            return slot;
        }
    }
    return -1;
}

std::unique_ptr<SapFrameSource> SapFrameSource::Open(const char* path, const SapLocation& location, std::string& error)
{
    try {
        std::vector<SapConfigEntry> entries;
        if (!SapConfigFile::Read(path, entries, error)) {
            return nullptr;
        }
        // Find returns the last match, so a repeated source key takes its later value. The pointer
        // refers into entries, which must stay unchanged while it is used.
        const SapConfigEntry* source = SapConfigFile::Find(entries, "source");
        // A file without the key gets the simulated camera. Names are compared exactly, so
        // "Simulated" matches no branch and ends in the error below.
        if (source == nullptr || source->m_strValue == "simulated") {
            return OpenSimulated(entries, location, error);
        }
        if (source->m_strValue == "genicam") {
            return SapOpenGenICamSource(entries, location, error);
        }
        if (source->m_strValue == "gstreamer") {
            return SapOpenGStreamerSource(entries, location, error);
        }
        if (source->m_strValue == "recording") {
            return SapOpenRecordingSource(entries, location, error);
        }
        error = SapConfigFile::LineError(source->m_nLine, "source must be simulated, genicam, gstreamer or recording");
        return nullptr;
    } catch (const std::bad_alloc&) {
        // An empty error tells the caller that memory ran out; clearing also drops any reason
        // written before the exception.
        error.clear();
        return nullptr;
    }
}

std::unique_ptr<SapFrameSource> SapRefuseUnavailableSource(const std::vector<SapConfigEntry>& entries, const char* what,
                                                           std::string& error)
{
    const SapConfigEntry* source = SapConfigFile::Find(entries, "source");
    const std::string name = source != nullptr ? source->m_strValue : std::string("?");
    error = SapConfigFile::LineError(
        source != nullptr ? source->m_nLine : 0,
        "source = " + name + " needs " + what + ", which this build of the frame grabber does not have");
    return nullptr;
}
