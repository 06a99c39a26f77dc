// CViewServer: camview's HTTP server, which shows the blocks of this user to a browser, read-only.
#pragma once

#include <memory>
#include <string>
#include <vector>

// What camview serves and where.
struct CViewSettings {
    std::string m_strHost = "127.0.0.1";  // the address to listen on; loopback unless asked otherwise
    int m_nPort = 8080;                   // 0: a free port
    std::vector<std::string> m_Names;     // the blocks to serve; empty: every block of this user
    int m_nMaxFeeds = 16;                 // live feeds served at once; more are refused (503)
    int m_nFrameMemoryMb = 256;           // memory for the frame copies in flight; more are refused (503)
    bool m_bOwnerOnly = true;             // serve connections of processes of this user only
};

// Serves, for GET (and HEAD) only, every other method refused with 405:
//   /                    the page (no external resources)
//   /api/blocks          the blocks as JSON, read anew at every request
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
// With m_bOwnerOnly, a connection is served only when the process at its other end runs as this
// user (found through the system's table of TCP sockets); any other gets 403 before anything is
// read. Listening on a loopback address, requests must also name a loopback host (Host header), so
// that a page of another site cannot reach the frames through a name of its own that resolves to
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

    // Binds the listening socket: the port bound (the one asked for or, for 0, a free one), or -1
    // with the reason in error.
    int Bind(std::string& error);
    // Serves until Stop: true when it ended by Stop, false when serving failed.
    bool Serve();
    void Stop();
    // The URL the page is served at, once bound: "http://127.0.0.1:8080/".
    std::string GetUrl() const;

private:
    struct CImpl;
    std::unique_ptr<CImpl> m_pImpl;
};
