// camserve's server: every block as an RTSP stream (H.264 and raw video), following the writers.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ToolLoginThrottle.h"
#include "ToolUsers.h"

// What camserve serves and how.
struct CServeSettings {
    std::string m_strHost = "127.0.0.1";
    int m_nPort = 8554;                // 0: a free port
    std::vector<std::string> m_Names;  // the blocks to serve; empty: every block of this user
    std::string m_strUsersFile;        // the password file: clients log in; empty: no passwords
    bool m_bEveryone = false;          // without passwords: every client that reaches the listener
    std::string m_strTlsCert;          // both given: RTSPS only
    std::string m_strTlsKey;
    int m_nBitrate = 4096;  // H.264, kbit/s
    int m_nGraceMs = 5000;  // how long a path's clients wait for a writer that has gone
};

// The RTSP server. For every block of this user whose writer runs (or every block named) it
// offers rtsp://HOST:PORT/NAME (H.264) and rtsp://HOST:PORT/NAME/raw (RTP raw video), each one
// pipeline shared by all its clients, made when the first client comes and ended when the last
// leaves. A block is looked at every 250 ms: its paths are offered while its writer runs. A writer
// that starts again within the grace keeps the clients' streams (camctlsrc follows it; the H.264
// stream takes a new geometry in-band, the raw stream ends, since its clients took the geometry
// from the session's description); a writer that does not come back in time ends them (RTCP BYE,
// then the pipeline stops).
//
// Who is served: with a password file, every client that logs in as one of its users (Basic);
// with m_bEveryone, every client; otherwise only the processes of the user camserve runs as, on
// this machine (the owner of each connection's other end is looked up when it is accepted): every
// request of any other connection, including one whose owner cannot be found, is answered 403.
//
// Threads: the main thread makes the server, calls Start and Run; Stop may come from any thread.
// The server's client threads and the pipelines' streaming threads call in through GStreamer's
// callbacks (the media state below is guarded by a mutex).
class CServeServer {
public:
    explicit CServeServer(const CServeSettings& settings);
    ~CServeServer();
    CServeServer(const CServeServer&) = delete;
    CServeServer& operator=(const CServeServer&) = delete;

    // Sets up the authentication and TLS and binds the port: false with the reason in error.
    bool Start(std::string& error);
    // The base of the streams' URLs, "rtsp://HOST:PORT" (rtsps with TLS), once started.
    std::string GetUrl() const;
    // Serves until Stop (or a stop signal, which Run takes: SIGINT, SIGTERM, SIGHUP); the name of
    // the signal that ended it, or null.
    const char* Run();
    void Stop();

    // What the callbacks of one block's streams need (internal to the server's file).
    struct CBlock;
    struct CMediaWatch;

private:
    static gboolean OnScanTimer(gpointer data);
    void Scan();
    void PruneMedias(CBlock& block);
    void Mount(CBlock& block, bool bayer);
    void Unmount(CBlock& block);
    void EndMedias(CBlock& block);
    GstRTSPMediaFactory* NewFactory(CBlock& block, bool raw, bool bayer);
    std::string Launch(const std::string& name, bool raw, bool bayer) const;

    CServeSettings m_Settings;
    GstRTSPServer* m_pServer = nullptr;
    GstRTSPMountPoints* m_pMounts = nullptr;
    GMainLoop* m_pLoop = nullptr;
    camctl_tools::CToolUsers m_Users;
    camctl_tools::CToolLoginThrottle m_Logins;
    std::map<std::string, std::unique_ptr<CBlock>> m_Blocks;
    const char* m_szSignal = nullptr;
    std::string m_strUrl;
    unsigned m_nSources[3] = {};
};
