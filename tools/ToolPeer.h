// The user of the process at the other end of a TCP connection, when that process runs on this machine.
#pragma once

namespace camctl_tools {

// The user id that owns the socket at the other end of sock, a connected TCP socket (IPv4 or
// IPv6): true with uid set when that socket is one of this machine's (of this network namespace:
// on Linux the one of /proc/net/tcp or tcp6 whose local address and port are sock's remote ones
// and whose remote ones are sock's local ones) and still connected; false when it is not found
// (a peer on another machine, one that has closed its end, a table that cannot be read). A server
// that serves a user's own data to that user alone refuses every connection for which this is
// false or uid is another.
//
// Threads: any; it reads the system's tables anew at every call.
bool FindPeerUser(int sock, unsigned int& uid);

}  // namespace camctl_tools
