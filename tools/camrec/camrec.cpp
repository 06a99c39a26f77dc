// camrec: records every frame of one or more shared frame blocks, losslessly, into one BigTIFF file each.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "BlockRecorder.h"
#include "ToolConsole.h"
#include "ToolOptions.h"
#include "ToolSignals.h"

namespace {

using Clock = std::chrono::steady_clock;
using camctl_tools::CToolOption;
using camctl_tools::ParseDouble;
using camctl_tools::ParseInt;
using camctl_tools::ReadOptions;

// Records several shared frame blocks at once, with one CBlockRecorder for each block named on the
// command line. ParseOptions fills COptions; Run then opens all recorders, starts them, and loops
// to watch for a stop request, the deadline or a recorder that has ended, while it prints the
// status. After the loop it joins each recorder, prints a summary and turns the outcomes into the
// exit status. The frames themselves are handled by the recorders; the loop here only reads their
// status and tells them to stop.
const int kExitFailure = 1;
// Kept apart from the general failure so that a script can tell a full disk from other errors; Run
// lets it win over kExitFailure.
const int kExitDiskFull = 4;

// Zero in m_nFrames, m_dSeconds or m_dKeepLast means that the option was not given. The parser
// accepts no zero for them, so the two cases cannot be confused.
struct COptions {
    std::vector<std::string> m_Blocks;
    std::vector<std::string> m_Folders;
    std::string m_strOutput;
    long long m_nFrames = 0;
    double m_dSeconds = 0.0;
    double m_dKeepLast = 0.0;
    bool m_bForce = false;
    bool m_bBuffered = false;
    bool m_bQuiet = false;
};

void PrintHelp()
{
    // The text is itself the printf format and no arguments follow, so a percent sign added to it
    // would have to be doubled.
    std::printf(
        "Usage: camrec BLOCK [BLOCK ...] [--output FILE | --folder DIR ...] [--frames N] [--seconds S]\n"
        "              [--keep-last S] [--force] [--buffered] [--quiet]\n"
        "Records every frame that the shared frame blocks BLOCK (for example Sapera_00_SCAN_000) store\n"
        "from now on, losslessly and in order, into one BigTIFF file per block: one uncompressed page per\n"
        "frame, with the frame's record (sequence, acquisition, receive time, camera timestamp, frame id\n"
        "and trigger) as JSON in the page's description. camrec only reads the blocks: it never slows\n"
        "their writer.\n"
        "\n"
        "  --output FILE    the file of the one block (default: BLOCK.tif in the first folder)\n"
        "  --folder DIR     a folder for the files (default: the current one); given several times,\n"
        "                   the blocks' files are spread over them in turn (one drive per camera)\n"
        "  --frames N       stop after N frames of each block\n"
        "  --seconds S      stop after S seconds\n"
        "  --keep-last S    a loop recording: only the newest S seconds of frames are kept, and the\n"
        "                   file holds just those when camrec stops (stop right after the event)\n"
        "  --force          replace files that exist (otherwise camrec refuses them)\n"
        "  --buffered       write through the page cache instead of direct I/O\n"
        "  --quiet          no status line; the summary and errors still show\n"
        "  --help           this text\n"
        "\n"
        "Frames the block's ring overwrote before camrec copied them (it fell behind) are counted as\n"
        "missed, apart from the frames the camera dropped (the companion's count); both show in the\n"
        "status line and go into the file. A writer that restarts with the same geometry goes on\n"
        "into the same file (its frames carry the new acquisition); one with another geometry ends\n"
        "the file, and the next one is FILE-2.tif, FILE-3.tif ... Ctrl-C, SIGTERM and SIGHUP stop\n"
        "the recording and finish the files.\n"
        "\n"
        "Exit status: 0 when every file was finished, 1 when something failed, 2 for a bad command\n"
        "line, 4 when a disk was full (the file keeps the frames written before).\n");
}

// Gathers the words and options through two callbacks, then checks what can only be judged once
// all of them are known: that there is a block, that none is repeated, and that --output fits the
// rest. False leaves the reason in error.
bool ParseOptions(int argc, char** argv, COptions& options, std::string& error)
{
    const auto word = [&options](const std::string& name, std::string&) {
        options.m_Blocks.push_back(name);
        return true;
    };
    // Sets expected before it looks at the value, so that a refusal comes with a description of
    // what would have been accepted.
    const auto take = [&options](const CToolOption& option, std::string& expected) {
        const std::string& arg = option.m_strName;
        const std::string& value = option.m_strValue;
        // The conditional yields the chosen member itself, not its value, so one assignment sets
        // the right flag.
        if (arg == "--force" || arg == "--buffered" || arg == "--quiet") {
            (arg == "--force" ? options.m_bForce : arg == "--buffered" ? options.m_bBuffered : options.m_bQuiet) = true;
            return true;
        }
        if (arg == "--output" || arg == "--folder") {
            expected = arg == "--output" ? "a file name" : "a folder";
            if (value.empty()) {
                return false;
            }
            // A repeated --output replaces the earlier name, while each --folder is added to the
            // list.
            if (arg == "--output") {
                options.m_strOutput = value;
            } else {
                options.m_Folders.push_back(value);
            }
            return true;
        }
        if (arg == "--frames") {
            expected = "a number from 1";
            // ParseInt fills an int, hence the upper limit of 2147483647 and the detour through a
            // local before the wider member is set.
            int frames = 0;
            const bool taken = ParseInt(value.c_str(), 1, 2147483647, frames);
            options.m_nFrames = frames;
            return taken;
        }
        // Whatever was not handled above ends up here, so a new option with a value needs its own
        // branch before this line, or it would be stored as --keep-last. The range runs from a
        // millisecond to 1e7 seconds, about 115 days.
        expected = "a number of seconds above 0";  // --seconds, --keep-last
        return ParseDouble(value.c_str(), 0.001, 1e7, arg == "--seconds" ? options.m_dSeconds : options.m_dKeepLast);
    };
    if (!ReadOptions(argc, argv, {"--force", "--buffered", "--quiet"},
                     {"--output", "--folder", "--frames", "--seconds", "--keep-last"}, word, take, error)) {
        return false;
    }
    if (options.m_Blocks.empty()) {
        error = "give the name of a block to record, for example Sapera_00_SCAN_000";
        return false;
    }
    for (std::size_t i = 0; i < options.m_Blocks.size(); ++i) {
        // Searches only the names before i; finding none returns the position i itself. For A B A,
        // the search at i = 2 stops at 0, which differs from 2, so A is reported. Within one
        // folder a repeated block would also mean the same file twice.
        if (std::find(options.m_Blocks.begin(), options.m_Blocks.begin() + static_cast<long>(i), options.m_Blocks[i]) !=
            options.m_Blocks.begin() + static_cast<long>(i)) {
            error = "block " + options.m_Blocks[i] + " is named twice";
            return false;
        }
    }
    if (!options.m_strOutput.empty() && (options.m_Blocks.size() > 1 || !options.m_Folders.empty())) {
        error = "--output names the file of one block; give --folder for several";
        return false;
    }
    return true;
}

// Returns the exit status so that Run can print and leave in one statement; the summary at its end
// uses only the printing.
int Fail(const std::string& message)
{
    std::fprintf(stderr, "camrec: %s\n", message.c_str());
    return kExitFailure;
}

// Decimal megabytes, like the rate in the status line: 6220800 bytes show as 6.2 MB.
std::string Megabytes(std::uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// One block's part of the status line.
std::string StatusOf(const CBlockRecorder& recorder, const CRecorderStatus& now, const CRecorderStatus& before,
                     double seconds)
{
    // Both rates cover only the time since the status before, not the whole run: 30 more frames in
    // 0.25 s show as 120.0 fps. A span of zero gives 0 instead of a division by zero.
    const double fps = seconds > 0 ? static_cast<double>(now.m_nFrames - before.m_nFrames) / seconds : 0.0;
    const double rate = seconds > 0 ? static_cast<double>(now.m_nBytes - before.m_nBytes) / seconds / 1e6 : 0.0;
    char text[256];
    std::snprintf(text, sizeof text, "%s: %llu frames | %.1f fps | %llu missed | %llu dropped | %s | %.0f MB/s",
                  recorder.GetBlock().c_str(), static_cast<unsigned long long>(now.m_nFrames), fps,
                  static_cast<unsigned long long>(now.m_nMissed), static_cast<unsigned long long>(now.m_nDropped),
                  Megabytes(now.m_nBytes).c_str(), rate);
    return text;
}

// Works in two rounds, opening every recorder before starting the first, so that a block or file
// that cannot be opened ends the run before any recording begins. On an early return the vector
// destroys the recorders made so far.
int Run(const COptions& options)
{
    std::vector<std::unique_ptr<CBlockRecorder>> recorders;
    for (std::size_t i = 0; i < options.m_Blocks.size(); ++i) {
        CRecorderSettings settings;
        settings.m_strBlock = options.m_Blocks[i];
        if (!options.m_strOutput.empty()) {
            settings.m_strPath = options.m_strOutput;
        } else {
            // The remainder deals the folders out in turn: with two folders, blocks 0, 1 and 2 go
            // to folders 0, 1 and 0.
            const std::string folder =
                options.m_Folders.empty() ? "." : options.m_Folders[i % options.m_Folders.size()];
            settings.m_strPath = (std::filesystem::path(folder) / (settings.m_strBlock + ".tif")).string();
        }
        settings.m_bReplace = options.m_bForce;
        settings.m_bDirect = !options.m_bBuffered;
        settings.m_nFrames = static_cast<std::uint64_t>(options.m_nFrames);
        settings.m_dKeepLast = options.m_dKeepLast;
        // The nothrow form gives null when memory runs out, which becomes an ordinary error
        // message instead of an exception.
        std::unique_ptr<CBlockRecorder> recorder(new (std::nothrow) CBlockRecorder);
        if (!recorder) {
            return Fail("out of memory");
        }
        std::string error;
        if (!recorder->Open(settings, error)) {
            return Fail(error);
        }
        recorders.push_back(std::move(recorder));
    }
    // Taken once for all recorders, so that the deadline and the elapsed time in the summary share
    // one origin.
    const Clock::time_point start = Clock::now();
    for (auto& recorder : recorders) {
        std::string error;
        if (!recorder->Start(error)) {
            // Recorders started earlier in this loop are already at work, so all of them are told
            // to stop before the error is returned.
            for (auto& other : recorders) {
                other->Stop("error");
            }
            return Fail(error);
        }
    }
    if (!options.m_bQuiet) {
        for (const auto& recorder : recorders) {
            std::printf("camrec: recording %s into %s%s\n", recorder->GetBlock().c_str(), recorder->GetFiles().c_str(),
                        options.m_dKeepLast > 0 ? " (keeping the newest frames only)" : "");
        }
        std::fflush(stdout);
    }

    const bool terminal = camctl_tools::StdoutIsTerminal();
    // A terminal line is redrawn in place four times a second; output into a file or pipe gets a
    // new line each time, so it comes once a second.
    const Clock::duration refresh = terminal ? std::chrono::milliseconds(250) : std::chrono::seconds(1);
    // Without --seconds the deadline is the latest time the clock can express, so the comparisons
    // and the wait below need no special case.
    const Clock::time_point deadline =
        options.m_dSeconds > 0
            ? start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.m_dSeconds))
            : Clock::time_point::max();
    std::vector<CRecorderStatus> before(recorders.size());
    // The number of files last seen for each recorder; it starts at 1 because the first file was
    // announced above.
    std::vector<int> files(recorders.size(), 1);
    Clock::time_point last = start;
    // Length of the status line now standing on the terminal. Zero means that the cursor is at the
    // start of a line, so no line break is needed before other output.
    std::size_t drawn = 0;
    for (;;) {
        // Checked first, so that recorders which all ended by themselves are not given a stop
        // reason afterwards.
        const bool done = std::all_of(recorders.begin(), recorders.end(),
                                      [](const std::unique_ptr<CBlockRecorder>& r) { return r->IsDone(); });
        if (done) {
            break;
        }
        const Clock::time_point now = Clock::now();
        if (camctl_tools::StopRequested() || now >= deadline) {
            for (auto& recorder : recorders) {
                // When a signal and the deadline fall together, the deadline is named as the
                // reason.
                recorder->Stop(now >= deadline ? "seconds" : "signal");
            }
            break;
        }
        // A recorder that failed (a disk full) ends the others too: the run has failed.
        if (std::any_of(recorders.begin(), recorders.end(),
                        [](const std::unique_ptr<CBlockRecorder>& r) { return r->IsDone(); }) &&
            options.m_nFrames == 0) {
            for (auto& recorder : recorders) {
                recorder->Stop("error");
            }
            break;
        }
        for (std::size_t i = 0; i < recorders.size(); ++i) {
            const CRecorderStatus status = recorders[i]->GetStatus();
            // A higher file count means that the recorder moved on to another file. The notice
            // appears even with --quiet, and it starts on a new line if a status line is standing.
            if (status.m_nFiles > files[i]) {
                std::printf("%scamrec: %s: the writer changed the geometry; recording into %s\n", drawn > 0 ? "\n" : "",
                            recorders[i]->GetBlock().c_str(), status.m_strFile.c_str());
                std::fflush(stdout);
                files[i] = status.m_nFiles;
                drawn = 0;
            }
        }
        if (!options.m_bQuiet && now - last >= refresh) {
            // Uses the time really passed, since the loop can come round later than refresh asks.
            const double seconds = std::chrono::duration<double>(now - last).count();
            std::string line;
            for (std::size_t i = 0; i < recorders.size(); ++i) {
                const CRecorderStatus status = recorders[i]->GetStatus();
                line += (i > 0 ? "  " : "") + StatusOf(*recorders[i], status, before[i], seconds);
                before[i] = status;
            }
            if (terminal) {
                // The carriage return goes back to the line's start, and spaces cover what a
                // longer line left behind: after 80 characters, a line of 74 gets 6 spaces.
                std::printf("\r%s%*s", line.c_str(), static_cast<int>(drawn > line.size() ? drawn - line.size() : 0),
                            "");
                drawn = line.size();
            } else {
                std::printf("%s\n", line.c_str());
            }
            std::fflush(stdout);
            last = now;
        }
        // The 100 ms limit is shorter than either refresh, so a recorder that has ended is noticed
        // soon, and a nearer deadline shortens the wait further.
        camctl_tools::WaitForWakeUp(std::min({deadline, now + refresh, now + std::chrono::milliseconds(100)}));
    }
    // Ends the line that was being redrawn, so the summary does not run into it.
    if (drawn > 0) {
        std::printf("\n");
    }
    int result = 0;
    // Measured before the joins, so the time a recorder still needs to end its file is not
    // counted.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& recorder : recorders) {
        std::string error;
        bool diskFull = false;
        // Joining comes before GetStatus so that the summary is taken after the recorder has
        // ended. One failure does not stop the loop: the remaining recorders are still joined and
        // reported.
        const bool whole = recorder->Join(error, diskFull);
        const CRecorderStatus status = recorder->GetStatus();
        std::printf(
            "camrec: %s: %llu frames in %.2f s into %s (%s), %llu missed by camrec, %llu dropped by the camera\n",
            recorder->GetBlock().c_str(), static_cast<unsigned long long>(status.m_nFrames), elapsed,
            recorder->GetFiles().c_str(), Megabytes(status.m_nBytes).c_str(),
            static_cast<unsigned long long>(status.m_nMissed), static_cast<unsigned long long>(status.m_nDropped));
        if (!whole) {
            // The summary goes to stdout and the error to stderr; flushing first keeps them in
            // order when both lead to the same place.
            std::fflush(stdout);
            if (diskFull) {
                std::fprintf(stderr,
                             "camrec: %s: the disk is full (%s); the file keeps the frames written whole before\n",
                             recorder->GetBlock().c_str(), error.c_str());
                result = kExitDiskFull;
            } else {
                Fail(recorder->GetBlock() + ": " + error);
                // Keeps a status that is already set, so a disk-full 4 survives a later general
                // failure, while a later full disk replaces a 1.
                result = result == 0 ? kExitFailure : result;
            }
        }
    }
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    return camctl_tools::RunTool<COptions>("camrec", argc, argv, ParseOptions, PrintHelp, [](COptions& options) {
        // Installed before Run, so that a stop request during opening or starting can be picked up
        // by the loop.
        camctl_tools::InstallStopHandlers();
        return Run(options);
    });
}
