// camview's user: the one whose blocks it serves, and the only one it serves them to by default.
#pragma once

namespace camview {

// Whether the process at the other end of a connection (its socket) runs as the user camview
// runs as: false for another user's, and for a peer whose user cannot be found (one on another
// machine, or gone).
bool IsPeerOfThisUser(int sock);

}  // namespace camview
