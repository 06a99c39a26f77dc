// The blocks the serving tools (camview, camserve) offer: which names are block names, and the
// blocks of this user.
#pragma once

#include <string>
#include <vector>

namespace camctl_tools {

// Whether name may name a block: only letters, digits, '_', '.' and '-', no "..", at most 200
// characters, and ending in "_SCAN_" followed by three or more digits (a frame buffer's block).
// Every name that reaches a reader, a path or a pipeline has passed this test: a name is never a
// path and never more than one word of a pipeline description.
bool IsBlockName(const std::string& name);

// Why word, given as a block's name on a command line, is refused (it is not a block name).
std::string NotABlockName(const std::string& word);

// The blocks of this user, sorted by name: the shared-memory objects that are regular files owned
// by this user (not followed through links), named as IsBlockName says, with a companion (name +
// ".info") beside them of the same kind. Read anew at every call. POSIX (Linux's /dev/shm):
// ToolBlocks_posix.cpp.
std::vector<std::string> ListUserBlocks();

// Whether name is one of those blocks right now.
bool IsUserBlock(const std::string& name);

}  // namespace camctl_tools
