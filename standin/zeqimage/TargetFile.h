// CTargetFile: what a save needs to know of the file at its target, and the platform's steps.
#pragma once

#include <cstddef>
#include <string>

namespace zeqimage {

// The file already at a save's target, looked at before anything is written.
//
// Threads: a value; the functions below are safe to call from any thread.
struct CTargetFile {
    bool m_bExists = false;   // a file is at the path (a symbolic link counts as none: it is replaced)
    bool m_bInPlace = false;  // the new contents go into that file rather than replace it: it has
                              // other hard links, or another owner or group than a new file would
    unsigned m_nMode = 0;     // its permission bits, given to the file that replaces it (POSIX)
};

// Looks at the target path: true, with target filled in, when the user may save there; false
// with a reason naming the path when the file there could not be written by the user (it lacks
// write permission for them, is read-only, is a folder or another kind of non-regular file).
// Nothing is changed.
bool ExamineTarget(const char* path, CTargetFile& target, std::string& reason);

// The length of the folder part of path, its last separator included; 0 for a bare file name.
std::size_t FolderLength(const char* path);

// Moves the finished file at from over to, in one step, after giving it the permission bits of
// the file it replaces. Both paths are narrow, as the C library's fopen reads them, in the same
// folder. false, with both files as they were and a reason, when it cannot be done.
bool MoveOver(const char* from, const char* to, const CTargetFile& target, std::string& reason);

}  // namespace zeqimage
