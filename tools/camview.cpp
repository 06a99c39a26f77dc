// camview: a live view of the shared frame blocks of this user in a browser, served on this machine.
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ToolOptions.h"
#include "ViewMemory.h"
#include "ViewNames.h"
#include "ViewServer.h"
#include "ViewSignals.h"

namespace {

using camctl_tools::CToolOption;
using camctl_tools::ParseInt;
using camctl_tools::ReadOptions;

const int kExitFailure = 1;

struct COptions {
    CViewSettings m_Settings;
    bool m_bHelp = false;
};

void PrintHelp()
{
    std::printf(
        "Usage: camview [NAME...] [--listen [HOST:]PORT] [--max-feeds N] [--frame-memory MB]\n"
        "Serves a page that shows the shared frame blocks of this user live in a browser: every block\n"
        "(a shared-memory object named ..._SCAN_NNN with its companion NAME.info), or the blocks NAME\n"
        "given. Open the URL it prints. It only reads the blocks.\n"
        "\n"
        "Who sees what: the blocks are this user's alone, and so is what camview serves. It answers\n"
        "only connections from processes of the user it runs as, on this machine; a connection from\n"
        "another user's process (or one whose user cannot be found) gets 403 and nothing else.\n"
        "\n"
        "  --listen ADDR    where to listen: HOST:PORT, or PORT on 127.0.0.1 (default 127.0.0.1:8080);\n"
        "                   port 0 takes a free port\n"
        "  --max-feeds N    live feeds served at once, 1 to 256 (default 16); more wait and retry\n"
        "  --frame-memory MB  memory for the frame copies of requests in flight, 1 to 65536 MiB\n"
        "                   (default 256); a request beyond it gets 503 and retries\n"
        "  --help           this text\n"
        "\n"
        "What it serves (GET only):\n"
        "  /                  the page: every block's newest frame live, geometry, format, frame\n"
        "                     rate, sequence, drops and whether its writer is alive\n"
        "  /api/blocks        the same as JSON\n"
        "  /still/NAME.png    the newest whole frame of block NAME as PNG\n"
        "  /frame/NAME        the live feed: ?after=SEQ&acquisition=A&wait=MS&step=N gives the next\n"
        "                     frame's bytes as they lie in the slot, with X-Width, X-Height, X-Format,\n"
        "                     X-Sequence and X-Receive-Time headers (204 when none came in time)\n"
        "\n"
        "Ctrl-C (SIGINT), SIGTERM or SIGHUP ends it.\n");
}

// Reads "HOST:PORT", "[HOST]:PORT", ":PORT" or "PORT" into the settings.
bool ParseListen(const std::string& text, CViewSettings& settings)
{
    std::string host = settings.m_strHost;
    std::string port = text;
    const std::string::size_type colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.empty()) {
            host = settings.m_strHost;
        } else if (host.find(':') != std::string::npos && (host.front() != '[' || host.back() != ']')) {
            return false;  // an IPv6 address goes in brackets
        }
    }
    int number = 0;
    if (!ParseInt(port.c_str(), 0, 65535, number)) {
        return false;
    }
    settings.m_strHost = host;
    settings.m_nPort = number;
    return true;
}

bool ParseOptions(int argc, char** argv, COptions& options, std::string& error)
{
    const auto name = [&options](const std::string& word, std::string& refused) {
        if (!camview::IsBlockName(word)) {
            refused = "\"" + word +
                      "\" is not a block name: letters, digits, '_', '.' and '-', ending in _SCAN_ and "
                      "three or more digits (for example Sapera_00_SCAN_000)";
            return false;
        }
        options.m_Settings.m_Names.push_back(word);
        return true;
    };
    const auto take = [&options](const CToolOption& option, std::string& expected) {
        if (option.m_strName == "--help" || option.m_strName == "-h") {
            options.m_bHelp = true;
            return true;
        }
        if (option.m_strName == "--listen") {
            expected = "HOST:PORT or PORT, the port 0 to 65535";
            return ParseListen(option.m_strValue, options.m_Settings);
        }
        if (option.m_strName == "--frame-memory") {
            expected = "1 to 65536 (MiB)";
            return ParseInt(option.m_strValue.c_str(), 1, 65536, options.m_Settings.m_nFrameMemoryMb);
        }
        expected = "1 to 256";  // --max-feeds
        return ParseInt(option.m_strValue.c_str(), 1, 256, options.m_Settings.m_nMaxFeeds);
    };
    return ReadOptions(argc, argv, {"--help", "-h"}, {"--listen", "--max-feeds", "--frame-memory"}, name, take, error);
}

// Serves until a stop signal or a failure of the server.
int Run(COptions& options)
{
    const CViewSettings& settings = options.m_Settings;
    for (const std::string& name : settings.m_Names) {
        if (!camview::IsUserBlock(name)) {
            std::printf("camview: no block %s yet; it is shown once a writer makes it\n", name.c_str());
        }
    }

    CViewServer server(settings);
    std::string error;
    if (server.Bind(error) < 0) {
        std::fprintf(stderr, "camview: %s\n", error.c_str());
        return kExitFailure;
    }
    const std::string what = settings.m_Names.empty() ? std::string("every block of this user")
                                                      : std::to_string(settings.m_Names.size()) + " block" +
                                                            (settings.m_Names.size() == 1 ? "" : "s");
    std::printf("camview: serving %s at %s\n", what.c_str(), server.GetUrl().c_str());
    std::fflush(stdout);

    std::promise<bool> servedPromise;
    std::future<bool> served = servedPromise.get_future();
    std::thread serving([&server, &servedPromise] { servedPromise.set_value(server.Serve()); });
    const auto running = [&served] { return served.wait_for(std::chrono::seconds(0)) != std::future_status::ready; };
    const int signal = camview::WaitForStopSignal(running);
    // A stop that comes before the server has started listening is missed by it: ask again.
    while (running()) {
        server.Stop();
        served.wait_for(std::chrono::milliseconds(50));
    }
    serving.join();
    const bool ok = served.get();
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
    return camctl_tools::RunTool<COptions>("camview", argc, argv, ParseOptions, PrintHelp, Run);
}
