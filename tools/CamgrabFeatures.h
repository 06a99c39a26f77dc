// camgrab's options for a GenICam camera's features and for the cameras this machine sees.
#pragma once

#include <string>
#include <vector>

#include "ToolOptions.h"

// --set NAME=VALUE (repeatable), --features [PATTERN], --save-features FILE and --list-cameras.
// The controller's interface has no feature access: these go through the frame grabber's own
// operations (ToolFrameGrabber.h), which a build without them refuses, saying so.
//
// Threads: camgrab's main thread.
namespace camgrab_features {

struct COptions {
    std::vector<std::string> m_Settings;  // --set, in the order given
    bool m_bDescribe = false;             // --features
    std::string m_strPattern;             // the word after --features
    std::string m_strSaveFile;            // --save-features
    bool m_bListCameras = false;          // --list-cameras
    bool m_bPatternNext = false;          // the last option was --features, without a pattern yet
};

// The lines of --help for these options.
const char* HelpText();

// Takes option when it is one of these: true with taken set as the tool's option action returns
// it (false with what the option wants in expected); false for any other option.
bool TakeOption(const camctl_tools::CToolOption& option, COptions& options, bool& taken, std::string& expected);
// A word of the command line: the pattern right after --features; false with a message otherwise.
bool TakeWord(const std::string& word, COptions& options, std::string& error);

// Before the camera is connected: --list-cameras prints the cameras and ends the run (its exit
// status); --set hands its settings to the frame grabber. -1 to go on, otherwise the exit status.
int BeforeConnect(const COptions& options);
// Once the camera is connected: --features prints its features, --save-features writes them to
// the file, and either ends the run (its exit status). -1 to go on and acquire.
int AfterConnect(const COptions& options, bool quiet);

}  // namespace camgrab_features
