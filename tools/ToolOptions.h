// The tools' command lines: options, their values, and the messages for refused ones.
#pragma once

#include <initializer_list>
#include <string>

namespace camctl_tools {

// Parses the whole of text as a decimal integer within min to max: true and value set; false
// otherwise, with value untouched.
bool ParseInt(const char* text, int min, int max, int& value);
// Parses the whole of text as a finite number within min to max: true and value set; false
// otherwise, with value untouched.
bool ParseDouble(const char* text, double min, double max, double& value);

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

}  // namespace camctl_tools
