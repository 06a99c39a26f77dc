// The target of a save on Windows: opening it for writing says whether the user may, its link
// count says whether to write it in place, and MoveFileEx moves the finished file over it.
#include <windows.h>

#include <cstring>

#include "TargetFile.h"

namespace zeqimage {
namespace {

// The system's text for a Win32 error code, without its line break.
std::string ErrorText(DWORD error)
{
    char text[256] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                        text, sizeof(text), nullptr);
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(error) : message;
}

}  // namespace

bool ExamineTarget(const char* path, CTargetFile& target, std::string& reason)
{
    target = CTargetFile();
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return true;  // a new file; whether the folder takes it shows when it is created
        }
        reason = std::string("cannot look at ") + path + ": " + ErrorText(error);
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        reason = std::string(path) + " is a folder";
        return false;
    }
    // The ANSI form reads the narrow path as fopen does. Opening for writing is refused for a
    // read-only file and where the access list does not allow it.
    const HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = std::string("cannot write ") + path + ": " + ErrorText(GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information = {};
    const bool known = GetFileInformationByHandle(file, &information) != 0;
    CloseHandle(file);
    target.m_bExists = true;
    target.m_bInPlace = known && information.nNumberOfLinks > 1;
    return true;
}

std::size_t FolderLength(const char* path)
{
    std::size_t length = 0;
    for (std::size_t i = 0; path[i] != '\0'; ++i) {
        if (path[i] == '/' || path[i] == '\\' || (i == 1 && path[i] == ':')) {
            length = i + 1;
        }
    }
    return length;
}

bool MoveOver(const char* from, const char* to, const CTargetFile& /*target*/, std::string& reason)
{
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        reason = std::string("cannot move the new file into place as ") + to + ": " + ErrorText(GetLastError());
        return false;
    }
    return true;
}

}  // namespace zeqimage
