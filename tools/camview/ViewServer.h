// CViewServer: camview's HTTP server, which shows the blocks of this user to a browser, read-only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ViewRigs.h"

// What camview serves and where.
struct CViewSettings {
    std::string m_strHost = "127.0.0.1";  // the address to listen on; loopback unless asked otherwise
    int m_nPort = 8080;                   // 0: a free port
    std::vector<std::string> m_Names;     // the blocks to serve; empty: every block of this user
    int m_nMaxFeeds = 16;                 // live feeds served at once; more are refused (503)
    int m_nFrameMemoryMb = 256;           // memory for the frame copies in flight; more are refused (503)
    std::string m_strUsersFile;           // a password file: every request must give a user's (Basic)
    std::string m_strTlsCertificate;      // with m_strTlsKey: HTTPS with this certificate (PEM)
    std::string m_strTlsKey;
    bool m_bInsecureNoAuth = false;  // serve every client that reaches the listener, no password
    camview::CRigSettings m_Rigs;    // the rigs named, and how their frames are matched
};

// Serves, for GET (and HEAD) only, every other method refused with 405:
//   /                    the page (no external resources)
//   /api/blocks          the blocks as JSON, read anew at every request, with the rigs among
//                        them (camview::DescribeRigs)
//   /still/NAME.png      the newest whole frame of block NAME as PNG
//   /frame/NAME          the live feed: the newest whole frame's bytes as they lie in the slot,
//                        once it is another than ?after=SEQ&acquisition=ACQ, waiting for it at
//                        most ?wait=MS (1000 by default; 204 when none came); ?step=N takes every
//                        N-th pixel of every N-th row
// A name that is not a block name is refused with 400; one that names no block of this user (or
// none of the names asked for), or has no frame yet, gets 404; a block whose companion or header
// describes frames camview cannot find or hold gets 502; a copy that was torn, or that the frame
// memory has no room for now, 503 with Retry-After. Every request takes a reader of the block
// from a pool, read-only, and a writer of another geometry that takes the block meanwhile is
// followed: every frame is copied and described by the geometry it was written with. Bodies are
// sent whole, Range headers ignored.
//
// Who is served:
//   - by default (no password file, not m_bInsecureNoAuth) only connections whose other end is a
//     process of this user on this machine (found through the system's table of TCP sockets);
//     any other gets 403 before anything is read. Only a loopback address may be listened on so.
//   - with a password file, every request that gives a user and password of the file (HTTP Basic
//     authentication), from anywhere that reaches the listener: the credentials suffice, on
//     loopback too. A request without them gets 401; a wrong one 401, logged on standard error
//     (the user and address, never the password), and a client that keeps failing must wait
//     before it tries again (429, Retry-After). Beyond loopback this needs TLS: Basic sends the
//     password as it is.
//   - with m_bInsecureNoAuth, everyone who reaches the listener, for a closed network.
// Listening on a loopback address, requests must also name a loopback host (Host header), so that
// a page of another site cannot reach the frames through a name of its own that resolves to
// this machine.
//
// Threads: Bind, then Serve on one thread, which returns after Stop; Stop from any thread. The
// requests are served on a pool of threads of the server's own.
class CViewServer {
public:
    explicit CViewServer(const CViewSettings& settings);
    ~CViewServer();
    CViewServer(const CViewServer&) = delete;
    CViewServer& operator=(const CViewServer&) = delete;

    // Reads the password file and the certificate, checks that the settings may be served (an
    // address beyond loopback needs a password file and TLS, or m_bInsecureNoAuth), and binds the
    // listening socket: the port bound (the one asked for or, for 0, a free one), or -1 with the
    // reason in error.
    int Bind(std::string& error);
    // Serves until Stop: true when it ended by Stop, false when serving failed.
    bool Serve();
    void Stop();
    // The URL the page is served at, once bound: "http://127.0.0.1:8080/" ("https://" with TLS).
    std::string GetUrl() const;

private:
    struct CImpl;
    std::unique_ptr<CImpl> m_pImpl;
};
