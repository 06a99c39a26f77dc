// camserve's rule for the blocks it serves: which names are block names, which blocks are listed.
#pragma once

#include <string>
#include <vector>

namespace camserve {

// Whether name may name a block: only letters, digits, '_', '.' and '-', no "..", at most 200
// characters, and ending in "_SCAN_" followed by three or more digits (a frame buffer's block).
// Every name that reaches a path or a pipeline has passed this test: a name is never a path and
// never more than one word of a pipeline description.
bool IsBlockName(const std::string& name);

// The blocks of this user, sorted by name: the shared-memory objects that are regular files owned
// by this user, named as IsBlockName says, with a companion (name + ".info") beside them of the
// same kind. Read anew at every call. (camview lists its blocks by the same rule.)
std::vector<std::string> ListUserBlocks();

// Whether name (a block name) is one of those blocks right now.
bool IsUserBlock(const std::string& name);

}  // namespace camserve
