// Moving a file over its target on Windows, where the C library's rename refuses an existing one.
#include <windows.h>

#include "MoveOver.h"

namespace zeqimage {

bool MoveOver(const char* from, const char* to)
{
    // The ANSI form reads the narrow paths as fopen does.
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace zeqimage
