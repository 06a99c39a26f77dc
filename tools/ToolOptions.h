// The tools' command lines: options, their values, and the messages for refused ones.
#pragma once

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>

#include "ToolText.h"

namespace camctl_tools {

// Parses the whole of text as a decimal integer within min to max: true and value set; false
// otherwise, with value untouched.
bool ParseInt(const char* text, int min, int max, int& value);
// Parses the whole of text as a finite number within min to max: true and value set; false
// otherwise, with value untouched.
bool ParseDouble(const char* text, double min, double max, double& value);
// A listener's address, "HOST:PORT", "[HOST]:PORT", ":PORT" or "PORT", into host and port (host
// stays as it is where the text gives none); false, and neither changed, for another text.
bool ParseListen(const std::string& text, std::string& host, int& port);

// One option of a command line: its name and, for an option that takes one, its value.
struct CToolOption {
    std::string m_strName;   // "--slots"
    std::string m_strValue;  // empty for a flag
};

// Reads the option at argv[index]. An argument starting with "--" may carry its value after "="
// ("--slots=8"); an option named in valued otherwise takes the next argument as its value (index
// then moves on to it). A name in flags takes no value. True with option set; false with a
// message in error for an unknown option or a missing value.
bool ReadOption(int argc, char** argv, int& index, std::initializer_list<const char*> flags,
                std::initializer_list<const char*> valued, CToolOption& option, std::string& error);
// The message for an option whose value was refused: "--flip wants 0, 1, 2 or 3, not "7"".
std::string OptionValueError(const CToolOption& option, const std::string& expected);

// What a tool does with one of its options: true when it took the value; false with what the
// option wants in expected ("a number from 1"), which becomes the message of OptionValueError.
using COptionAction = std::function<bool(const CToolOption& option, std::string& expected)>;
// What a tool does with a word of its command line that does not start with "-" (a block name):
// true when it took it; false with a message in error.
using CWordAction = std::function<bool(const std::string& word, std::string& error)>;

// Reads the whole command line, argv[1] onwards: every option (see ReadOption) goes to option,
// every other word to word; a tool without such words passes an empty word, and each is then an
// unknown option. True when everything was taken; false with a message in error at the first
// word refused.
bool ReadOptions(int argc, char** argv, std::initializer_list<const char*> flags,
                 std::initializer_list<const char*> valued, const CWordAction& word, const COptionAction& option,
                 std::string& error);

// The library's version, as the build gives it ("1.0.0"): what --version prints.
const char* ToolVersion();

// What a command line asks of every tool before anything else: -h or --help (the help), --version
// (the tool's name and version), each anywhere on the line; nothing of these otherwise.
enum class CToolRequest { kNone, kHelp, kVersion };
CToolRequest CommonRequest(int argc, char** argv);

// The whole of a tool's main: -h, --help and --version are answered first (see CommonRequest),
// with exit status 0, whatever else the line holds, so that parse never meets them. Otherwise
// parse reads the command line into options; a refused one is told on standard error (its values
// escaped, see Printable), with a pointer to --help, and ends with exit status 2. Otherwise run
// does the tool's work and gives its status.
template <typename TOptions>
int RunTool(const char* tool, int argc, char** argv, bool (*parse)(int, char**, TOptions&, std::string&),
            void (*help)(), int (*run)(TOptions&))
{
    const int exitUsage = 2;
    switch (CommonRequest(argc, argv)) {
        case CToolRequest::kHelp:
            help();
            return 0;
        case CToolRequest::kVersion:
            std::printf("%s %s\n", tool, ToolVersion());
            return 0;
        case CToolRequest::kNone:
            break;
    }
    TOptions options;
    std::string error;
    if (!parse(argc, argv, options, error)) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", tool, Printable(error).c_str(), tool);
        return exitUsage;
    }
    return run(options);
}

}  // namespace camctl_tools
