// camview: a live view of the shared frame blocks of this user in a browser, served on this machine.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ToolBlocks.h"
#include "ToolOptions.h"
#include "ToolUsers.h"
#include "ViewMemory.h"
#include "ViewServer.h"
#include "ViewSignals.h"

namespace {

using camctl_tools::CToolOption;
using camctl_tools::ParseInt;
using camctl_tools::ReadOptions;

const int kExitFailure = 1;

// What the command line asked for: ParseOptions fills it and Run acts on it. An empty m_strAddUser
// means serving.
struct COptions {
    CViewSettings m_Settings;
    std::string m_strAddUser;  // --add-user: adds this user to the password file, serves nothing
    bool m_bServing = false;   // an option of the server was given (which --add-user does not take)
    // Needed because the matching value alone cannot tell whether the option was given. The
    // tolerance needs no such flag: 0 stands for "not given", as the smallest value accepted is
    // above it.
    bool m_bRigMatch = false;  // --rig-match was given
};

void PrintHelp()
{
    // The text is printf's format string, so a percent sign added to it must be doubled. The
    // ranges it names are repeated in ParseOptions and have to change along with them.
    std::printf(
        "Usage: camview [NAME...] [--listen [HOST:]PORT] [--max-feeds N] [--frame-memory MB]\n"
        "               [--rig NAME,NAME,... [--rig-match time|frame-id] [--rig-tolerance MS]]\n"
        "               [--users FILE [--tls-cert FILE --tls-key FILE] | --insecure-no-auth]\n"
        "       camview --add-user USER --users FILE\n"
        "Serves a page that shows the shared frame blocks of this user live in a browser: every block\n"
        "(a shared-memory object named ..._SCAN_NNN with its companion NAME.info), or the blocks NAME\n"
        "given. Open the URL it prints. It only reads the blocks.\n"
        "\n"
        "Who sees what: the blocks are this user's alone, and so is what camview serves.\n"
        "  By default it listens on 127.0.0.1 and answers only connections from processes of the user\n"
        "  it runs as, on this machine; a connection from another user's process (or one whose user\n"
        "  cannot be found) gets 403 and nothing else.\n"
        "  With --users FILE every request must give a user and password of that file (HTTP Basic\n"
        "  authentication), and those credentials suffice: whoever has them sees the blocks, from any\n"
        "  user or machine that reaches the listener. Failed logins are logged on standard error and\n"
        "  slowed down per client address.\n"
        "  Listening on any other address than a loopback one needs --users with --tls-cert and\n"
        "  --tls-key (HTTPS: Basic sends the password as it is), or --insecure-no-auth, which serves\n"
        "  everyone who reaches the listener (on loopback: every user of this machine) without a\n"
        "  password, for a closed lab network.\n"
        "\n"
        "  --listen ADDR    where to listen: HOST:PORT, or PORT on 127.0.0.1 (default 127.0.0.1:8080);\n"
        "                   port 0 takes a free port\n"
        "  --max-feeds N    live feeds served at once, 1 to 256 (default 16); more wait and retry\n"
        "  --frame-memory MB  memory for the frame copies of requests in flight, 1 to 65536 MiB\n"
        "                   (default 256); a request beyond it gets 503 and retries\n"
        "  --users FILE     the password file: lines USER:pbkdf2-sha256:ITERATIONS:SALT:HASH, of this\n"
        "                   user and readable by this user alone (chmod 600), else refused\n"
        "  --add-user USER  adds USER to the password file of --users (made if missing) or gives it\n"
        "                   a new password, read from the terminal (asked twice, not shown) or from\n"
        "                   the first line of standard input; never from the command line\n"
        "  --tls-cert FILE  with --tls-key FILE: serve HTTPS with this certificate (PEM, its chain\n"
        "                   after it) and its private key (PEM)\n"
        "  --insecure-no-auth  serve everyone who reaches the listener, without a password\n"
        "  --rig NAMES      shows the blocks NAME,NAME,... (2 to 64, comma-separated) as one rig, side\n"
        "                   by side, with the spread of their newest set's receive times; may be\n"
        "                   given again for another rig. Blocks whose newest frames carry software\n"
        "                   triggers of one writer (camrig --soft-trigger) are a rig without it\n"
        "  --rig-match HOW  how a named rig's frames are matched where they carry no trigger of one\n"
        "                   writer (a hardware-triggered rig): time (default), their receive times\n"
        "                   within the tolerance, or frame-id, the cameras' frame ids\n"
        "  --rig-tolerance MS  the most a set's receive times may lie apart, 0.001 to 10000 ms\n"
        "                   (default: half the shortest time between two frames of a block)\n"
        "  --help           this text\n"
        "\n"
        "What it serves (GET only):\n"
        "  /                  the page: every block's newest frame live, geometry, format, frame\n"
        "                     rate, sequence, drops and whether its writer is alive; a rig's\n"
        "                     blocks in one row\n"
        "  /api/blocks        the same as JSON; \"rigs\" gives each rig's blocks, matching, the key\n"
        "                     and receive-time spread (ms) of its newest complete set, and the\n"
        "                     complete and incomplete sets its blocks' slots hold\n"
        "  /still/NAME.png    the newest whole frame of block NAME as PNG\n"
        "  /frame/NAME        the live feed: ?after=SEQ&acquisition=A&wait=MS&step=N gives the next\n"
        "                     frame's bytes as they lie in the slot, with X-Width, X-Height, X-Format,\n"
        "                     X-Sequence and X-Receive-Time headers (204 when none came in time)\n"
        "A request's head must come whole within 5 s of its first byte, the next request of a kept\n"
        "connection within 2 s; slower clients are dropped. Range headers are ignored.\n"
        "\n"
        "Ctrl-C (SIGINT), SIGTERM or SIGHUP ends it.\n");
}

// Reads "NAME,NAME,..." as a rig of settings: 2 to 64 block names, none in another rig.
bool ParseRig(const std::string& text, CViewSettings& settings)
{
    // Built up locally and added to settings only at the end, so a refused list leaves settings
    // unchanged.
    camview::CViewRig rig;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type comma = text.find(',', start);
        // "a,b" gives "a" from index 0, then "b" from index 2, where no comma follows and the loop
        // ends. A trailing comma, as in "a,", leaves start at the end of the text and yields an
        // empty name, which goes through the same name check.
        const std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!camctl_tools::IsBlockName(name) ||
            std::find(rig.m_Names.begin(), rig.m_Names.end(), name) != rig.m_Names.end()) {
            return false;
        }
        for (const camview::CViewRig& other : settings.m_Rigs.m_Rigs) {
            if (std::find(other.m_Names.begin(), other.m_Names.end(), name) != other.m_Names.end()) {
                return false;
            }
        }
        rig.m_Names.push_back(name);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    // The lower limit refuses a single name without a comma, which the loop accepts. The upper
    // limit is counted once the whole list is read.
    if (rig.m_Names.size() < 2 || rig.m_Names.size() > static_cast<std::size_t>(camview::kMostRigBlocks)) {
        return false;
    }
    settings.m_Rigs.m_Rigs.push_back(rig);
    return true;
}

// Works in two stages: ReadOptions hands each word to one of the two lambdas, which check it alone
// and store it; the rules between options follow once all are read, so the order on the command
// line does not matter.
bool ParseOptions(int argc, char** argv, COptions& options, std::string& error)
{
    // Takes the words that are block names rather than options. When none is given m_Names stays
    // empty, which stands for every block of the user.
    const auto name = [&options](const std::string& word, std::string& refused) {
        if (!camctl_tools::IsBlockName(word)) {
            refused = camctl_tools::NotABlockName(word);
            return false;
        }
        options.m_Settings.m_Names.push_back(word);
        return true;
    };
    // Each branch with a value to check fills expected before testing it, so that a false return
    // comes with the wording of what would have been accepted.
    const auto take = [&options](const CToolOption& option, std::string& expected) {
        CViewSettings& settings = options.m_Settings;
        const std::string& what = option.m_strName;
        if (what == "--users") {
            expected = "a file";
            settings.m_strUsersFile = option.m_strValue;
            return !option.m_strValue.empty();
        }
        if (what == "--add-user") {
            expected = "a user name: 1 to 64 letters, digits, '.', '_' or '-'";
            options.m_strAddUser = option.m_strValue;
            return camctl_tools::IsToolUserName(option.m_strValue);
        }
        // Only --users and --add-user return before this line, so every option handled below
        // counts as one of the server. A new option that --add-user may accompany has to be
        // handled above it.
        options.m_bServing = true;
        if (what == "--insecure-no-auth") {
            settings.m_bInsecureNoAuth = true;
            return true;
        }
        if (what == "--tls-cert" || what == "--tls-key") {
            expected = "a file";
            (what == "--tls-cert" ? settings.m_strTlsCertificate : settings.m_strTlsKey) = option.m_strValue;
            // An empty value is refused because an empty string in the settings means that the
            // option was not given; the pair check further down relies on this.
            return !option.m_strValue.empty();
        }
        if (what == "--listen") {
            expected = "HOST:PORT or PORT, the port 0 to 65535";
            return camctl_tools::ParseListen(option.m_strValue, settings.m_strHost, settings.m_nPort);
        }
        if (what == "--frame-memory") {
            expected = "1 to 65536 (MiB)";
            return ParseInt(option.m_strValue.c_str(), 1, 65536, settings.m_nFrameMemoryMb);
        }
        if (what == "--rig") {
            expected = "2 to 64 block names, comma-separated, each in one rig only";
            return ParseRig(option.m_strValue, settings);
        }
        if (what == "--rig-match") {
            expected = "time or frame-id";
            options.m_bRigMatch = true;
            // Any other word stores kTime for the moment, but the return below then refuses it.
            settings.m_Rigs.m_eMatching =
                option.m_strValue == "frame-id" ? camview::ERigMatching::kFrameId : camview::ERigMatching::kTime;
            return option.m_strValue == "time" || option.m_strValue == "frame-id";
        }
        if (what == "--rig-tolerance") {
            expected = "0.001 to 10000 (ms)";
            double ms = 0.0;
            if (!camctl_tools::ParseDouble(option.m_strValue.c_str(), 0.001, 10000.0, ms)) {
                return false;
            }
            // Milliseconds to nanoseconds, rounded to the nearest: 12.5 ms becomes 12500000. The
            // smallest value, 0.001 ms, becomes 1000 and so stays apart from the 0 for "not
            // given"; the largest, 10000 ms, is 10^10 and would not fit in 32 bits.
            settings.m_Rigs.m_nToleranceNs = static_cast<std::uint64_t>(ms * 1e6 + 0.5);
            return true;
        }
        // What is left can only be --max-feeds as long as every other option in the list given to
        // ReadOptions has a branch above. One added to the list alone would be parsed as a number
        // of feeds.
        expected = "1 to 256";  // --max-feeds
        return ParseInt(option.m_strValue.c_str(), 1, 256, settings.m_nMaxFeeds);
    };
    // The first list holds the option that stands alone, the second those that carry a value.
    if (!ReadOptions(argc, argv, {"--insecure-no-auth"},
                     {"--listen", "--max-feeds", "--frame-memory", "--users", "--add-user", "--tls-cert", "--tls-key",
                      "--rig", "--rig-match", "--rig-tolerance"},
                     name, take, error)) {
        return false;
    }
    const CViewSettings& settings = options.m_Settings;
    // "--add-user bob --users FILE" passes; adding --listen 8080 or a block name is refused, and
    // so is leaving out --users, since there would be no file to write to.
    if (!options.m_strAddUser.empty() &&
        (settings.m_strUsersFile.empty() || options.m_bServing || !settings.m_Names.empty())) {
        error = "--add-user USER takes --users FILE and nothing else";
        return false;
    }
    // True when exactly one of the two is given: both empty means no TLS, both set means HTTPS.
    if (settings.m_strTlsCertificate.empty() != settings.m_strTlsKey.empty()) {
        error = "--tls-cert and --tls-key go together";
        return false;
    }
    if (settings.m_bInsecureNoAuth && !settings.m_strUsersFile.empty()) {
        error = "--insecure-no-auth and --users exclude each other";
        return false;
    }
    // Both options only refine named rigs, so without one they would have no effect; this is
    // reported instead of being ignored.
    if (settings.m_Rigs.m_Rigs.empty() && (settings.m_Rigs.m_nToleranceNs != 0 || options.m_bRigMatch)) {
        error = "--rig-match and --rig-tolerance go with --rig";
        return false;
    }
    // Blocks named: a rig's blocks are served too.
    CViewSettings& served = options.m_Settings;
    // An empty list already means every block. Adding the rigs' blocks to it would narrow the view
    // to those alone.
    if (!served.m_Names.empty()) {
        for (const camview::CViewRig& rig : served.m_Rigs.m_Rigs) {
            for (const std::string& block : rig.m_Names) {
                // With the blocks a and b named and a rig b,c the list becomes a, b, c: b is not
                // entered twice.
                if (std::find(served.m_Names.begin(), served.m_Names.end(), block) == served.m_Names.end()) {
                    served.m_Names.push_back(block);
                }
            }
        }
    }
    return true;
}

// Adds a user to the password file, with a password read from the terminal or standard input.
int AddUser(const COptions& options)
{
    std::string password;
    std::string error;
    const std::string& file = options.m_Settings.m_strUsersFile;
    // The password is read first, so the file is not touched when that fails. Whichever step fails
    // leaves its reason in error.
    if (!camctl_tools::ReadNewPassword(options.m_strAddUser, password, error) ||
        !camctl_tools::AddToolUser(file, options.m_strAddUser, password, error)) {
        std::fprintf(stderr, "camview: %s\n", error.c_str());
        return kExitFailure;
    }
    std::printf("camview: user %s has its password in %s\n", options.m_strAddUser.c_str(), file.c_str());
    return 0;
}

// Serves until a stop signal or a failure of the server.
int Run(COptions& options)
{
    // Adding a user ends here, before a server is made or a port bound.
    if (!options.m_strAddUser.empty()) {
        return AddUser(options);
    }
    const CViewSettings& settings = options.m_Settings;
    for (const std::string& name : settings.m_Names) {
        // A named block that does not exist yet is only reported; serving goes on.
        if (!camctl_tools::IsUserBlock(name)) {
            std::printf("camview: no block %s yet; it is shown once a writer makes it\n", name.c_str());
        }
    }

    CViewServer server(settings);
    std::string error;
    // Binding happens on this thread, before the URL is printed and the serving thread starts, so
    // a port that cannot be had ends the program with its reason and no URL is announced for it.
    if (server.Bind(error) < 0) {
        std::fprintf(stderr, "camview: %s\n", error.c_str());
        return kExitFailure;
    }
    // Gives "every block of this user", "1 block" or "3 blocks". The count includes the blocks
    // that ParseOptions added from the rigs.
    const std::string what = settings.m_Names.empty() ? std::string("every block of this user")
                                                      : std::to_string(settings.m_Names.size()) + " block" +
                                                            (settings.m_Names.size() == 1 ? "" : "s");
    if (settings.m_bInsecureNoAuth) {
        std::fprintf(stderr,
                     "camview: warning: --insecure-no-auth: everyone who reaches %s sees the blocks, without a "
                     "password\n",
                     server.GetUrl().c_str());
    }
    std::printf("camview: serving %s at %s\n", what.c_str(), server.GetUrl().c_str());
    // Standard output is buffered in full when it goes to a pipe or file; without the flush
    // whoever reads it might not see the URL while the server runs.
    std::fflush(stdout);

    // Carries Serve's result out of the thread and also tells when Serve has returned, which a
    // thread object alone cannot be asked without blocking in join.
    std::promise<bool> servedPromise;
    std::future<bool> served = servedPromise.get_future();
    // The thread uses server and servedPromise by reference, both locals of this function, so it
    // has to be joined before they go out of scope.
    std::thread serving([&server, &servedPromise] { servedPromise.set_value(server.Serve()); });
    // A wait of zero only asks for the state: true until Serve's result is there. It must not be
    // called after served.get(), which leaves the future without a state.
    const auto running = [&served] { return served.wait_for(std::chrono::seconds(0)) != std::future_status::ready; };
    // Gets running so that the wait can also end when the server stops by itself; a result of 0 is
    // taken below as "no signal".
    const int signal = camview::WaitForStopSignal(running);
    // A stop that comes before the server has started listening is missed by it: ask again.
    while (running()) {
        server.Stop();
        // Paces the repeated Stop calls, but returns at once when Serve ends, so a stop is not
        // held up by the full 50 ms. If Serve had already ended, the loop is not entered at all.
        served.wait_for(std::chrono::milliseconds(50));
    }
    serving.join();
    const bool ok = served.get();
    // A signal is reported in preference to a failure, but the exit status follows Serve's result
    // alone in both cases.
    if (signal != 0) {
        std::printf("camview: %s, stopped\n", camview::StopSignalName(signal));
    } else if (!ok) {
        std::fprintf(stderr, "camview: serving failed\n");
    }
    return ok ? 0 : kExitFailure;
}

}  // namespace

int main(int argc, char** argv)
{
    camview::ReturnLargeAllocations();
    // Before any thread starts: the signals are then taken by the wait in Run alone.
    if (!camview::BlockStopSignals()) {
        std::fprintf(stderr, "camview: cannot take the stop signals\n");
        return kExitFailure;
    }
    // ParseOptions, PrintHelp and Run meet only here: COptions is the type that carries the parsed
    // command line from the first to the last.
    return camctl_tools::RunTool<COptions>("camview", argc, argv, ParseOptions, PrintHelp, Run);
}
