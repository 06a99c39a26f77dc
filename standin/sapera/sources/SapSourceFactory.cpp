// The factory of frame sources: the one that a camera configuration file names.
#include "SapSourceFactory.h"

#include <new>

#include "SapFrameSource.h"
#include "SapGenICamConfig.h"
#include "SapSimSource.h"

namespace {

// Turns a camera configuration file into an opened frame source. SapFrameSource::Open reads the
// file into entries, refuses feature settings unless the source is genicam, and then passes the
// entries to the opener that the source key selects. The simulated source is parsed and opened
// here, while the others have openers of their own that take the same entries, location and error.
// The caller gets an opened source or null, and a null with an empty error stands for lack of
// memory.
std::unique_ptr<SapFrameSource> OpenSimulated(const std::vector<SapConfigEntry>& entries, const SapLocation& location,
                                              std::string& error)
{
    SapSimConfig config;
    if (!SapSimConfig::Parse(entries, config, error)) {
        return nullptr;
    }
    return SapOpenParsedSource<SapSimSource>(std::move(config), location, error);
}

// Feature settings are the GenICam camera's: a file of another source that has them (or is
// opened while SapSimulator::SetFeatures holds some) is refused, saying so.
bool RefuseFeatureSettings(const std::vector<SapConfigEntry>& entries, std::string& error)
{
    // Keeps the first feature line, since the message can point at one line only.
    const SapConfigEntry* feature = nullptr;
    for (const SapConfigEntry& entry : entries) {
        if (entry.m_strKey.rfind("feature.", 0) == 0) {
            feature = &entry;
            break;
        }
    }
    // Settings made for this run count as well, so a file without feature lines can still be
    // refused.
    if (feature == nullptr && !SapGenICamConfig::HasRunFeatures()) {
        return false;
    }
    const char* missing = SapGenICamMissing();
    std::string what = "feature settings are for GenICam cameras (source = genicam)";
    if (missing != nullptr) {
        what += std::string(", which need ") + missing + ", which this build of the frame grabber does not have";
    }
    // The file's line goes before the run's settings because it has a line number to show.
    error = feature != nullptr ? SapConfigFile::LineError(feature->m_nLine, feature->m_strKey + ": " + what)
                               : "features set for this run: " + what;
    return true;
}

}  // namespace

std::unique_ptr<SapFrameSource> SapFrameSource::Open(const char* path, const SapLocation& location, std::string& error)
{
    try {
        std::vector<SapConfigEntry> entries;
        if (!SapConfigFile::Read(path, entries, error)) {
            return nullptr;
        }
        const SapConfigEntry* source = SapConfigFile::Find(entries, "source");
        const bool genicam = source != nullptr && source->m_strValue == "genicam";
        // Runs before the source is chosen, so a file with both an unknown source and feature
        // lines gets the feature message.
        if (!genicam && RefuseFeatureSettings(entries, error)) {
            return nullptr;
        }
        // A file without a source key is a simulated camera.
        if (source == nullptr || source->m_strValue == "simulated") {
            return OpenSimulated(entries, location, error);
        }
        if (genicam) {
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
        // An empty error tells the caller that memory ran out; composing a text here could throw
        // again.
        error.clear();
        return nullptr;
    }
}

// Returns null in each case, so an opener can return this call's result directly.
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
