// camserve's admission of clients: a GstRTSPAuth that asks the peer's user or the tools' password
// file.
#include "ServeAuth.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ToolPeer.h"
#include "ToolText.h"

namespace camserve {

namespace {

enum class EAdmission { kEveryone, kOwnUser, kPassword };

struct CServeAuth {
    GstRTSPAuth m_Parent;
    EAdmission m_eAdmission;
    camctl_tools::CToolUsers* m_pUsers;             // kPassword only
    camctl_tools::CToolLoginThrottle* m_pThrottle;  // kPassword only
    GstRTSPToken* m_pToken;                         // owned: what a client let in gets
};

struct CServeAuthClass {
    GstRTSPAuthClass m_Parent;
};

GstRTSPAuthClass* g_pParentClass = nullptr;

// What a connection of kOwnUser is found to be, kept on its client: set once, by the client's
// thread, at the connection's first request.
constexpr char kPeerKey[] = "camserve-peer";
enum EPeer : int { kPeerUnknown = 0, kPeerOwnUser = 1, kPeerRefused = 2 };

std::string AddressOf(const GstRTSPContext* ctx)
{
    const gchar* ip = ctx->conn != nullptr ? gst_rtsp_connection_get_ip(ctx->conn) : nullptr;
    return camctl_tools::Printable(ip != nullptr ? ip : "(unknown)");
}

// Whether the connection of ctx is one of this user's processes; looked up once per client.
bool IsOwnUsersConnection(GstRTSPContext* ctx)
{
    if (ctx->client == nullptr) {
        return false;
    }
    const int known = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(ctx->client), kPeerKey));
    if (known != kPeerUnknown) {
        return known == kPeerOwnUser;
    }
    GSocket* socket = ctx->conn != nullptr ? gst_rtsp_connection_get_read_socket(ctx->conn) : nullptr;
    unsigned int uid = 0;
    const bool found = socket != nullptr && camctl_tools::FindPeerUser(g_socket_get_fd(socket), uid);
    const bool own = found && uid == ::geteuid();
    g_object_set_data(G_OBJECT(ctx->client), kPeerKey, GINT_TO_POINTER(own ? kPeerOwnUser : kPeerRefused));
    if (!own) {
        const std::string who =
            found ? "a process of user " + std::to_string(uid) : std::string("a peer of no known user");
        std::fprintf(stderr, "camserve: %s from %s refused (403): without --users camserve serves its own user alone\n",
                     who.c_str(), AddressOf(ctx).c_str());
        std::fflush(stderr);
    }
    return own;
}

// Gives ctx the token when its request may go on, leaves it without one otherwise (which the
// caller answers with 401). TRUE: the check itself did not fail.
gboolean Authenticate(GstRTSPAuth* auth, GstRTSPContext* ctx)
{
    auto* self = reinterpret_cast<CServeAuth*>(auth);
    ctx->token = nullptr;
    if (self->m_eAdmission != EAdmission::kPassword) {
        ctx->token = self->m_pToken;  // admitted by Check already
        return TRUE;
    }
    gchar* authorization = nullptr;
    if (ctx->request == nullptr ||
        gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_AUTHORIZATION, &authorization, 0) != GST_RTSP_OK) {
        return TRUE;  // a client asks without credentials first: no failure
    }
    const std::string address = AddressOf(ctx);
    int wait = 0;
    if (!self->m_pThrottle->MayTry(address, wait)) {
        return TRUE;  // refused unread; the challenge says when to try again
    }
    std::string user;
    std::string password;
    if (camctl_tools::ParseBasicCredentials(authorization, user, password) && self->m_pUsers->Verify(user, password)) {
        self->m_pThrottle->Succeeded(address);
        ctx->token = self->m_pToken;
        return TRUE;
    }
    const int failures = self->m_pThrottle->Failed(address);
    const char* path = ctx->uri != nullptr && ctx->uri->abspath != nullptr ? ctx->uri->abspath : "";
    std::fprintf(stderr, "camserve: failed login as \"%s\" from %s for %s (%d in a row)\n",
                 camctl_tools::Printable(user).c_str(), address.c_str(), camctl_tools::Printable(path).c_str(),
                 failures);
    std::fflush(stderr);
    return TRUE;
}

// Every request is checked for its URL first: a connection of another user is answered 403 there,
// and, as a check that fails must, gets its answer from here.
gboolean Check(GstRTSPAuth* auth, GstRTSPContext* ctx, const gchar* check)
{
    auto* self = reinterpret_cast<CServeAuth*>(auth);
    if (self->m_eAdmission == EAdmission::kOwnUser && std::strcmp(check, GST_RTSP_AUTH_CHECK_URL) == 0 &&
        !IsOwnUsersConnection(ctx)) {
        if (ctx->response != nullptr && ctx->request != nullptr && ctx->client != nullptr) {
            gst_rtsp_message_init_response(ctx->response, GST_RTSP_STS_FORBIDDEN,
                                           gst_rtsp_status_as_text(GST_RTSP_STS_FORBIDDEN), ctx->request);
            gst_rtsp_client_send_message(ctx->client, ctx->session, ctx->response);
        }
        return FALSE;
    }
    return g_pParentClass->check(auth, ctx, check);
}

// The challenge of a 401: Basic, and Retry-After for an address that must wait.
void GenerateChallenge(GstRTSPAuth* auth, GstRTSPContext* ctx)
{
    auto* self = reinterpret_cast<CServeAuth*>(auth);
    g_pParentClass->generate_authenticate_header(auth, ctx);
    int wait = 0;
    if (self->m_pThrottle != nullptr && ctx->response != nullptr && !self->m_pThrottle->MayTry(AddressOf(ctx), wait)) {
        gst_rtsp_message_add_header(ctx->response, GST_RTSP_HDR_RETRY_AFTER, std::to_string(wait).c_str());
    }
}

void Finalize(GObject* object)
{
    auto* self = reinterpret_cast<CServeAuth*>(object);
    if (self->m_pToken != nullptr) {
        gst_rtsp_token_unref(self->m_pToken);
        self->m_pToken = nullptr;
    }
    G_OBJECT_CLASS(g_pParentClass)->finalize(object);
}

void ClassInit(gpointer klass, gpointer)
{
    g_pParentClass = static_cast<GstRTSPAuthClass*>(g_type_class_peek_parent(klass));
    auto* authClass = static_cast<GstRTSPAuthClass*>(klass);
    authClass->authenticate = Authenticate;
    authClass->check = Check;
    authClass->generate_authenticate_header = GenerateChallenge;
    G_OBJECT_CLASS(klass)->finalize = Finalize;
}

GType ServeAuthType()
{
    static gsize type = 0;
    if (g_once_init_enter(&type)) {
        const GType registered =
            g_type_register_static_simple(GST_TYPE_RTSP_AUTH, "CamServeAuth", sizeof(CServeAuthClass), ClassInit,
                                          sizeof(CServeAuth), nullptr, static_cast<GTypeFlags>(0));
        g_once_init_leave(&type, registered);
    }
    return static_cast<GType>(type);
}

GstRTSPAuth* NewServeAuth(EAdmission admission, camctl_tools::CToolUsers* users,
                          camctl_tools::CToolLoginThrottle* throttle)
{
    auto* auth = static_cast<GstRTSPAuth*>(g_object_new(ServeAuthType(), nullptr));
    auto* self = reinterpret_cast<CServeAuth*>(auth);
    self->m_eAdmission = admission;
    self->m_pUsers = users;
    self->m_pThrottle = throttle;
    self->m_pToken = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kUserRole, nullptr);
    return auth;
}

}  // namespace

GstRTSPAuth* NewOwnUserAuth() { return NewServeAuth(EAdmission::kOwnUser, nullptr, nullptr); }

GstRTSPAuth* NewPasswordAuth(camctl_tools::CToolUsers* users, camctl_tools::CToolLoginThrottle* throttle)
{
    GstRTSPAuth* auth = NewServeAuth(EAdmission::kPassword, users, throttle);
    gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_BASIC);
    gst_rtsp_auth_set_realm(auth, kRealm);
    return auth;
}

GstRTSPAuth* NewOpenAuth() { return NewServeAuth(EAdmission::kEveryone, nullptr, nullptr); }

}  // namespace camserve
