// CViewHttpServer: cpp-httplib's request handling on connections that camview runs itself.
#include "ViewHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBuffer = 4096;
// Writes up to this size are held and go out with the next write, or when the answer is complete:
// a response's head then travels with its body in one send (no segment of its own, one wake-up
// of the client) instead of apart.
constexpr std::size_t kHeldBytes = 8192;
constexpr int kStopLookMs = 100;  // how often a waiting connection looks whether the server stops
constexpr auto kLinger = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 64 * 1024;

int MillisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000000));
}

// An address as cpp-httplib gives it to requests: "127.0.0.1", "::1".
void AddressText(const sockaddr_storage& address, std::string& ip, int& port)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        port = ntohs(in.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        port = ntohs(in6.sin6_port);
    }
    ip = text;
}

// One accepted connection as cpp-httplib's parser and writer see it, with the deadlines of the
// request being served. Small writes are held (see kHeldBytes) until a larger one, a read, or
// Flush sends them. Threads: the one serving the connection.
class CConnection : public httplib::Stream {
public:
    // A plain connection's socket blocks (every read and write but the wait for a request says
    // MSG_DONTWAIT), so that the wait is one recv that returns with the request; TLS reads and
    // writes the socket itself, and its socket does not block.
    CConnection(int sock, const CViewHttpServer::CLimits& limits, bool tls)
        : m_nSocket(sock), m_Limits(limits), m_bPlain(!tls)
    {
        const int flags = ::fcntl(sock, F_GETFL);
        const int wanted = tls ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
        m_bUsable = flags >= 0 && ::fcntl(sock, F_SETFL, wanted) == 0 && (tls || SetReceiveWait(kStopLookMs));
    }
    ~CConnection() override
    {
        if (m_pSsl != nullptr) {
            ERR_clear_error();
            SSL_shutdown(m_pSsl);  // the close notification, if it can go at once
            SSL_free(m_pSsl);
        }
    }
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    bool Usable() const { return m_bUsable; }

    // The TLS handshake as the server, within the head time: true when the connection speaks TLS.
    bool Handshake(SSL_CTX* context)
    {
        m_pSsl = SSL_new(context);
        if (m_pSsl == nullptr || SSL_set_fd(m_pSsl, m_nSocket) != 1) {
            return false;
        }
        const Clock::time_point deadline = Clock::now() + m_Limits.m_Head;
        for (;;) {
            ERR_clear_error();
            const int done = SSL_accept(m_pSsl);
            if (done == 1) {
                return true;
            }
            const short events = WantedEvents(SSL_get_error(m_pSsl, done));
            const int wait = MillisecondsUntil(deadline);
            if (events == 0 || wait <= 0 || Poll(events, wait) <= 0) {
                return false;
            }
        }
    }
    bool TimedOut() const { return m_bTimedOut; }

    // Waits until the next request begins (true) or the idle time passes or stop says so (false).
    bool WaitForRequest(const std::function<bool()>& stop)
    {
        const Clock::time_point deadline = Clock::now() + m_Limits.m_Idle;
        while (!HasBuffered()) {
            if (stop() || Clock::now() >= deadline) {
                return false;
            }
            const int wait = std::min(kStopLookMs, MillisecondsUntil(deadline) + 1);
            if (m_bPlain) {
                if (!Flush()) {
                    return false;
                }
                // The request itself, or after the receive wait (kStopLookMs, less near the deadline)
                // nothing: the time is looked at again.
                if (wait != m_nReceiveWaitMs && !SetReceiveWait(wait)) {
                    return false;
                }
                const ssize_t n = ::recv(m_nSocket, m_Buffer, sizeof m_Buffer, 0);
                if (n > 0) {
                    m_nRead = 0;
                    m_nHave = static_cast<std::size_t>(n);
                    break;
                }
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    return false;
                }
                continue;
            }
            const int ready = Poll(POLLIN, wait);
            if (ready < 0) {
                return false;
            }
            if (ready > 0) {
                break;
            }
        }
        // The head of the request from here on, and its answer afresh.
        m_ReadDeadline = Clock::now() + m_Limits.m_Head;
        m_bWriting = false;
        return true;
    }

    // A refusal in place of any request: the answer, then the client's bytes read and dropped for
    // a moment, so that closing does not reset the connection before the client has read it.
    void Refuse(const std::string& text)
    {
        const std::string body = text + "\n";
        const std::string answer =
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        m_ReadDeadline = Clock::now() + kLinger;
        m_bWriting = false;
        std::size_t sent = 0;
        while (sent < answer.size()) {
            const ssize_t n = write(answer.data() + sent, answer.size() - sent);
            if (n <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
        if (!Flush()) {
            return;
        }
        if (m_pSsl != nullptr) {
            ERR_clear_error();
            SSL_shutdown(m_pSsl);
        } else {
            ::shutdown(m_nSocket, SHUT_WR);
        }
        char drop[4096];
        std::size_t dropped = 0;
        while (dropped < kLingerBytes) {
            const ssize_t n = read(drop, sizeof drop);
            if (n <= 0) {
                break;
            }
            dropped += static_cast<std::size_t>(n);
        }
    }

    bool is_readable() const override { return HasBuffered() || Poll(POLLIN, MillisecondsUntil(m_ReadDeadline)) > 0; }

    bool is_writable() const override { return Poll(POLLOUT, WriteWaitMs()) > 0; }

    ssize_t read(char* ptr, size_t size) override
    {
        if (m_nRead == m_nHave) {
            const ssize_t got = Fill();
            if (got <= 0) {
                return got;
            }
        }
        const std::size_t n = std::min(size, m_nHave - m_nRead);
        std::memcpy(ptr, m_Buffer + m_nRead, n);
        m_nRead += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        if (!m_bWriting) {
            m_bWriting = true;
            m_WriteDeadline = Clock::now() + m_Limits.m_Answer;
        }
        if (size <= sizeof m_Held - m_nHeld) {
            std::memcpy(m_Held + m_nHeld, ptr, size);
            m_nHeld += size;
            return static_cast<ssize_t>(size);
        }
        return Send(ptr, size);
    }

    // Sends the bytes held: true when they are gone, false when the connection failed or the
    // write times passed.
    bool Flush() { return m_nHeld == 0 || Send(nullptr, 0) == 0; }

    // The addresses are asked for every request: looked up once, as they stay for the connection.
    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        if (m_nRemotePort == kUnknownPort) {
            Address(::getpeername, m_strRemoteIp, m_nRemotePort);
        }
        ip = m_strRemoteIp;
        port = m_nRemotePort;
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        if (m_nLocalPort == kUnknownPort) {
            Address(::getsockname, m_strLocalIp, m_nLocalPort);
        }
        ip = m_strLocalIp;
        port = m_nLocalPort;
    }

    socket_t socket() const override { return m_nSocket; }

private:
    static constexpr int kUnknownPort = -2;

    // How long a blocking recv of the plain socket waits (at least a millisecond).
    bool SetReceiveWait(int ms)
    {
        ms = std::max(ms, 1);
        timeval wait{};
        wait.tv_sec = ms / 1000;
        wait.tv_usec = (ms % 1000) * 1000;
        if (::setsockopt(m_nSocket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
            return false;
        }
        m_nReceiveWaitMs = ms;
        return true;
    }

    // One of the socket's addresses (getpeername or getsockname): empty and -1 when it has none.
    void Address(int (*lookUp)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        ip.clear();
        port = -1;
        if (lookUp(m_nSocket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            AddressText(address, ip, port);
        }
    }

    // Sends the bytes held, then of the size bytes at ptr as many as the connection takes, the
    // held ones and those in one send where the connection is plain: the bytes of ptr sent (0
    // for size 0 once the held ones are gone), -1 on failure or when the write times passed.
    ssize_t Send(const char* ptr, size_t size)
    {
        for (;;) {
            const std::size_t held = m_nHeld - m_nHeldSent;
            short events = POLLOUT;
            if (held == 0 && size == 0) {
                m_nHeld = m_nHeldSent = 0;
                return 0;
            }
            if (m_pSsl != nullptr) {
                // TLS puts every write in records of its own: the held bytes first, then the rest.
                const char* from = held > 0 ? m_Held + m_nHeldSent : ptr;
                const std::size_t count = held > 0 ? held : size;
                ERR_clear_error();
                const int n = SSL_write(m_pSsl, from, static_cast<int>(std::min<size_t>(count, 1 << 30)));
                if (n > 0) {
                    if (held == 0) {
                        return n;
                    }
                    m_nHeldSent += static_cast<std::size_t>(n);
                    continue;
                }
                events = WantedEvents(SSL_get_error(m_pSsl, n));
            } else {
                iovec parts[2] = {{m_Held + m_nHeldSent, held}, {const_cast<char*>(ptr), size}};
                msghdr message{};
                message.msg_iov = held > 0 ? parts : parts + 1;
                message.msg_iovlen = held > 0 && size > 0 ? 2 : 1;
                const ssize_t n = ::sendmsg(m_nSocket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n >= 0) {
                    const std::size_t sent = static_cast<std::size_t>(n);
                    if (sent > held) {
                        m_nHeld = m_nHeldSent = 0;
                        return static_cast<ssize_t>(sent - held);
                    }
                    m_nHeldSent += sent;
                    continue;
                }
                if (errno == EINTR) {
                    continue;
                }
                events = errno == EAGAIN || errno == EWOULDBLOCK ? POLLOUT : 0;
            }
            if (events == 0 || Poll(events, WriteWaitMs()) <= 0) {
                return -1;
            }
        }
    }

    // Whether bytes of the connection are read already (by this stream or by TLS).
    bool HasBuffered() const { return m_nRead < m_nHave || (m_pSsl != nullptr && SSL_pending(m_pSsl) > 0); }

    // What TLS waits for after an operation that did not complete: POLLIN or POLLOUT, 0 for a
    // failure or the end of the connection.
    static short WantedEvents(int error)
    {
        return error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    }

    // Reads what the connection has into the buffer, waiting until the request's deadline at most.
    ssize_t Fill()
    {
        // Whatever was held is sent before the connection waits for the client, which may be
        // waiting for it before it sends more.
        if (!Flush()) {
            return -1;
        }
        m_nRead = m_nHave = 0;
        for (;;) {
            short events = POLLIN;
            if (m_pSsl != nullptr) {
                ERR_clear_error();
                const int n = SSL_read(m_pSsl, m_Buffer, sizeof m_Buffer);
                if (n > 0) {
                    m_nHave = static_cast<std::size_t>(n);
                    return n;
                }
                const int error = SSL_get_error(m_pSsl, n);
                if (error == SSL_ERROR_ZERO_RETURN) {
                    return 0;
                }
                events = WantedEvents(error);
            } else {
                const ssize_t n = ::recv(m_nSocket, m_Buffer, sizeof m_Buffer, MSG_DONTWAIT);
                if (n >= 0) {
                    m_nHave = static_cast<std::size_t>(n);
                    return n;
                }
                if (errno == EINTR) {
                    continue;
                }
                events = errno == EAGAIN || errno == EWOULDBLOCK ? POLLIN : 0;
            }
            if (events == 0) {
                return -1;
            }
            const int wait = MillisecondsUntil(m_ReadDeadline);
            if (wait <= 0 || Poll(events, wait) == 0) {
                m_bTimedOut = true;
                return -1;
            }
        }
    }

    // How long a write may wait for room: the write time, within what is left of the answer's.
    int WriteWaitMs() const
    {
        const int step =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(m_Limits.m_Write).count());
        return m_bWriting ? std::min(step, MillisecondsUntil(m_WriteDeadline)) : step;
    }

    // poll for events, at most ms: > 0 ready, 0 not in time, < 0 failed (or the peer hung up
    // without anything left to read).
    int Poll(short events, int ms) const
    {
        pollfd entry{m_nSocket, events, 0};
        for (;;) {
            const int ready = ::poll(&entry, 1, ms);
            if (ready >= 0 || errno != EINTR) {
                return ready;
            }
        }
    }

    const int m_nSocket;
    const CViewHttpServer::CLimits m_Limits;
    SSL* m_pSsl = nullptr;
    const bool m_bPlain;
    int m_nReceiveWaitMs = 0;
    bool m_bUsable = false;
    bool m_bTimedOut = false;
    bool m_bWriting = false;
    Clock::time_point m_ReadDeadline = Clock::now();
    Clock::time_point m_WriteDeadline = Clock::now();
    char m_Buffer[kReadBuffer];
    std::size_t m_nRead = 0;
    std::size_t m_nHave = 0;
    char m_Held[kHeldBytes];
    std::size_t m_nHeld = 0;      // bytes held in m_Held
    std::size_t m_nHeldSent = 0;  // of them, sent already
    mutable std::string m_strRemoteIp;
    mutable std::string m_strLocalIp;
    mutable int m_nRemotePort = kUnknownPort;
    mutable int m_nLocalPort = kUnknownPort;
};

}  // namespace

CViewHttpServer::~CViewHttpServer()
{
    if (m_pTls != nullptr) {
        SSL_CTX_free(m_pTls);
    }
}

bool CViewHttpServer::SetTls(const std::string& certificate, const std::string& key, std::string& error)
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    const auto refuse = [&](const std::string& what) {
        char reason[256] = "";
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        error = what + (reason[0] != '\0' ? std::string(" (") + reason + ")" : std::string());
        if (context != nullptr) {
            SSL_CTX_free(context);
        }
        ERR_clear_error();
        return false;
    };
    ERR_clear_error();
    if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
        return refuse("no TLS context");
    }
    // No renegotiation a client could ask for again and again; partial writes, as the stream
    // writes what it can and comes back for the rest.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1) {
        return refuse("the certificate " + certificate + " cannot be read");
    }
    if (SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        return refuse("the private key " + key + " cannot be read");
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        return refuse("the private key " + key + " is not the certificate's");
    }
    if (m_pTls != nullptr) {
        SSL_CTX_free(m_pTls);
    }
    m_pTls = context;
    return true;
}

bool CViewHttpServer::process_and_close_socket(socket_t sock)
{
    bool served = false;
    {
        CConnection connection(sock, m_Limits, m_pTls != nullptr);
        std::string refusal;
        // Who it is, from the socket alone: asked before anything is read from it.
        const bool admitted = !m_Admission || m_Admission(sock, refusal);
        if (!connection.Usable() || (m_pTls != nullptr && !connection.Handshake(m_pTls))) {
            // Nothing can be served on it.
        } else if (!admitted) {
            connection.Refuse(refusal);
        } else {
            const auto stopping = [this] { return svr_sock_.load(std::memory_order_acquire) == INVALID_SOCKET; };
            // The Range header of every request is dropped before it is routed: bodies go whole.
            const auto wholeBodies = [](httplib::Request& req) { req.ranges.clear(); };
            for (std::size_t left = keep_alive_max_count_; left > 0 && connection.WaitForRequest(stopping); --left) {
                bool closed = false;
                served = process_request(connection, left == 1, closed, wholeBodies);
                // The answer's last bytes may be held still.
                if (!connection.Flush() || !served || closed || connection.TimedOut()) {
                    break;
                }
            }
        }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}
