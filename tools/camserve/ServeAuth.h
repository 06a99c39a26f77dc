// camserve's admission of clients: its own user alone by default (the owner of each connection's
// other end), or RTSP Basic credentials checked against the tools' password file with failed
// logins slowed down per client address, or everyone.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include "ToolLoginThrottle.h"
#include "ToolUsers.h"

namespace camserve {

// The role of every client let in, in the media factories' permissions: it may open every stream.
constexpr char kUserRole[] = "user";

// The realm of the Basic challenge (what a client shows when it asks for a password).
constexpr char kRealm[] = "camserve";

// The auths below are GstRTSPAuth objects of camserve's own class. They are made on the main
// thread and checked on the server's client threads (users and throttle lock what they change).

// Lets in only the connections whose other end is a process of the user camserve runs as, on
// this machine (camctl_tools::FindPeerUser, looked up once per connection, at its first request).
// Every request of any other connection, and of one whose owner cannot be found (a peer that has
// gone, a table that cannot be read), is answered 403 before it touches a path, a session or a
// pipeline; each such connection is written to standard error once.
GstRTSPAuth* NewOwnUserAuth();

// Lets in the requests whose Authorization header gives Basic credentials of a user of users (its
// salted slow hash checked by CToolUsers::Verify), of any local user or machine, and asks every
// other request for credentials (401, "WWW-Authenticate: Basic realm="camserve""). A request
// without an Authorization header is no failure; a wrong or malformed one is, counted by throttle
// for the client's address and written to standard error with the user the client named (made
// printable), the address and the path, never the password. An address that has failed too often
// is answered 401 with Retry-After, its credentials not looked at, until it may try again. Basic
// sends the password as it is: beyond loopback camserve takes passwords over RTSPS only. users
// and throttle are not owned and must outlive the auth.
GstRTSPAuth* NewPasswordAuth(camctl_tools::CToolUsers* users, camctl_tools::CToolLoginThrottle* throttle);

// Lets every client in (for RTSPS without passwords and --insecure-no-auth: TLS needs an auth to
// carry its certificate).
GstRTSPAuth* NewOpenAuth();

}  // namespace camserve
