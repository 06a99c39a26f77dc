// The rule for block names that the serving tools apply to every name they are given.
#include "ToolBlocks.h"

namespace camctl_tools {

namespace {

constexpr std::size_t kMaxNameLength = 200;
constexpr char kScan[] = "_SCAN_";

bool IsNameCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsBlockName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxNameLength || name.find("..") != std::string::npos) {
        return false;
    }
    for (char c : name) {
        if (!IsNameCharacter(c)) {
            return false;
        }
    }
    // The scan number: the digits at the end, at least three of them, right after "_SCAN_".
    std::size_t digits = 0;
    while (digits < name.size() && IsDigit(name[name.size() - 1 - digits])) {
        ++digits;
    }
    const std::size_t scanLength = sizeof kScan - 1;
    return digits >= 3 && name.size() >= digits + scanLength &&
           name.compare(name.size() - digits - scanLength, scanLength, kScan) == 0;
}

std::string NotABlockName(const std::string& word)
{
    return "\"" + word +
           "\" is not a block name: letters, digits, '_', '.' and '-', ending in _SCAN_ and three or more digits "
           "(for example Sapera_00_SCAN_000)";
}

}  // namespace camctl_tools
