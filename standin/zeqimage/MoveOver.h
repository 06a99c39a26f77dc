// Moving a finished file over its target, the one step of saving that differs by platform.
#pragma once

namespace zeqimage {

// Renames the file at from to to, in one step, replacing a file already at to. Both are narrow
// paths as the C library's fopen reads them, in the same folder. false, with both files as they
// were, when it cannot be done (to is a folder, the folder cannot be written, ...).
// Safe to call from any thread.
bool MoveOver(const char* from, const char* to);

}  // namespace zeqimage
