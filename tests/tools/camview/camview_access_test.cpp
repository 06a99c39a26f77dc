// Who camview serves when asked to serve more than its own user: a password file (HTTP Basic
// authentication), HTTPS with a certificate of the test's own, and listeners beyond loopback,
// which it refuses without credentials (those run in a network namespace of the test's own).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CamviewTestSupport.h"
#include "TestSupport.h"

namespace {

using camctl_test::Contains;
using camctl_test::CScratchFolder;
using camview_test::CFakeBlock;
using camview_test::CViewer;

constexpr char kPassword[] = "correct horse battery";

// Adds user with password to the password file at path through camview --add-user, the password
// on its standard input: camview's exit code and what it printed.
tools_test::CToolResult AddUser(const CScratchFolder& folder, const std::string& path, const std::string& user,
                                const std::string& password)
{
    const std::string input = folder.Write("password-of-" + user, password + "\n");
    tools_test::CToolResult result;
    result.m_nExit = camctl_test::RunProcess("/bin/sh",
                                             {"-c", "exec \"$0\" --add-user \"$1\" --users \"$2\" < \"$3\" 2>&1",
                                              camview_test::CamviewProgram(), user, path, input},
                                             30000, &result.m_strOutput);
    return result;
}

// A self-signed certificate for 127.0.0.1 and 10.77.0.1 and its key, made with openssl.
bool MakeCertificate(const CScratchFolder& folder, std::string& certificate, std::string& key)
{
    certificate = folder.Path("cert.pem");
    key = folder.Path("key.pem");
    std::string output;
    return camctl_test::RunProcess("openssl",
                                   {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                    "-nodes", "-keyout", key, "-out", certificate, "-days", "2", "-subj",
                                    "/CN=camview test", "-addext", "subjectAltName=IP:127.0.0.1,IP:10.77.0.1"},
                                   30000, &output) == 0;
}

// An HTTPS client of host:port that trusts certificate (none: the system's authorities only).
std::unique_ptr<httplib::SSLClient> TlsClient(const std::string& host, int port, const std::string& certificate)
{
    auto client = std::make_unique<httplib::SSLClient>(host, port);
    client->enable_server_certificate_verification(true);
    if (!certificate.empty()) {
        client->set_ca_cert_path(certificate.c_str());
    }
    client->set_connection_timeout(10);
    client->set_read_timeout(30);
    return client;
}

// A password file with alice in it, and a block to see: the only one camview is asked to serve,
// so that it opens no block of another test that runs meanwhile.
class CamviewAccessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strUsers = m_Folder.Path("users");
        const tools_test::CToolResult added = AddUser(m_Folder, m_strUsers, "alice", kPassword);
        ASSERT_EQ(0, added.m_nExit) << added.m_strOutput;
        ASSERT_TRUE(Contains(added.m_strOutput, "user alice has its password in")) << added.m_strOutput;
        ASSERT_TRUE(m_Block.Ok());
        m_Block.Take(8, 8, 1, 1, "mono8");
        m_Block.Store(0, std::vector<unsigned char>(64, 7));
    }

    CScratchFolder m_Folder{"camview_access"};
    std::string m_strUsers;
    CFakeBlock m_Block{16 + 64, 1};
};

// With a password file every request needs a user's password; wrong ones are logged (never the
// password, the user escaped) and a client that keeps failing is slowed down. The credentials
// suffice: a process of another user that has them is served.
TEST_F(CamviewAccessTest, ServesWhoGivesAPasswordOfTheFile)
{
    CViewer viewer({m_Block.Name(), "--users", m_strUsers, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(viewer.Ok()) << viewer.Process().GetOutput();
    const std::string list = "/api/blocks";
    struct Case {
        const char* what;
        httplib::Headers headers;
        int status;
    };
    const auto basic = [](const std::string& user, const std::string& password) {
        return httplib::Headers{httplib::make_basic_authentication_header(user, password)};
    };
    const Case cases[] = {
        {"right", basic("alice", kPassword), 200},
        {"none", {}, 401},
        {"wrong password", basic("alice", "correct horse battery!"), 401},
        {"unknown user", basic("mallory", kPassword), 401},
        {"another scheme", {{"Authorization", "Bearer YWxpY2U6"}}, 401},
        {"a user that is an escape sequence", basic("\x1b[2Jroot", "secret-wrong"), 401},
        {"right again", basic("alice", kPassword), 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = viewer.Client()->Get(list, c.headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(c.status, res->status) << res->body;
        if (c.status == 401) {
            EXPECT_EQ("Basic realm=\"camview\", charset=\"UTF-8\"", res->get_header_value("WWW-Authenticate"));
            EXPECT_FALSE(Contains(res->body, m_Block.Name()));
        } else {
            EXPECT_TRUE(Contains(res->body, m_Block.Name())) << res->body;
        }
    }
    // Four failures so far, forgotten by the right login; five more are free, the next waits.
    for (int i = 0; i < 5; ++i) {
        auto res = viewer.Client()->Get(list, basic("alice", "guess " + std::to_string(i)));
        ASSERT_TRUE(res);
        EXPECT_EQ(401, res->status);
    }
    auto slowed = viewer.Client()->Get(list, basic("alice", kPassword));
    ASSERT_TRUE(slowed);
    EXPECT_EQ(429, slowed->status) << "even the right password waits";
    EXPECT_EQ("1", slowed->get_header_value("Retry-After"));

    ASSERT_TRUE(viewer.Process().Signal(SIGTERM));
    ASSERT_EQ(0, viewer.Process().Wait(20000));
    const std::string& log = viewer.Process().GetOutput();
    EXPECT_TRUE(Contains(log, "camview: failed login as \"alice\" from 127.0.0.1 (1 in a row)")) << log;
    EXPECT_TRUE(Contains(log, "camview: failed login as \"mallory\" from 127.0.0.1 (2 in a row)")) << log;
    EXPECT_TRUE(Contains(log, "as \"\\x1B[2Jroot\"")) << log;
    EXPECT_TRUE(Contains(log, "as \"alice\" from 127.0.0.1 (5 in a row)")) << log;
    for (const char* secret : {"correct horse", "guess", "secret-wrong"}) {
        EXPECT_FALSE(Contains(log, secret)) << "a password in the log: " << log;
    }
    EXPECT_FALSE(Contains(log, "\x1b")) << log;

    if (::geteuid() != 0) {
        GTEST_SKIP() << "a client of another user needs root to be started (setpriv --reuid)";
    }
    CViewer again({m_Block.Name(), "--users", m_strUsers, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(again.Ok()) << again.Process().GetOutput();
    const std::string authorization = httplib::make_basic_authentication_header("alice", kPassword).second;
    const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(again.Port()) +
                               " || exit 3\nprintf 'GET /api/blocks HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n"
                               "Authorization: " +
                               authorization + "\\r\\nConnection: close\\r\\n\\r\\n' >&3\ncat <&3\n";
    std::string output;
    ASSERT_EQ(
        0, camctl_test::RunProcess(
               "setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c", script}, 30000, &output))
        << output;
    EXPECT_EQ(0u, output.find("HTTP/1.1 200")) << output;
}

// camview --add-user makes a file of this user's alone and refuses one that others may read;
// camview refuses to serve with such a file, saying why.
TEST_F(CamviewAccessTest, KeepsThePasswordFileThisUsersAlone)
{
    struct stat st {};
    ASSERT_EQ(0, ::stat(m_strUsers.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_FALSE(Contains(camctl_test::ReadFileText(m_strUsers), kPassword));

    struct Refused {
        std::vector<std::string> args;
        int exit;
        const char* message;
    };
    const Refused usage[] = {
        {{"--add-user", "alice"}, 2, "--add-user USER takes --users FILE"},
        {{"--add-user", "al:ice", "--users", m_strUsers}, 2, "--add-user wants a user name"},
        {{"--add-user", "alice", "--users", m_strUsers, "--listen", "9000"}, 2, "takes --users FILE and nothing else"},
        {{"--users", m_strUsers, "--insecure-no-auth"}, 2, "exclude each other"},
        {{"--tls-cert", m_strUsers}, 2, "--tls-cert and --tls-key go together"},
    };
    for (const Refused& r : usage) {
        SCOPED_TRACE(r.message);
        const tools_test::CToolResult result = tools_test::RunTool(camview_test::CamviewProgram(), r.args);
        EXPECT_EQ(r.exit, result.m_nExit) << result.m_strOutput;
        EXPECT_TRUE(Contains(result.m_strOutput, r.message)) << result.m_strOutput;
    }
    const tools_test::CToolResult shortPassword = AddUser(m_Folder, m_strUsers, "bob", "short");
    EXPECT_EQ(1, shortPassword.m_nExit);
    EXPECT_TRUE(Contains(shortPassword.m_strOutput, "8 to 1024 characters")) << shortPassword.m_strOutput;

    ASSERT_EQ(0, ::chmod(m_strUsers.c_str(), 0640));
    const tools_test::CToolResult readable =
        tools_test::RunTool(camview_test::CamviewProgram(), {"--users", m_strUsers, "--listen", "127.0.0.1:0"});
    EXPECT_EQ(1, readable.m_nExit) << readable.m_strOutput;
    EXPECT_TRUE(Contains(readable.m_strOutput, "may be read or written by others (mode 640)")) << readable.m_strOutput;
    const tools_test::CToolResult adding = AddUser(m_Folder, m_strUsers, "bob", kPassword);
    EXPECT_EQ(1, adding.m_nExit);
    EXPECT_TRUE(Contains(adding.m_strOutput, "mode 640")) << adding.m_strOutput;
}

// HTTPS with a certificate the test made: a client that trusts it is served, one that does not
// is refused by its own check, and plain HTTP gets no answer.
TEST_F(CamviewAccessTest, ServesHttpsWithTheCertificateGiven)
{
    std::string certificate;
    std::string key;
    ASSERT_TRUE(MakeCertificate(m_Folder, certificate, key));
    CViewer viewer({m_Block.Name(), "--users", m_strUsers, "--tls-cert", certificate, "--tls-key", key, "--listen",
                    "127.0.0.1:0"});
    ASSERT_TRUE(viewer.Ok()) << viewer.Process().GetOutput();
    EXPECT_EQ(0u, viewer.Url().find("https://127.0.0.1:")) << viewer.Url();

    auto trusting = TlsClient("127.0.0.1", viewer.Port(), certificate);
    trusting->set_basic_auth("alice", kPassword);
    auto list = trusting->Get("/api/blocks");
    ASSERT_TRUE(list) << httplib::to_string(list.error());
    EXPECT_EQ(200, list->status);
    EXPECT_TRUE(Contains(list->body, m_Block.Name()));
    auto frame = trusting->Get("/frame/" + m_Block.Name() + "?after=0");
    ASSERT_TRUE(frame);
    EXPECT_EQ(200, frame->status);
    EXPECT_EQ(std::string(64, '\x07'), frame->body);
    trusting->set_basic_auth("alice", "wrong password");
    auto wrong = trusting->Get("/api/blocks");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(401, wrong->status);

    auto distrusting = TlsClient("127.0.0.1", viewer.Port(), "");
    distrusting->set_basic_auth("alice", kPassword);
    auto refused = distrusting->Get("/api/blocks");
    EXPECT_FALSE(refused);
    EXPECT_EQ(httplib::Error::SSLServerVerification, refused.error());

    const std::string plain = camview_test::RawExchange(viewer.Port(), "GET /api/blocks HTTP/1.1\r\n\r\n", 10000);
    EXPECT_EQ(0, camview_test::RawStatus(plain)) << plain.substr(0, 200);
    EXPECT_FALSE(Contains(plain, m_Block.Name()));

    const tools_test::CToolResult badKey =
        tools_test::RunTool(camview_test::CamviewProgram(),
                            {"--tls-cert", certificate, "--tls-key", m_strUsers, "--listen", "127.0.0.1:0"});
    EXPECT_EQ(1, badKey.m_nExit);
    EXPECT_TRUE(Contains(badKey.m_strOutput, "the private key " + m_strUsers + " cannot be read"))
        << badKey.m_strOutput;
}

// Runs body on a thread of its own in a network namespace of its own, with loopback up and
// 10.77.0.1 on a dummy device (on loopback where the system has no dummy devices): everything
// the thread starts, camview and its clients, meets only that namespace. False with the reason
// when no namespace can be made.
bool InNetworkNamespace(const std::function<void()>& body, std::string& reason)
{
    bool made = false;
    std::thread inside([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            reason = std::string("no network namespace of its own (unshare: ") + std::strerror(errno) + ")";
            return;
        }
        std::string output;
        if (camctl_test::RunProcess("ip", {"link", "set", "lo", "up"}, 20000, &output) != 0) {
            reason = "loopback cannot be brought up: " + output;
            return;
        }
        const bool dummy = camctl_test::RunProcess("ip", {"link", "add", "camview0", "type", "dummy"}, 20000) == 0 &&
                           camctl_test::RunProcess("ip", {"link", "set", "camview0", "up"}, 20000) == 0;
        const std::vector<std::string> address = {"addr", "add", "10.77.0.1/24", "dev", dummy ? "camview0" : "lo"};
        if (camctl_test::RunProcess("ip", address, 20000, &output) != 0) {
            reason = "10.77.0.1 cannot be added: " + output;
            return;
        }
        made = true;
        body();
    });
    inside.join();
    return made;
}

// Beyond loopback camview needs a password file and TLS, or --insecure-no-auth; with them it
// serves there, to whoever has the credentials.
TEST_F(CamviewAccessTest, ListensBeyondLoopbackOnlyWithCredentials)
{
    std::string certificate;
    std::string key;
    ASSERT_TRUE(MakeCertificate(m_Folder, certificate, key));
    const std::string program = camview_test::CamviewProgram();
    std::string reason;
    const bool ran = InNetworkNamespace(
        [&] {
            struct Refused {
                std::vector<std::string> args;
                const char* message;
            };
            const Refused refused[] = {
                {{"--listen", "10.77.0.1:0"}, "give a password file"},
                {{"--listen", "10.77.0.1:0", "--tls-cert", certificate, "--tls-key", key}, "give a password file"},
                {{"--listen", "10.77.0.1:0", "--users", m_strUsers}, "needs TLS"},
            };
            for (const Refused& r : refused) {
                SCOPED_TRACE(r.message);
                const tools_test::CToolResult result = tools_test::RunTool(program, r.args);
                EXPECT_EQ(1, result.m_nExit) << result.m_strOutput;
                EXPECT_TRUE(Contains(result.m_strOutput, r.message)) << result.m_strOutput;
                EXPECT_FALSE(Contains(result.m_strOutput, "serving")) << result.m_strOutput;
            }

            CViewer secured({m_Block.Name(), "--listen", "10.77.0.1:0", "--users", m_strUsers, "--tls-cert",
                             certificate, "--tls-key", key});
            ASSERT_TRUE(secured.Ok()) << secured.Process().GetOutput();
            EXPECT_EQ("10.77.0.1", secured.Host());
            auto client = TlsClient("10.77.0.1", secured.Port(), certificate);
            auto anonymous = client->Get("/api/blocks");
            ASSERT_TRUE(anonymous) << httplib::to_string(anonymous.error());
            EXPECT_EQ(401, anonymous->status);
            client->set_basic_auth("alice", kPassword);
            auto list = client->Get("/api/blocks", httplib::Headers{{"Host", "camera.lab.example"}});
            ASSERT_TRUE(list);
            EXPECT_EQ(200, list->status) << "any host name beyond loopback";
            EXPECT_TRUE(Contains(list->body, m_Block.Name()));
            auto distrusting = TlsClient("10.77.0.1", secured.Port(), "");
            distrusting->set_basic_auth("alice", kPassword);
            EXPECT_FALSE(distrusting->Get("/api/blocks"));

            CViewer open({m_Block.Name(), "--listen", "10.77.0.1:0", "--insecure-no-auth"});
            ASSERT_TRUE(open.Ok()) << open.Process().GetOutput();
            EXPECT_TRUE(Contains(open.Process().GetOutput(), "warning: --insecure-no-auth: everyone who reaches"))
                << open.Process().GetOutput();
            auto anyone = open.Client()->Get("/api/blocks");
            ASSERT_TRUE(anyone);
            EXPECT_EQ(200, anyone->status);
        },
        reason);
    if (!ran) {
        GTEST_SKIP() << reason;
    }
}

}  // namespace
