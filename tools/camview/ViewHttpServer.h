// CViewHttpServer: cpp-httplib's request handling on connections that camview runs itself: who may
// connect, and how long a request's head and an idle connection may take.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>

// cpp-httplib bounds each read from a connection, not a request: a client that sends a line of
// its request every few seconds keeps a worker thread for as long as it likes, and enough such
// clients take all of them. This server runs every connection itself and hands each request to
// cpp-httplib's parser and routing: it first asks whether the connection may be served at all (a
// refused one gets 403 and nothing else), then serves requests while
//   - the next request starts within the idle time of a kept-alive connection (also the first),
//   - each request's head (request line and headers) has come whole within the head time from its
//     first byte, and
//   - each answer is written within the answer time, every write making progress within the
//     write time;
// a connection that misses one is closed. An answer's small writes (its head) are held and sent
// with the next larger one (its body) or when the answer is complete, in one send on a plain
// connection; TLS sends them in records of their own. Given a certificate and its key it speaks
// TLS (HTTPS) on every connection, the handshake within the head time. It also ignores Range
// headers: every body is sent whole (RFC 9110 lets a server ignore Range), so that no part of a
// body is cut by offsets a client chose.
//
// Threads: configured before Serve (listen) on one thread; the connections are served on the
// server's pool of threads, each by one of them.
class CViewHttpServer : public httplib::Server {
public:
    using Seconds = std::chrono::seconds;
    struct CLimits {
        Seconds m_Idle = Seconds(2);     // until the next request of a connection begins
        Seconds m_Head = Seconds(5);     // from a request's first byte to the end of its head
        Seconds m_Write = Seconds(5);    // for each write of an answer to make progress
        Seconds m_Answer = Seconds(60);  // for the whole of an answer, from its first byte
    };
    // Whether a connection (its socket) may be served: true; false with the text of the 403 it
    // gets instead.
    using CAdmission = std::function<bool(int sock, std::string& refusal)>;

    CViewHttpServer() = default;
    ~CViewHttpServer() override;
    CViewHttpServer(const CViewHttpServer&) = delete;
    CViewHttpServer& operator=(const CViewHttpServer&) = delete;

    void SetLimits(const CLimits& limits) { m_Limits = limits; }
    void SetAdmission(CAdmission admission) { m_Admission = std::move(admission); }
    // Serves HTTPS (TLS 1.2 or later) with the certificate (a PEM file, the chain after it) and its
    // private key (PEM): true; false with the reason (files that cannot be read, a key that is not
    // the certificate's).
    bool SetTls(const std::string& certificate, const std::string& key, std::string& error);
    bool HasTls() const { return m_pTls != nullptr; }

private:
    // Called by cpp-httplib's pool for every accepted connection: serves it and closes it.
    bool process_and_close_socket(socket_t sock) override;

    CLimits m_Limits;
    CAdmission m_Admission;
    SSL_CTX* m_pTls = nullptr;  // owned; shared by the connections, which only read it
};
