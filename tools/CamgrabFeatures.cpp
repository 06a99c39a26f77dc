// camgrab's options for a GenICam camera's features and for the cameras this machine sees.
#include "CamgrabFeatures.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ToolFrameGrabber.h"

namespace camgrab_features {

namespace {

// Collects four command-line options into a COptions and acts on them at two points around the
// camera's connection. TakeOption and TakeWord only record what was asked, sharing m_bPatternNext
// to decide whether a bare word is allowed. BeforeConnect then lists the cameras or hands over the
// settings, and AfterConnect prints or saves the features of the connected camera. Both return -1
// to let the run go on and an exit status to end it, with failures reported on stderr through
// Fail.
const int kExitFailure = 1;

int Fail(const std::string& message)
{
    std::fprintf(stderr, "camgrab: %s\n", message.c_str());
    return kExitFailure;
}

// Writes text as the whole content of path; on failure the system's reason is left in error.
// Binary mode keeps the line ends exactly as they are in text on every platform.
bool WriteFile(const std::string& path, const std::string& text, std::string& error)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Saved before fclose, which may change errno, so that a failed write is reported with its own
    // reason.
    const int writeError = errno;
    // Buffered bytes may reach the disk only at the close, so a full disk can first show here; the
    // result counts as much as that of fwrite. The file is closed after a failed write too.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        error = std::strerror(written ? errno : writeError);
        return false;
    }
    return true;
}

}  // namespace

const char* HelpText()
{
    return "  --set NAME=VALUE\n"
           "                   write the camera's feature NAME (GenICam cameras), as a feature.NAME = VALUE\n"
           "                   line of the camera file would, after the file's own; repeatable, in order\n"
           "  --features [PATTERN]\n"
           "                   print the camera's features (those whose names contain PATTERN, any case)\n"
           "                   with type, access, value, range or entries, and end without acquiring\n"
           "  --save-features FILE\n"
           "                   write a camera file that restores the camera's current feature values\n"
           "                   (give it as --config), and end without acquiring\n"
           "  --list-cameras   list the GenICam cameras and GStreamer video devices this machine sees,\n"
           "                   each with the camera-file lines that open it; GigE Vision cameras are\n"
           "                   found by a broadcast on every network interface\n";
}

bool TakeOption(const camctl_tools::CToolOption& option, COptions& options, bool& taken, std::string& expected)
{
    const std::string& name = option.m_strName;
    // Any option ends the wait for a pattern, so in "--features --list-cameras Gain" the word Gain
    // is refused; only --features sets the flag again below.
    options.m_bPatternNext = false;
    if (name == "--set") {
        expected = "NAME=VALUE";
        // The name before the first '=' must not be empty, but the value may be: "Gain=" is taken,
        // "=5" and "Gain" are not. The find comes first, so front() is never called on an empty
        // string.
        taken = option.m_strValue.find('=') != std::string::npos && option.m_strValue.front() != '=';
        if (taken) {
            options.m_Settings.push_back(option.m_strValue);
        }
        return true;
    }
    if (name == "--features") {
        options.m_bDescribe = true;
        options.m_bPatternNext = true;
        taken = true;
        return true;
    }
    if (name == "--save-features") {
        expected = "a file name";
        options.m_strSaveFile = option.m_strValue;
        taken = !option.m_strValue.empty();
        return true;
    }
    if (name == "--list-cameras") {
        options.m_bListCameras = true;
        taken = true;
        return true;
    }
    return false;
}

bool TakeWord(const std::string& word, COptions& options, std::string& error)
{
    if (!options.m_bPatternNext) {
        error = "unexpected argument \"" + word + "\" (only --features takes a word of its own, a pattern)";
        return false;
    }
    options.m_strPattern = word;
    // One pattern per --features: a second word in a row is refused.
    options.m_bPatternNext = false;
    return true;
}

int BeforeConnect(const COptions& options)
{
    // The listing returns before the settings are handed over, so --set has no effect in a run
    // with --list-cameras.
    if (options.m_bListCameras) {
        std::string text;
        if (!camctl_tools::ListCameras(text)) {
            return Fail("cannot list the cameras: " + camctl_tools::FrameGrabberLastError());
        }
        std::fputs(text.c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : kExitFailure;
    }
    // Called without any --set as well, which works because an empty list is always taken.
    if (!camctl_tools::SetCameraFeatures(options.m_Settings)) {
        return Fail("--set refused: " + camctl_tools::FrameGrabberLastError());
    }
    return -1;
}

int AfterConnect(const COptions& options, bool quiet)
{
    if (!options.m_bDescribe && options.m_strSaveFile.empty()) {
        return -1;
    }
    if (options.m_bDescribe) {
        std::string text;
        if (!camctl_tools::DescribeCameraFeatures(options.m_strPattern, text)) {
            return Fail("cannot list the camera's features: " + camctl_tools::FrameGrabberLastError());
        }
        std::fputs(text.c_str(), stdout);
        // Output is buffered, so a closed pipe or full disk may show only at the flush; the run
        // then fails before any file is saved.
        if (std::fflush(stdout) != 0) {
            return kExitFailure;
        }
    }
    // With both options given, the features are printed first and then saved, and a failed listing
    // leaves the file unwritten.
    if (!options.m_strSaveFile.empty()) {
        std::string file;
        std::string error;
        if (!camctl_tools::SaveCameraFeatures(file)) {
            return Fail("cannot save the camera's features: " + camctl_tools::FrameGrabberLastError());
        }
        if (!WriteFile(options.m_strSaveFile, file, error)) {
            return Fail("cannot write " + options.m_strSaveFile + ": " + error);
        }
        if (!quiet) {
            std::printf("camgrab: saved the camera's features to %s\n", options.m_strSaveFile.c_str());
        }
    }
    return std::fflush(stdout) == 0 ? 0 : kExitFailure;
}

}  // namespace camgrab_features
