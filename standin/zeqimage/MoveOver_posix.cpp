// Moving a file over its target on POSIX systems: rename replaces the target atomically.
#include <cstdio>

#include "MoveOver.h"

namespace zeqimage {

bool MoveOver(const char* from, const char* to) { return std::rename(from, to) == 0; }

}  // namespace zeqimage
