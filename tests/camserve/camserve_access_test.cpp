// camserve beyond loopback: a listener on an address of the test's own network namespace (never
// of this machine's networks) refuses to start without credentials, checks RTSP digest logins
// against a password file made by --add-user, limits and logs failed ones, and serves RTSPS with a
// certificate the test makes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "ServeTestSupport.h"

namespace {

using serve_test::BarsDifference;
using serve_test::BlockOf;
using serve_test::CImage;
using serve_test::ClientEnvironment;
using serve_test::CProcess;
using serve_test::CRtspSocket;
using serve_test::CServer;
using serve_test::CWriter;
using serve_test::EClient;
using serve_test::PullFrame;

// The address beyond loopback: in the test's own namespace only.
constexpr char kAddress[] = "10.99.0.1";

// Gives the namespace an address beyond loopback, on a dummy interface (or, where none can be
// made, on loopback itself): empty when it has one, the reason otherwise. Only inside a network
// namespace that has nothing but loopback, so that no network of this machine is touched.
std::string AddAddress()
{
    static std::string reason = [] {
        // The interfaces of this process's network namespace (sysfs would show the mounting one's).
        std::ifstream devices("/proc/self/net/dev");
        std::string line;
        while (std::getline(devices, line)) {
            const std::string::size_type colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            const std::string name = line.substr(line.find_first_not_of(' '), colon - line.find_first_not_of(' '));
            if (name != "lo" && name != "camserve0") {
                return "not in a network namespace of its own (it has " + name + "); run it through ctest";
            }
        }
        std::string output;
        if (camctl_test::RunProcess("/bin/sh",
                                    {"-c", std::string("ip link add camserve0 type dummy && ip addr add ") + kAddress +
                                               "/24 dev camserve0 && ip link set camserve0 up"},
                                    20000, &output) == 0 ||
            camctl_test::RunProcess("/bin/sh", {"-c", std::string("ip addr add ") + kAddress + "/32 dev lo"}, 20000,
                                    &output) == 0) {
            return std::string();
        }
        return "no address can be added in this namespace: " + output;
    }();
    return reason;
}

// Writes a password file with the users, through camserve --add-user with the password on
// standard input.
bool AddUser(const std::string& file, const std::string& user, const std::string& password, std::string& output)
{
    return camctl_test::RunProcess("/bin/sh",
                                   {"-c", "printf '%s\\n' \"$1\" | \"$0\" --add-user \"$2\" --users \"$3\" 2>&1",
                                    CAMCTL_CAMSERVE, password, user, file},
                                   20000, &output) == 0;
}

// The URL with user and password in it.
std::string WithCredentials(const std::string& url, const std::string& credentials)
{
    const std::string::size_type at = url.find("://") + 3;
    return url.substr(0, at) + credentials + "@" + url.substr(at);
}

class CamserveAccessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string reason = AddAddress();
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        m_nCamera = serve_test::UniqueCamera();
        m_Block = BlockOf(m_nCamera);
        m_pWriter = std::make_unique<CWriter>(m_Folder, m_nCamera, 640, 240, 3);
        ASSERT_TRUE(m_pWriter->Ok()) << m_pWriter->Error();
    }

    camctl_test::CScratchFolder m_Folder{"camserve_access"};
    int m_nCamera = 0;
    std::string m_Block;
    std::unique_ptr<CWriter> m_pWriter;
};

TEST_F(CamserveAccessTest, RefusesWhatWouldServeWithoutCredentialsOrWithOpenOnes)
{
    const std::string beyond = std::string(kAddress) + ":0";
    const std::string open = m_Folder.Write("open-users", "alice:camserve:0123456789abcdef0123456789abcdef\n");
    ::chmod(open.c_str(), 0644);
    const std::string bad = m_Folder.Write("bad-users", "alice:secret\n");
    ::chmod(bad.c_str(), 0600);
    const std::string notPem = m_Folder.Write("not.pem", "not a certificate\n");
    const std::string users = m_Folder.Path("users");
    std::string output;
    ASSERT_TRUE(AddUser(users, "alice", "right horse", output)) << output;
    struct CCase {
        const char* m_szWhat;
        std::vector<std::string> m_Args;
        int m_nExit;
        const char* m_szMessage;
    };
    const CCase cases[] = {
        {"beyond loopback, no credentials", {"--listen", beyond}, 2, "needs --users FILE"},
        {"every address, no credentials", {"--listen", "0.0.0.0:0"}, 2, "needs --users FILE"},
        {"a password file others may read",
         {"--listen", beyond, "--users", open},
         1,
         "may be read or written by others"},
        {"a password file of another form", {"--listen", beyond, "--users", bad}, 1, "line 1"},
        {"a password file that is not there", {"--users", m_Folder.Path("none")}, 1, "cannot open"},
        {"a certificate without its key", {"--users", users, "--tls-cert", notPem}, 2, "go together"},
        {"a certificate that is none",
         {"--users", users, "--tls-cert", notPem, "--tls-key", notPem},
         1,
         "cannot take the certificate"},
        {"no passwords and a password file",
         {"--listen", beyond, "--users", users, "--insecure-no-auth"},
         2,
         "contradict"},
        {"a user added to no file", {"--add-user", "bob"}, 2, "needs --users"},
        {"a user name that is none", {"--add-user", "bob smith", "--users", users}, 2, "user name"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.m_szWhat);
        CProcess process;
        ASSERT_TRUE(process.Start(CAMCTL_CAMSERVE, c.m_Args));
        EXPECT_EQ(process.Wait(20000), c.m_nExit) << process.Output();
        EXPECT_NE(process.Output().find(c.m_szMessage), std::string::npos) << process.Output();
    }
}

TEST_F(CamserveAccessTest, InsecureNoAuthWarnsAndServes)
{
    CServer server({m_Block, "--listen", std::string(kAddress) + ":0", "--insecure-no-auth"});
    ASSERT_TRUE(server.Ok()) << server.Process().Output();
    EXPECT_NE(server.Process().Output().find("warning: --insecure-no-auth"), std::string::npos)
        << server.Process().Output();
    ASSERT_TRUE(server.WaitForBlock(m_Block)) << server.Process().Output();
    CImage image;
    std::string log;
    EXPECT_TRUE(PullFrame(EClient::kFfmpeg, server.Base() + "/" + m_Block + "/raw", "tcp", true, 640, 240, m_Folder,
                          image, log))
        << log;
}

TEST_F(CamserveAccessTest, DigestLoginsRightWrongAndMissingAndTheLimitOfFailures)
{
    const std::string users = m_Folder.Path("users");
    std::string output;
    ASSERT_TRUE(AddUser(users, "alice", "right horse", output)) << output;
    ASSERT_TRUE(AddUser(users, "bob", "battery staple", output)) << output;
    // The file: this user's alone, and no password in it.
    struct stat st;
    ASSERT_EQ(::stat(users.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = camctl_test::ReadFileText(users);
    EXPECT_EQ(text.find("right horse"), std::string::npos) << text;
    EXPECT_NE(text.find("alice:camserve:"), std::string::npos) << text;

    CServer server({m_Block, "--listen", std::string(kAddress) + ":0", "--users", users});
    ASSERT_TRUE(server.Ok()) << server.Process().Output();
    ASSERT_TRUE(server.WaitForBlock(m_Block)) << server.Process().Output();
    const std::string url = server.Base() + "/" + m_Block;

    // No credentials: 401 with a digest challenge, no description.
    CRtspSocket socket;
    ASSERT_TRUE(socket.Connect(kAddress, server.Port()));
    socket.Send("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    const std::string answer = socket.ReadAnswer(20000);
    EXPECT_EQ(answer.rfind("RTSP/1.0 401", 0), 0u) << answer;
    EXPECT_NE(answer.find("WWW-Authenticate: Digest"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("m=video"), std::string::npos) << answer;
    socket.Close();

    struct CCase {
        const char* m_szCredentials;
        bool m_bFrames;
    };
    const CCase cases[] = {
        {"alice:right%20horse", true},
        {"bob:battery%20staple", true},
        {"alice:wrong%20horse", false},
        {"mallory:right%20horse", false},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.m_szCredentials);
        CImage image;
        std::string log;
        const bool pulled = PullFrame(EClient::kFfmpeg, WithCredentials(url, c.m_szCredentials), "tcp", false, 640, 240,
                                      m_Folder, image, log);
        EXPECT_EQ(pulled, c.m_bFrames) << log;
        if (!c.m_bFrames) {
            EXPECT_NE(log.find("401"), std::string::npos) << log;
        }
    }
    // The failures are logged with the user the client named, never the password.
    ASSERT_TRUE(server.Process().WaitForLine(std::string("failed login from ") + kAddress + " as \"mallory\"", 20000))
        << server.Process().Output();
    EXPECT_NE(server.Process().Output().find("as \"alice\""), std::string::npos) << server.Process().Output();
    EXPECT_EQ(server.Process().Output().find("horse"), std::string::npos) << server.Process().Output();

    // Failures go on until the address is refused for a while: then even the right password is.
    CImage image;
    std::string log;
    bool refused = false;
    for (int i = 0; i < 5 && !refused; ++i) {
        PullFrame(EClient::kFfmpeg, WithCredentials(url, "alice:guess" + std::to_string(i)), "tcp", false, 640, 240,
                  m_Folder, image, log);
        refused = server.Process().WaitForLine(std::string(kAddress) + " is refused for", 1000);
    }
    ASSERT_TRUE(refused) << server.Process().Output();
    EXPECT_FALSE(PullFrame(EClient::kFfmpeg, WithCredentials(url, "alice:right%20horse"), "tcp", false, 640, 240,
                           m_Folder, image, log));
    EXPECT_NE(log.find("401"), std::string::npos) << log;
}

TEST_F(CamserveAccessTest, RtspsWithACertificateAClientMustTrust)
{
    const std::string key = m_Folder.Path("key.pem");
    const std::string cert = m_Folder.Path("cert.pem");
    std::string output;
    ASSERT_EQ(camctl_test::RunProcess("/bin/sh",
                                      {"-c",
                                       "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=camserve-test "
                                       "-addext subjectAltName=IP:$0 -keyout \"$1\" -out \"$2\" 2>&1",
                                       kAddress, key, cert},
                                      60000, &output),
              0)
        << output;
    const std::string users = m_Folder.Path("users");
    ASSERT_TRUE(AddUser(users, "alice", "right horse", output)) << output;
    CServer server(
        {m_Block, "--listen", std::string(kAddress) + ":0", "--users", users, "--tls-cert", cert, "--tls-key", key});
    ASSERT_TRUE(server.Ok()) << server.Process().Output();
    ASSERT_EQ(server.Base().rfind("rtsps://", 0), 0u) << server.Base();
    ASSERT_TRUE(server.WaitForBlock(m_Block)) << server.Process().Output();
    const std::string url = WithCredentials(server.Base() + "/" + m_Block, "alice:right%20horse");
    const std::string where = std::string(kAddress) + ":" + std::to_string(server.Port());

    // A client that trusts the certificate completes the handshake; one that does not is refused.
    const auto handshake = [&](bool trusting, std::string& said) {
        // Its standard input ends at once: it closes the connection after the handshake.
        const std::string command = "openssl s_client -connect " + where + " -verify_return_error" +
                                    (trusting ? " -CAfile \"$0\"" : "") + " </dev/null 2>&1";
        return camctl_test::RunProcess("/bin/sh", {"-c", command, cert}, 30000, &said) == 0;
    };
    std::string said;
    EXPECT_TRUE(handshake(true, said)) << said;
    EXPECT_FALSE(handshake(false, said)) << said;
    // rtspsrc checks certificates against the system's authorities: it refuses this one.
    CImage image;
    std::string log;
    EXPECT_FALSE(PullFrame(EClient::kRtspsrc, url, "tcp", false, 640, 240, m_Folder, image, log)) << log;
    // ffmpeg does not check: over TLS, with the password, it gets the bars.
    ASSERT_TRUE(PullFrame(EClient::kFfmpeg, url, "tcp", false, 640, 240, m_Folder, image, log)) << log;
    EXPECT_EQ(BarsDifference(image, 640, 3, 24), "");
    // Plain RTSP to the TLS port gets nothing.
    const std::string plain = "rtsp://" + url.substr(std::string("rtsps://").size());
    EXPECT_FALSE(PullFrame(EClient::kFfmpeg, plain, "tcp", false, 640, 240, m_Folder, image, log)) << log;
}

}  // namespace
