// Who camserve serves: on loopback its own user alone unless credentials or everyone are chosen;
// RTSP Basic logins against the password file --add-user makes (camview's format), failed ones
// logged and slowed down; and beyond loopback, on an address of the test's own network namespace
// (never of this machine's networks), nothing without credentials and passwords over RTSPS only,
// with a certificate the test makes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Standard base64 of text, with its padding.
std::string Base64(const std::string& text)
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, text.size() - i);
        unsigned int triple = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            triple = triple << 8 | (k < n ? static_cast<unsigned char>(text[i + k]) : 0u);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            out += k <= n ? kDigits[triple >> (18 - 6 * k) & 63] : '=';
        }
    }
    return out;
}

// The URL with user and password in it.
std::string WithCredentials(const std::string& url, const std::string& credentials)
{
    const std::string::size_type at = url.find("://") + 3;
    return url.substr(0, at) + credentials + "@" + url.substr(at);
}

// OPTIONS and DESCRIBE of url over bash's own TCP connection to 127.0.0.1:port, as whoever runs
// the script (root, or nobody through setpriv): the status line of each answer and the
// description, if any. credentials ("user:password"), when given, go as Basic credentials.
const char kRtspScript[] = R"script(exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 3
url=$2
auth=
if [ -n "$3" ]; then auth="Authorization: Basic $(printf %s "$3" | base64 -w0)"$'\r\n'; fi
ask() {
  printf '%s %s RTSP/1.0\r\nCSeq: %s\r\n%s\r\n' "$1" "$url" "$2" "$auth" >&3
  IFS= read -r -t 90 status <&3 || exit 4
  echo "${status%$'\r'}"
  length=0
  while IFS= read -r -t 90 line <&3; do
    line=${line%$'\r'}
    [ -z "$line" ] && break
    case "$line" in Content-Length:*) length=${line#*: } ;; esac
  done
  if [ "$length" -gt 0 ]; then IFS= read -r -N "$length" -t 90 body <&3 && printf '%s\n' "$body"; fi
}
ask OPTIONS 1
ask DESCRIBE 2
)script";

// What kRtspScript printed, run as the user the prefix makes ("env": this test's own user). The
// deadlines leave room for the slow hash of a password, which takes camserve some 20 s under
// AddressSanitizer with its slow stack traces.
std::string AskAs(const std::vector<std::string>& prefix, int port, const std::string& url,
                  const std::string& credentials = "")
{
    std::vector<std::string> command = prefix;
    command.insert(command.end(), {"bash", "-c", kRtspScript, "rtsp-script", std::to_string(port), url, credentials});
    std::string output;
    const int code = camctl_test::RunProcess(command[0], std::vector<std::string>(command.begin() + 1, command.end()),
                                             200000, &output);
    return "exit " + std::to_string(code) + "\n" + output;
}

const std::vector<std::string> kOwnUser = {"env"};
const std::vector<std::string> kNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
const std::vector<std::string> kNobodyOfRootsGroup = {"setpriv", "--reuid=65534", "--regid=0", "--clear-groups"};

// Who is served on loopback: by default the processes of camserve's own user alone (another
// user's get 403 for every request and learn nothing of the streams); with a password file
// whoever logs in, of any user; with --insecure-no-auth every user, with a warning.
TEST(CamserveWhoIsServedTest, ItsOwnUserAloneUnlessCredentialsOrEveryoneAreChosen)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a client of another user needs root to be started (setpriv --reuid)";
    }
    camctl_test::CScratchFolder folder("camserve_who");
    const int camera = serve_test::UniqueCamera();
    const std::string block = BlockOf(camera);
    CWriter writer(folder, camera, 640, 240, 3);
    ASSERT_TRUE(writer.Ok()) << writer.Error();
    const std::string users = folder.Path("users");
    std::string output;
    ASSERT_TRUE(AddUser(users, "alice", "right horse", output)) << output;

    const std::string ok = "exit 0\nRTSP/1.0 200 OK\nRTSP/1.0 200 OK\n";
    const std::string forbidden = "exit 0\nRTSP/1.0 403 Forbidden\nRTSP/1.0 403 Forbidden\n";
    // OPTIONS, which names no stream, needs no password.
    const std::string unauthorized = "exit 0\nRTSP/1.0 200 OK\nRTSP/1.0 401 Unauthorized\n";
    struct CClient {
        const char* m_szWho;
        std::vector<std::string> m_Prefix;
        const char* m_szCredentials;
        std::string m_strAnswers;  // the start of what AskAs gives
    };
    struct CCase {
        const char* m_szWhat;
        std::vector<std::string> m_Args;
        const char* m_szSays;  // on standard error, once started
        std::vector<CClient> m_Clients;
    };
    const CCase cases[] = {
        {"by default",
         {},
         nullptr,
         {{"its own user", kOwnUser, "", ok},
          {"nobody", kNobody, "", forbidden},
          {"nobody in root's group", kNobodyOfRootsGroup, "", forbidden}}},
        {"with a password file",
         {"--users", users},
         nullptr,
         {{"nobody who logs in", kNobody, "alice:right horse", ok},
          {"nobody without credentials", kNobody, "", unauthorized},
          {"its own user without credentials", kOwnUser, "", unauthorized}}},
        {"with --insecure-no-auth",
         {"--insecure-no-auth"},
         "warning: --insecure-no-auth: every user of this machine",
         {{"nobody", kNobody, "", ok}}},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.m_szWhat);
        std::vector<std::string> args = {block, "--listen", "127.0.0.1:0"};
        args.insert(args.end(), c.m_Args.begin(), c.m_Args.end());
        CServer server(args);
        ASSERT_TRUE(server.Ok()) << server.Process().Output();
        ASSERT_TRUE(server.WaitForBlock(block)) << server.Process().Output();
        if (c.m_szSays != nullptr) {
            EXPECT_NE(server.Process().Output().find(c.m_szSays), std::string::npos) << server.Process().Output();
        }
        const std::string url = server.Base() + "/" + block;
        for (const CClient& client : c.m_Clients) {
            SCOPED_TRACE(client.m_szWho);
            const std::string answers = AskAs(client.m_Prefix, server.Port(), url, client.m_szCredentials);
            EXPECT_EQ(answers.rfind(client.m_strAnswers, 0), 0u) << answers;
            // The description names the stream only to whom it is served.
            EXPECT_EQ(answers.find("m=video") != std::string::npos, client.m_strAnswers == ok) << answers;
        }
    }

    // A real client of another user gets nothing either, and camserve says whom it refused.
    CServer server({block, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(server.Ok()) << server.Process().Output();
    ASSERT_TRUE(server.WaitForBlock(block)) << server.Process().Output();
    std::vector<std::string> probe(kNobody.begin() + 1, kNobody.end());
    probe.insert(probe.end(),
                 {"sh", "-c", "exec ffprobe -v error -rtsp_transport tcp \"$0\" 2>&1", server.Base() + "/" + block});
    EXPECT_NE(camctl_test::RunProcess(kNobody[0], probe, 60000, &output), 0) << output;
    EXPECT_NE(output.find("403"), std::string::npos) << output;
    EXPECT_TRUE(server.Process().WaitForLine("a process of user 65534 from 127.0.0.1 refused", 20000))
        << server.Process().Output();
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
    const std::string open = m_Folder.Write("open-users", "# no one yet\n");
    ::chmod(open.c_str(), 0644);
    // A line of the digest format camserve once wrote: it holds no slow hash and is refused.
    const std::string digest = m_Folder.Write("digest-users", "alice:camserve:0123456789abcdef0123456789abcdef\n");
    ::chmod(digest.c_str(), 0600);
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
        {"beyond loopback, passwords without TLS", {"--listen", beyond, "--users", users}, 2, "needs TLS"},
        {"a password file others may read", {"--users", open}, 1, "may be read or written by others"},
        {"a password file of another form", {"--users", digest}, 1, "line 1: not NAME:pbkdf2-sha256"},
        {"a password file that is not there", {"--users", m_Folder.Path("none")}, 1, "cannot be read"},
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

// The logins themselves, on loopback (where Basic may go without TLS; beyond it, RTSPS below).
TEST_F(CamserveAccessTest, BasicLoginsRightWrongAndMissingAndTheSlowingOfFailures)
{
    const std::string users = m_Folder.Path("users");
    std::string output;
    ASSERT_TRUE(AddUser(users, "alice", "right horse", output)) << output;
    ASSERT_TRUE(AddUser(users, "bob", "battery staple", output)) << output;
    // The file: this user's alone, camview's format, and no password in it.
    struct stat st;
    ASSERT_EQ(::stat(users.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = camctl_test::ReadFileText(users);
    EXPECT_EQ(text.find("right horse"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("alice:pbkdf2-sha256:600000:", 0), 0u) << text;

    CServer server({m_Block, "--listen", "127.0.0.1:0", "--users", users});
    ASSERT_TRUE(server.Ok()) << server.Process().Output();
    ASSERT_TRUE(server.WaitForBlock(m_Block)) << server.Process().Output();
    const std::string url = server.Base() + "/" + m_Block;

    // A DESCRIBE with the credentials given (none: "") over a connection of its own: the answer.
    const auto describe = [&](const std::string& credentials) {
        CRtspSocket socket;
        if (!socket.Connect("127.0.0.1", server.Port())) {
            return std::string("no connection");
        }
        std::string request = "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n";
        if (!credentials.empty()) {
            request += "Authorization: Basic " + Base64(credentials) + "\r\n";
        }
        socket.Send(request + "\r\n");
        return socket.ReadAnswer(90000);
    };
    // No credentials: 401 with a Basic challenge, no description, and no failure counted.
    const std::string asked = describe("");
    EXPECT_EQ(asked.rfind("RTSP/1.0 401", 0), 0u) << asked;
    EXPECT_NE(asked.find("WWW-Authenticate: Basic realm=\"camserve\""), std::string::npos) << asked;
    EXPECT_EQ(asked.find("m=video"), std::string::npos) << asked;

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
    ASSERT_TRUE(server.Process().WaitForLine("failed login as \"mallory\" from 127.0.0.1 for /" + m_Block, 20000))
        << server.Process().Output();
    EXPECT_NE(server.Process().Output().find("failed login as \"alice\" from 127.0.0.1"), std::string::npos)
        << server.Process().Output();
    EXPECT_EQ(server.Process().Output().find("horse"), std::string::npos) << server.Process().Output();

    // Failures in a row: after a few the address must wait, and meanwhile even the right password
    // is answered 401 with the wait, unchecked.
    std::string answer;
    for (int i = 0; i < 10 && answer.find("Retry-After:") == std::string::npos; ++i) {
        answer = describe("alice:guess " + std::to_string(i));
        EXPECT_EQ(answer.rfind("RTSP/1.0 401", 0), 0u) << answer;
    }
    ASSERT_NE(answer.find("Retry-After: 1"), std::string::npos) << answer;
    const std::string slowed = describe("alice:right horse");
    EXPECT_EQ(slowed.rfind("RTSP/1.0 401", 0), 0u) << slowed;
    EXPECT_NE(slowed.find("Retry-After:"), std::string::npos) << slowed;
    EXPECT_TRUE(server.Process().WaitForLine("(5 in a row)", 20000)) << server.Process().Output();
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
