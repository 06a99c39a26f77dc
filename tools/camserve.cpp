// camserve: the shared frame blocks of this user as RTSP streams (H.264 and raw video) for players,
// recorders and video systems on this machine or, with credentials, on others.
#include <gio/gio.h>
#include <gst/gst.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ServeServer.h"
#include "ToolBlocks.h"
#include "ToolOptions.h"
#include "ToolUsers.h"

namespace {

using camctl_tools::CToolOption;
using camctl_tools::ParseDouble;
using camctl_tools::ParseInt;
using camctl_tools::ReadOptions;

// Run tells two endings apart: kExitFailure when the work itself fails (password not stored,
// GStreamer element not found, server not started), kExitUsage when the options parsed well but
// their combination must not be served.
const int kExitFailure = 1;
const int kExitUsage = 2;

// ParseOptions writes most values straight into m_Settings. The users file and the no-password
// flag stay outside it until Run copies them in, so m_Settings is complete only after those two
// assignments.
struct COptions {
    CServeSettings m_Settings;
    std::string m_strUsersFile;
    // Not empty means the run only edits the password file and serves nothing.
    std::string m_strAddUser;
    bool m_bInsecureNoAuth = false;
};

// The text is itself the printf format, so a literal percent sign in it has to be doubled. The
// ranges quoted here are enforced in ParseOptions (bit rate 100 to 200000, grace 0 to 3600) and
// have to change together with it.
void PrintHelp()
{
    std::printf(
        "Usage: camserve [NAME...] [--listen [HOST:]PORT] [--bitrate KBIT] [--grace SECONDS]\n"
        "                [--users FILE] [--tls-cert FILE --tls-key FILE] [--insecure-no-auth]\n"
        "       camserve --add-user USER --users FILE\n"
        "Serves the shared frame blocks of this user as RTSP streams: every block (a shared-memory\n"
        "object named ..._SCAN_NNN with its companion NAME.info) whose writer runs, or the blocks\n"
        "NAME given, each as\n"
        "  rtsp://HOST:PORT/NAME       H.264 (low latency, a key frame every second; an odd last\n"
        "                              column or line is left out)\n"
        "  rtsp://HOST:PORT/NAME/raw   RTP raw video (RFC 4175): every pixel as it is, as BGR, RGB\n"
        "                              or BGRA\n"
        "over RTP on UDP or interleaved in the RTSP connection (TCP). Each stream is encoded once for\n"
        "all its clients. A path appears when its block's writer starts and goes when it ends.\n"
        "\n"
        "Who sees what: the blocks are this user's alone, and so are the streams.\n"
        "  By default camserve listens on 127.0.0.1 and answers only connections from processes of\n"
        "  the user it runs as, on this machine; every request of a connection from another user's\n"
        "  process (or one whose user cannot be found) gets 403 and nothing else.\n"
        "  With --users FILE every client must log in as a user of that file (RTSP Basic\n"
        "  authentication), and those credentials suffice: whoever has them sees the streams, from\n"
        "  any user or machine that reaches the listener. Failed logins are logged on standard error\n"
        "  and slowed down per client address.\n"
        "  Listening on any other address than a loopback one needs --users with --tls-cert and\n"
        "  --tls-key (RTSPS: Basic sends the password as it is), or --insecure-no-auth, which serves\n"
        "  everyone who reaches the listener (on loopback: every user of this machine) without a\n"
        "  password, for a closed lab network.\n"
        "\n"
        "  --listen ADDR        where to listen: HOST:PORT, or PORT on 127.0.0.1 (default\n"
        "                       127.0.0.1:8554); port 0 takes a free port\n"
        "  --users FILE         the password file: lines USER:pbkdf2-sha256:ITERATIONS:SALT:HASH (the\n"
        "                       same as camview's), of this user and readable by this user alone\n"
        "                       (chmod 600), else refused\n"
        "  --add-user USER      adds USER to the password file of --users (made if missing) or gives\n"
        "                       it a new password, read from the terminal (asked twice, not shown) or\n"
        "                       from the first line of standard input; never from the command line\n"
        "  --tls-cert FILE      with --tls-key: RTSPS only (rtsps://), with this certificate (PEM)\n"
        "  --tls-key FILE       and its private key (PEM)\n"
        "  --insecure-no-auth   serves everyone who reaches the listener, without a password\n"
        "  --bitrate KBIT       the H.264 streams' bit rate, 100 to 200000 kbit/s (default 4096)\n"
        "  --grace SECONDS      how long the clients of a block whose writer went wait for it to\n"
        "                       come back before their streams end, 0 to 3600 (default 5)\n"
        "  --help               this text\n"
        "\n"
        "Ctrl-C (SIGINT), SIGTERM or SIGHUP ends it.\n");
}

// ReadOptions hands plain words to the first callback and options to the second. Rules that
// involve two options are checked only after it returns, so the order on the command line does not
// matter.
bool ParseOptions(int argc, char** argv, COptions& options, std::string& error)
{
    const auto name = [&options](const std::string& word, std::string& refused) {
        if (!camctl_tools::IsBlockName(word)) {
            refused = camctl_tools::NotABlockName(word);
            return false;
        }
        options.m_Settings.m_Names.push_back(word);
        return true;
    };
    // Each branch with a value sets expected before it looks at that value, so a false return
    // leaves the wording of what was wanted behind.
    const auto take = [&options](const CToolOption& option, std::string& expected) {
        const std::string& value = option.m_strValue;
        CServeSettings& settings = options.m_Settings;
        if (option.m_strName == "--insecure-no-auth") {
            options.m_bInsecureNoAuth = true;
        } else if (option.m_strName == "--listen") {
            expected = "HOST:PORT or PORT, the port 0 to 65535";
            return camctl_tools::ParseListen(value, settings.m_strHost, settings.m_nPort);
        } else if (option.m_strName == "--bitrate") {
            expected = "100 to 200000";
            return ParseInt(value.c_str(), 100, 200000, settings.m_nBitrate);
        } else if (option.m_strName == "--grace") {
            expected = "0 to 3600 seconds";
            double seconds = 0;
            if (!ParseDouble(value.c_str(), 0, 3600, seconds)) {
                return false;
            }
            // The cast cuts off the fraction, so adding 0.5 rounds to the nearest millisecond:
            // 1.2346 s gives 1234.6 + 0.5 = 1235.1, stored as 1235. The upper limit of 3600 s
            // gives 3600000, well within an int.
            settings.m_nGraceMs = static_cast<int>(seconds * 1000 + 0.5);
        } else if (option.m_strName == "--add-user") {
            expected = "a user name: 1 to 64 letters, digits, '.', '_' or '-'";
            options.m_strAddUser = value;
            return camctl_tools::IsToolUserName(value);
        } else {
            expected = "a file";
            // An empty string stands for "not given" in the checks below and in Run. Without this
            // refusal, --users with an empty value would pass for no --users at all, even beside
            // --insecure-no-auth.
            if (value.empty()) {
                return false;
            }
            if (option.m_strName == "--users") {
                options.m_strUsersFile = value;
            } else if (option.m_strName == "--tls-cert") {
                settings.m_strTlsCert = value;
            } else {
                // Reached by elimination: --tls-key is the one name left. A new option with a
                // value needs its own branch above, or its value would land here as the key file.
                settings.m_strTlsKey = value;
            }
        }
        return true;
    };
    // The first list holds the options without a value, the second those that take one. A name
    // added to either also needs its branch in take.
    if (!ReadOptions(argc, argv, {"--insecure-no-auth"},
                     {"--listen", "--users", "--add-user", "--tls-cert", "--tls-key", "--bitrate", "--grace"}, name,
                     take, error)) {
        return false;
    }
    const CServeSettings& settings = options.m_Settings;
    // The two differ exactly when one file is given without the other; both or neither pass. Run
    // relies on this when it looks at the certificate alone to decide whether TLS is on.
    if (settings.m_strTlsCert.empty() != settings.m_strTlsKey.empty()) {
        error = "--tls-cert and --tls-key go together";
        return false;
    }
    if (!options.m_strAddUser.empty() && options.m_strUsersFile.empty()) {
        error = "--add-user needs --users FILE, the file to add the user to";
        return false;
    }
    // Keeps passwords and open access exclusive, which Run counts on when it picks its warning and
    // the audience it prints.
    if (options.m_bInsecureNoAuth && !options.m_strUsersFile.empty()) {
        error = "--insecure-no-auth and --users contradict each other";
        return false;
    }
    return true;
}

// Whether host is this machine's loopback: "localhost", or an address of 127.0.0.0/8 or ::1.
bool IsLoopback(const std::string& host)
{
    // Compared by name because the GLib call below parses numeric addresses only and looks nothing
    // up. Any other host name therefore counts as not loopback and falls under the stricter rules
    // in Run.
    if (host == "localhost") {
        return true;
    }
    std::string address = host;
    // An IPv6 host may come in brackets, which the parser does not take: "[::1]" has 5 characters,
    // and substr(1, 3) leaves "::1". The size test keeps front() and back() off an empty string.
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    // Null when the text is no numeric address, which gives false. Otherwise the caller owns the
    // returned object, hence the unref below.
    GInetAddress* parsed = g_inet_address_new_from_string(address.c_str());
    const bool loopback = parsed != nullptr && g_inet_address_get_is_loopback(parsed);
    if (parsed != nullptr) {
        g_object_unref(parsed);
    }
    return loopback;
}

int AddUser(const COptions& options)
{
    std::string password;
    std::string error;
    // The || stops at the first failure: when no password could be read, the file is not touched.
    // Whichever step fails, its reason is in error.
    if (!camctl_tools::ReadNewPassword(options.m_strAddUser, password, error) ||
        !camctl_tools::AddToolUser(options.m_strUsersFile, options.m_strAddUser, password, error)) {
        std::fprintf(stderr, "camserve: %s\n", error.c_str());
        return kExitFailure;
    }
    std::printf("camserve: user %s has its password in %s\n", options.m_strAddUser.c_str(),
                options.m_strUsersFile.c_str());
    return 0;
}

int Run(COptions& options)
{
    // Leaves before the address rules and the GStreamer check, so --listen, --bitrate or block
    // names given along with --add-user have no effect.
    if (!options.m_strAddUser.empty()) {
        return AddUser(options);
    }
    CServeSettings& settings = options.m_Settings;
    settings.m_strUsersFile = options.m_strUsersFile;
    settings.m_bEveryone = options.m_bInsecureNoAuth;
    const bool passwords = !settings.m_strUsersFile.empty();
    const bool tls = !settings.m_strTlsCert.empty();
    const bool loopback = IsLoopback(settings.m_strHost);
    // For messages only, and built from the port asked for: with port 0 it ends in ":0". The line
    // printed after the start takes its address from the server instead.
    const std::string where = settings.m_strHost + ":" + std::to_string(settings.m_nPort);
    if (!loopback && !passwords && !settings.m_bEveryone) {
        std::fprintf(stderr,
                     "camserve: %s is reached from other machines: it needs --users FILE with --tls-cert and "
                     "--tls-key (clients then log in; camserve --add-user makes the file), or --insecure-no-auth "
                     "on a closed lab network\n",
                     where.c_str());
        return kExitUsage;
    }
    // On loopback, passwords without TLS are accepted, as the traffic stays on this machine. Open
    // access does not come through here either, since it sends no password.
    if (!loopback && passwords && !tls) {
        std::fprintf(stderr,
                     "camserve: %s with passwords needs TLS (--tls-cert and --tls-key): Basic authentication would "
                     "send them in the clear\n",
                     where.c_str());
        return kExitUsage;
    }
    if (settings.m_bEveryone) {
        std::fprintf(
            stderr,
            "camserve: warning: --insecure-no-auth: %s that reaches %s sees every stream, without a password%s\n",
            loopback ? "every user of this machine" : "every machine", where.c_str(), tls ? "" : " and unencrypted");
    }
    std::string error;
    // Looked up only to see that the plugin is there, so that a missing one ends the program at
    // once with a hint. The find returns a reference that has to be given back.
    GstElementFactory* element = gst_element_factory_find("camctlsrc");
    if (element != nullptr) {
        gst_object_unref(element);
    } else {
        std::fprintf(stderr,
                     "camserve: GStreamer has no camctlsrc element: set GST_PLUGIN_PATH to the folder of "
                     "libgstcamctl.so (lib/gstreamer-1.0 of the build or the installed prefix)\n");
        return kExitFailure;
    }

    CServeServer server(settings);
    if (!server.Start(error)) {
        std::fprintf(stderr, "camserve: %s\n", error.c_str());
        return kExitFailure;
    }
    // An empty list of names means every block, not none. Otherwise the count is shown: one name
    // gives "1 block", three give "3 blocks".
    const std::string what = settings.m_Names.empty() ? std::string("every block of this user")
                                                      : std::to_string(settings.m_Names.size()) + " block" +
                                                            (settings.m_Names.size() == 1 ? "" : "s");
    const char* who = passwords              ? "to the users of the password file"
                      : settings.m_bEveryone ? "to everyone"
                                             : "to this user alone";
    std::printf("camserve: serving %s at %s/NAME (H.264) and %s/NAME/raw, %s\n", what.c_str(), server.GetUrl().c_str(),
                server.GetUrl().c_str(), who);
    // Into a pipe or file stdout is fully buffered, and without the flush the address would stay
    // unseen while the server runs.
    std::fflush(stdout);
    // A null result ends the program without the "stopped" line; the exit status is 0 either way.
    const char* signal = server.Run();
    if (signal != nullptr) {
        std::printf("camserve: %s, stopped\n", signal);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Has to come before Run looks up the element. With null arguments GStreamer sees nothing of
    // the command line, so ParseOptions gets it whole and GStreamer's own --gst options are not
    // picked up.
    gst_init(nullptr, nullptr);
    return camctl_tools::RunTool<COptions>("camserve", argc, argv, ParseOptions, PrintHelp, Run);
}
