// camserve's authentication: a GstRTSPAuth whose digest check counts failed logins per address.
#include "ServeAuth.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace camserve {

namespace {

struct CamServeAuth {
    GstRTSPAuth m_Parent;
    CLoginLimiter* m_pLimiter;
};

struct CamServeAuthClass {
    GstRTSPAuthClass m_Parent;
};

GstRTSPAuthClass* g_pParentClass = nullptr;

gboolean Authenticate(GstRTSPAuth* auth, GstRTSPContext* ctx)
{
    auto* self = reinterpret_cast<CamServeAuth*>(auth);
    const gchar* ip = ctx->conn != nullptr ? gst_rtsp_connection_get_ip(ctx->conn) : nullptr;
    const std::string address = ip != nullptr ? ip : "(unknown)";
    const auto now = CLoginLimiter::CClock::now();
    if (self->m_pLimiter->IsLockedOut(address, now)) {
        ctx->token = nullptr;  // refused: the check asks for credentials again (401)
        return TRUE;
    }
    gchar* authorization = nullptr;
    const bool hasCredentials =
        ctx->request != nullptr &&
        gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_AUTHORIZATION, &authorization, 0) == GST_RTSP_OK;
    const gboolean result = g_pParentClass->authenticate(auth, ctx);
    if (hasCredentials) {
        if (ctx->token == nullptr) {
            const char* path = ctx->uri != nullptr && ctx->uri->abspath != nullptr ? ctx->uri->abspath : "";
            self->m_pLimiter->Failed(address, LoggedUserName(authorization), path, now);
        } else {
            self->m_pLimiter->Succeeded(address);
        }
    }
    return result;
}

void ClassInit(gpointer klass, gpointer)
{
    g_pParentClass = static_cast<GstRTSPAuthClass*>(g_type_class_peek_parent(klass));
    static_cast<GstRTSPAuthClass*>(klass)->authenticate = Authenticate;
}

GType CamServeAuthType()
{
    static gsize type = 0;
    if (g_once_init_enter(&type)) {
        const GType registered =
            g_type_register_static_simple(GST_TYPE_RTSP_AUTH, "CamServeAuth", sizeof(CamServeAuthClass), ClassInit,
                                          sizeof(CamServeAuth), nullptr, static_cast<GTypeFlags>(0));
        g_once_init_leave(&type, registered);
    }
    return static_cast<GType>(type);
}

// Closes a file descriptor at the end of its scope.
class CFd {
public:
    explicit CFd(int fd) : m_nFd(fd) {}
    ~CFd()
    {
        if (m_nFd >= 0) {
            ::close(m_nFd);
        }
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_nFd; }

private:
    int m_nFd;
};

bool IsLoggableCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '@';
}

}  // namespace

bool CLoginLimiter::IsLockedOut(const std::string& address, CClock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto found = m_Records.find(address);
    return found != m_Records.end() && now < found->second.m_LockedUntil;
}

void CLoginLimiter::Failed(const std::string& address, const std::string& user, const std::string& path,
                           CClock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Records.find(address) == m_Records.end() && m_Records.size() >= kMaxAddresses) {
        ForgetOldest();
    }
    CRecord& record = m_Records[address];
    if (record.m_nFailures == 0 || now - record.m_FirstFailure > kWindow) {
        record.m_nFailures = 0;
        record.m_FirstFailure = now;
    }
    ++record.m_nFailures;
    record.m_LastSeen = now;
    std::fprintf(stderr, "camserve: failed login from %s as \"%s\" for %s\n", address.c_str(), user.c_str(),
                 path.c_str());
    if (record.m_nFailures >= kMaxFailures) {
        record.m_nFailures = 0;
        record.m_LockedUntil = now + kLockout;
        std::fprintf(stderr, "camserve: %s is refused for %lld s after %d failed logins\n", address.c_str(),
                     static_cast<long long>(kLockout.count()), kMaxFailures);
    }
    std::fflush(stderr);
}

void CLoginLimiter::Succeeded(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Records.erase(address);
}

void CLoginLimiter::ForgetOldest()
{
    auto oldest = m_Records.begin();
    for (auto it = m_Records.begin(); it != m_Records.end(); ++it) {
        if (it->second.m_LastSeen < oldest->second.m_LastSeen) {
            oldest = it;
        }
    }
    if (oldest != m_Records.end()) {
        m_Records.erase(oldest);
    }
}

std::string LoggedUserName(const char* authorization)
{
    if (authorization == nullptr) {
        return "(unknown)";
    }
    const std::string header = authorization;
    if (g_ascii_strncasecmp(header.c_str(), "Basic", 5) == 0) {
        return "(basic)";
    }
    const char key[] = "username=\"";
    const std::string::size_type start = header.find(key);
    if (g_ascii_strncasecmp(header.c_str(), "Digest", 6) != 0 || start == std::string::npos) {
        return "(unknown)";
    }
    std::string user;
    for (std::string::size_type i = start + sizeof key - 1; i < header.size() && header[i] != '"'; ++i) {
        if (user.size() == 64) {
            user += "...";
            break;
        }
        user += IsLoggableCharacter(header[i]) ? header[i] : '?';
    }
    return user;
}

GstRTSPAuth* NewDigestAuth(const std::vector<CUserEntry>& users, CLoginLimiter* limiter, std::string& error)
{
    // GstRTSPAuth takes precomputed HA1 values only from a file of htdigest's form: the entries go
    // to it through an anonymous file in memory, so nothing is written to disk.
    CFd memory(::memfd_create("camserve-users", MFD_CLOEXEC));
    if (memory.Get() < 0) {
        error = std::string("cannot make the users' table: ") + std::strerror(errno);
        return nullptr;
    }
    std::string text;
    for (const CUserEntry& user : users) {
        text += user.m_strUser + ":" + kRealm + ":" + user.m_strHa1 + "\n";
    }
    if (::write(memory.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        error = std::string("cannot make the users' table: ") + std::strerror(errno);
        return nullptr;
    }
    auto* auth = static_cast<GstRTSPAuth*>(g_object_new(CamServeAuthType(), nullptr));
    reinterpret_cast<CamServeAuth*>(auth)->m_pLimiter = limiter;
    gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
    gst_rtsp_auth_set_realm(auth, kRealm);
    GstRTSPToken* token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kUserRole, nullptr);
    const std::string path = "/proc/self/fd/" + std::to_string(memory.Get());
    const gboolean parsed = gst_rtsp_auth_parse_htdigest(auth, path.c_str(), token);
    gst_rtsp_token_unref(token);
    if (!parsed) {
        error = "cannot take the users' table";
        g_object_unref(auth);
        return nullptr;
    }
    return auth;
}

}  // namespace camserve
