// camgrab: drives a camera through the library and publishes its frames in a shared frame block.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "CameraBlock.h"
#include "CameraControl.h"
#include "CameraControlInfo.h"
#include "CameraControl_Sapera.h"
#include "CamgrabFeatures.h"
#include "ToolCamera.h"
#include "ToolConsole.h"
#include "ToolFrameGrabber.h"
#include "ToolOptions.h"
#include "ToolSignals.h"
#include "ToolText.h"
#include "ZeqImageStandIn.h"

#ifndef CAMCTL_CAMERA_DIR
#define CAMCTL_CAMERA_DIR "../share/CameraControl/cameras"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using camctl_tools::CControllerHolder;
using camctl_tools::CToolOption;
using camctl_tools::OptionValueError;
using camctl_tools::ParseDouble;
using camctl_tools::ParseInt;
using camctl_tools::ReadOptions;

const int kExitFailure = 1;
const int kExitInterrupted = 3;  // a counted acquisition stopped or ended before its frames arrived

// How often a continuous acquisition asks the transfer whether it still runs: nothing announces
// a camera that stops delivering (gone, at the end of its stream, failed).
const Clock::duration kEndPoll = std::chrono::milliseconds(100);
// How long a stop request waits for a Connect in progress before camgrab leaves without it.
const Clock::duration kConnectGrace = std::chrono::seconds(2);

// The frame grabber allocates (and clears) all its buffers at Connect, each a whole frame: a
// bound on their number keeps a slip of the keyboard from asking for hundreds of gigabytes.
// The ring in shared memory holds the frames that readers need; the grabber's buffers only carry
// them there, and a few suffice.
using camctl_tools::kMostBuffers;

// The camera's settings (camctl_tools::CCameraSettings: file, server, resource, buffers, slots,
// flip, trigger, exposure) and the run's.
struct COptions : camctl_tools::CCameraSettings {
    int m_nCamera = 0;
    double m_dSoftTrigger = 0.0;  // software triggers per second; 0: none
    int m_nSnap = 0;              // 0: continuous
    bool m_bSeconds = false;
    double m_dSeconds = 5.0;
    std::string m_strSave;
    bool m_bQuiet = false;
    camgrab_features::COptions m_Features;
};

std::string DefaultConfig()
{
    std::string folder = camctl_tools::ExecutableDirectory();
    if (!folder.empty()) {
        folder += "/";
    }
    // Shown in --help and in messages: bin/../share/... reads better folded to share/...
    return std::filesystem::path(folder + CAMCTL_CAMERA_DIR "/mono640.cfg")
        .lexically_normal()
        .make_preferred()
        .string();
}

void PrintHelp()
{
    std::printf(
        "Usage: camgrab [options]\n"
        "Drives a camera and publishes every frame in the shared frame block Sapera_NN_SCAN_000, where\n"
        "NN is the camera number; other processes read it by that name (see camread).\n"
        "\n"
        "  --config FILE    camera configuration file, read by the frame grabber\n"
        "                   (default: the installed small monochrome camera, %s)\n"
        "  --camera N       camera number: names the block and is the controller index (default 0)\n"
        "  --server N       frame-grabber server index (default 0)\n"
        "  --resource N     acquisition resource index on that server (default 0)\n"
        "  --buffers N      buffers the frame grabber transfers into, 1 to %d (default 2)\n"
        "  --slots N        frame slots in the shared ring (default 10)\n"
        "  --flip MODE      0 as delivered, 1 upside down, 2 mirrored, 3 both (default 0)\n"
        "  --trigger MODE   trigger mode 0, 1 or 2 (default 1); mode 0 has no exposure control\n"
        "  --exposure T     exposure time, in the frame grabber's units (default: the camera's own)\n"
        "  --soft-trigger HZ\n"
        "                   with --trigger 2: set the trigger source to software (0) and fire the\n"
        "                   camera's software trigger HZ times a second (GenICam cameras)\n"
        "  --snap N         acquire N frames, then stop\n"
        "  --seconds S      acquire continuously for S seconds (default 5); with --snap, the longest\n"
        "                   wait for the N frames (default: no limit)\n"
        "  --save FILE      at the end, save the newest frame to FILE; the extension picks the format\n"
        "                   (.png, .pgm for grey, .ppm, .bmp, .jpg)\n"
        "%s"
        "  --quiet          no status line while running; the summary and errors still show\n"
        "  --help           this text\n"
        "\n"
        "Ctrl-C, SIGTERM and SIGHUP (a closed terminal) end the acquisition early and release the block\n"
        "as at a normal end; so does an output that cannot be written any more (camgrab | head -n 1),\n"
        "the summary then going to standard error. A stop while the camera is still connecting waits\n"
        "at most 2 s for it.\n"
        "\n"
        "The status line and the summary count the frames stored and those dropped (incomplete, without\n"
        "an address, or lost by the camera's source), as the block's companion counts them. When the\n"
        "camera ends the acquisition by itself (gone, at the end of its stream, failed), camgrab says why.\n"
        "\n"
        "Exit status: 0 when the acquisition ran its course (a continuous one stopped early included),\n"
        "1 when something failed (a camera that ended a continuous acquisition, no frame stored of those\n"
        "that arrived, a --snap whose frames did not arrive within --seconds), 2 for a bad command line,\n"
        "3 when a counted acquisition (--snap) was stopped, or ended by the camera, before all its frames\n"
        "arrived.\n",
        DefaultConfig().c_str(), kMostBuffers, camgrab_features::HelpText());
}

// Parses the command line into options: true, or false with a message in error.
bool ParseOptions(int argc, char** argv, COptions& options, std::string& error)
{
    const auto take = [&options](const CToolOption& option, std::string& expected) {
        const std::string& arg = option.m_strName;
        const std::string& value = option.m_strValue;
        const char* text = value.c_str();
        if (bool taken = false; camgrab_features::TakeOption(option, options.m_Features, taken, expected)) {
            return taken;
        }
        if (arg == "--quiet") {
            options.m_bQuiet = true;
            return true;
        }
        if (arg == "--save") {
            options.m_strSave = value;
            expected = "a file name";
            return !value.empty();
        }
        if (arg == "--camera") {
            expected = "a number from 0 to 32767";
            return ParseInt(text, 0, 32767, options.m_nCamera);
        }
        // --config, --server, --resource, --buffers, --slots, --flip, --trigger, --exposure
        if (camctl_tools::TakeCameraSetting(arg.substr(2), value, options, expected)) {
            return true;
        }
        if (!expected.empty()) {
            return false;
        }
        if (arg == "--soft-trigger") {
            expected = "a rate from 0.01 to 1000 per second";
            return ParseDouble(text, 0.01, 1000.0, options.m_dSoftTrigger);
        }
        if (arg == "--snap") {
            expected = "a number from 1";
            return ParseInt(text, 1, 2147483647, options.m_nSnap);
        }
        expected = "a number of seconds above 0";  // --seconds
        options.m_bSeconds = ParseDouble(text, 0.001, 1e7, options.m_dSeconds);
        return options.m_bSeconds;
    };
    const auto word = [&options](const std::string& text, std::string& message) {
        return camgrab_features::TakeWord(text, options.m_Features, message);
    };
    if (!ReadOptions(argc, argv, {"--quiet", "--features", "--list-cameras"},
                     {"--config", "--camera", "--server", "--resource", "--buffers", "--slots", "--flip", "--trigger",
                      "--exposure", "--snap", "--seconds", "--save", "--soft-trigger", "--set", "--save-features"},
                     word, take, error)) {
        return false;
    }
    if (options.m_strConfig.empty()) {
        options.m_strConfig = DefaultConfig();
    }
    if (options.m_dSoftTrigger > 0.0 && options.m_nTrigger != 2) {
        error = "--soft-trigger needs --trigger 2, where the camera waits for a trigger per frame";
        return false;
    }
    return true;
}

// ---- Messages ------------------------------------------------------------------------------

// What a step returns when the run goes on; any other value is the exit status.
const int kProceed = -1;

// The exit status of a run that a stop request ended before it was done: a continuous one has
// done what it was asked, a counted one has not.
int InterruptedExit(const COptions& options) { return options.m_nSnap > 0 ? kExitInterrupted : 0; }

// Why the frame grabber refused the last operation, in its own words; empty when it gave none.
std::string GrabberReason() { return camctl_tools::FrameGrabberLastError(); }

std::string WithReason(const std::string& what)
{
    const std::string reason = GrabberReason();
    return reason.empty() ? what : what + ": " + reason;
}

// Tells a failure on standard error and gives the exit status. The message may carry text from
// outside (a camera file, a pipeline, the frame grabber's reasons), which is printed escaped.
int Fail(const std::string& message, int exit = kExitFailure)
{
    std::fprintf(stderr, "camgrab: %s\n", camctl_tools::Printable(message).c_str());
    return exit;
}

// Standard output as the run writes it. Once a write fails (the reader of a pipe went away, the
// terminal was closed), the run is asked to stop, and what is left to say goes to standard error.
//
// Threads: the main thread only.
class COutput {
public:
    COutput() : m_bFailed(false) {}

    // Flushes what was printed to standard output: false, with a stop requested and a word on
    // standard error the first time, when it cannot be written.
    bool Flush()
    {
        if (m_bFailed) {
            return false;
        }
        if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) {
            return true;
        }
        const int error = errno;
        m_bFailed = true;
        camctl_tools::RequestStop();
        std::fprintf(stderr, "camgrab: cannot write to standard output (%s); stopping\n", std::strerror(error));
        return false;
    }
    // Writes text to standard output, or to standard error once that has failed.
    void Put(const std::string& text)
    {
        if (!m_bFailed) {
            std::fputs(text.c_str(), stdout);
            if (Flush()) {
                return;
            }
        }
        std::fputs(text.c_str(), stderr);
    }
    bool Failed() const { return m_bFailed; }

private:
    bool m_bFailed;
};

// The message for a start that Grab or Snap refused.
int StartFailure(int result, int camera)
{
    switch (result) {
        case -1:
            return Fail("an acquisition is already running on camera " + std::to_string(camera));
        case -2:
            return Fail(WithReason("the frame grabber refused to start the acquisition"));
        default:
            return Fail("the camera is not ready to acquire");
    }
}

// ---- The controller --------------------------------------------------------------------------

// Whether the camera's acquisition still runs. The frame-grabber back end asks the transfer,
// which ends on its own when the camera delivers no more (gone, at the end of its stream, failed);
// the interface's own flag only says what the last start or stop left.
int Grabbing(CCameraControl* control)
{
    if (auto* backEnd = dynamic_cast<CCameraControl_Sapera*>(control)) {
        return backEnd->GetGrabbing();
    }
    return control->GetGrabbing();
}

// A blocking call of the controller (Connect, a counted Snap) on a thread of its own, so that
// the main thread stays free to draw the status line and to answer a stop request; the end of
// the call wakes it (camctl_tools::WakeUp).
//
// Threads: made, asked and destroyed by the main thread; the call runs on the object's own thread.
class CBackgroundCall {
public:
    explicit CBackgroundCall(std::function<int()> call)
        : m_bDone(false), m_nResult(0), m_Thread([this, call = std::move(call)] {
              m_nResult.store(call(), std::memory_order_relaxed);
              m_bDone.store(true, std::memory_order_release);
              camctl_tools::WakeUp();
          })
    {
    }
    ~CBackgroundCall() { m_Thread.join(); }
    CBackgroundCall(const CBackgroundCall&) = delete;
    CBackgroundCall& operator=(const CBackgroundCall&) = delete;

    // Whether the call has returned.
    bool IsDone() const { return m_bDone.load(std::memory_order_acquire); }
    // Its result, once IsDone has answered true.
    int GetResult() const { return m_nResult.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_bDone;
    std::atomic<int> m_nResult;
    std::thread m_Thread;  // last: starts once the members it uses exist
};

// ---- Connecting --------------------------------------------------------------------------------

// Connects the camera and checks that its block was made. Connect may take its time (a pipeline
// that prerolls, a network camera, a block whose lock another process holds), so it runs on a
// thread of its own and a stop request is answered meanwhile: Connect is given kConnectGrace to
// return, and when it has not, camgrab leaves at once, without releasing what Connect holds.
// kProceed once connected; otherwise the exit status, the reason told.
int ConnectCamera(CCameraControl* control, const COptions& options, COutput& output)
{
    CCameraControlInfo info;
    info.m_nCameraNo = options.m_nCamera;
    info.m_strConfigFile = options.m_strConfig.c_str();
    info.m_nServerIndex = options.m_nServer;
    info.m_nResourceIndex = options.m_nResource;
    info.m_nBufferCount = options.m_nBuffers;
    info.m_nFrameCount = options.m_nSlots;
    int connected = 0;
    {
        CBackgroundCall connect([control, info] { return control->Connect(info); });
        while (!connect.IsDone() && !camctl_tools::StopRequested()) {
            camctl_tools::WaitForWakeUp(Clock::time_point::max());
        }
        const Clock::time_point giveUp = Clock::now() + kConnectGrace;
        while (!connect.IsDone() && Clock::now() < giveUp) {
            camctl_tools::WaitForWakeUp(giveUp);
        }
        if (!connect.IsDone()) {
            std::fflush(stdout);
            std::fprintf(stderr,
                         "camgrab: interrupted while connecting camera %d, which did not finish within %g s; "
                         "leaving without releasing it\n",
                         options.m_nCamera, std::chrono::duration<double>(kConnectGrace).count());
            std::_Exit(InterruptedExit(options));  // the thread in Connect cannot be waited for
        }
        connected = connect.GetResult();
    }
    switch (connected) {
        case 1:
            break;
        case 0:
            return Fail("camera " + std::to_string(options.m_nCamera) + " is already connected");
        case -1:
            return Fail("could not allocate the frame-grabber objects");
        case -2: {
            const std::string reason = GrabberReason();
            return Fail(reason.empty()
                            ? "camera configuration refused by the frame grabber (" + options.m_strConfig + ")"
                            : "camera configuration refused: " + reason);
        }
        default:
            return Fail("connecting the camera failed");
    }
    if (control->GetImageAddress(0) == nullptr) {
        const CCameraBuffer* buffer = control->GetFrameBuffer();
        const std::string reason = buffer != nullptr ? buffer->GetCreateReason() : "";
        return Fail("could not create the shared frame block " + CameraControllerBlockName(options.m_nCamera) + " (" +
                    std::to_string(options.m_nSlots) + " slots of " + std::to_string(control->GetWidth()) + " x " +
                    std::to_string(control->GetHeight()) + " x " + std::to_string(control->GetChannels()) +
                    " bytes): " + (reason.empty() ? std::string("the frame buffer gave no reason") : reason));
    }
    if (camctl_tools::StopRequested()) {
        output.Put("camgrab: interrupted while connecting camera " + std::to_string(options.m_nCamera) +
                   "; nothing was acquired\n");
        return InterruptedExit(options);
    }
    return kProceed;
}

// Writes the trigger, exposure and flip settings the options give: kProceed, or the exit status
// of a refused one with the reason told.
int ApplySettings(CCameraControl* control, const COptions& options)
{
    if (options.m_nTrigger >= 0) {
        control->SetTriggerMode(options.m_nTrigger, 1);
        // A mode the camera refuses is not taken: the controller keeps the one it had.
        if (control->GetTriggerMode() != options.m_nTrigger) {
            return Fail(
                WithReason("trigger mode " + std::to_string(options.m_nTrigger) + " refused by the frame grabber"));
        }
    }
    if (options.m_dSoftTrigger > 0.0) {
        control->SetTriggerSource(0);  // 0: the software trigger
        if (control->GetTriggerSource() != 0) {
            return Fail(WithReason("--soft-trigger: the camera refused the software trigger source"));
        }
    }
    if (options.m_bExposure && control->SetExposureTime(options.m_dExposure) != 1) {
        if (control->GetTriggerMode() == 0) {
            return Fail("exposure time refused: trigger mode 0 has no exposure control");
        }
        return Fail(WithReason("exposure time refused by the frame grabber"));
    }
    control->SetFlipMode(options.m_nFlip);
    return kProceed;
}

// ---- Acquiring ---------------------------------------------------------------------------------

// The frames of the running acquisition as its companion counts them, as every reader sees them.
struct CCounts {
    long long m_nStored = 0;
    long long m_nDropped = 0;  // arrived but not stored (trash, no address) or lost by the camera's source
};

CCounts LoadCounts(const CCameraBlockReader& companion)
{
    const CCameraBlockState state = companion.LoadState();
    return {static_cast<long long>(state.m_nFramesStored), static_cast<long long>(state.m_nFramesDropped)};
}

// The header of the controller's block, as every reader loads it.
CCameraBufferInfo LoadBlockHeader(CCameraControl* controller)
{
    return LoadHeader(controller->GetFrameBuffer()->GetBufferInfo(0));
}

struct CFigures {
    CCounts m_Counts;
    double m_dFps;  // frames stored per second
    int m_nSlot;
    int m_nFrameNumber;
};

// A slot number, or "-" before the first frame.
std::string SlotText(int slot) { return slot >= 0 ? std::to_string(slot) : std::string("-"); }

// The status line: redrawn in place on a terminal every 250 ms, a line of its own every second
// otherwise. The rate is taken over about the last second, from the counts of earlier lines.
//
// Threads: the main thread only.
class CStatusLine {
public:
    CStatusLine(bool terminal, Clock::time_point start, const std::string& block)
        : m_bTerminal(terminal),
          m_Refresh(terminal ? Clock::duration(std::chrono::milliseconds(250)) : std::chrono::seconds(1)),
          m_NextDue(start + m_Refresh),
          m_History{{start, 0}},
          m_nDrawn(0),
          m_strBlock(block)
    {
    }

    Clock::time_point NextDue() const { return m_NextDue; }

    void Draw(Clock::time_point now, CCameraControl* control, const CCounts& counts, COutput& output)
    {
        while (m_History.size() > 1 && now - m_History[1].first >= std::chrono::seconds(1)) {
            m_History.pop_front();
        }
        const double dt = std::chrono::duration<double>(now - m_History.front().first).count();
        const double fps = dt > 0 ? static_cast<double>(counts.m_nStored - m_History.front().second) / dt : 0.0;
        const std::string line =
            Format({counts, fps, control->GetFrameIndex(), LoadBlockHeader(control).m_nFrameNumber});
        if (m_bTerminal) {
            std::printf("\r%s%*s", line.c_str(), static_cast<int>(m_nDrawn > line.size() ? m_nDrawn - line.size() : 0),
                        "");
            m_nDrawn = line.size();
        } else {
            std::printf("%s\n", line.c_str());
        }
        output.Flush();  // a failure requests the stop
        m_History.emplace_back(now, counts.m_nStored);
        m_NextDue = now + m_Refresh;
    }
    // Ends a line drawn in place, so that what follows starts on a line of its own.
    void Finish(COutput& output)
    {
        if (m_nDrawn > 0 && !output.Failed()) {
            std::printf("\n");
            output.Flush();
        }
        m_nDrawn = 0;
    }

    std::string Format(const CFigures& f) const
    {
        char line[320];
        std::snprintf(line, sizeof(line), "frames %lld | dropped %lld | %.1f fps | slot %s | frame number %d | %s",
                      f.m_Counts.m_nStored, f.m_Counts.m_nDropped, f.m_dFps, SlotText(f.m_nSlot).c_str(),
                      f.m_nFrameNumber, m_strBlock.c_str());
        return line;
    }

private:
    const bool m_bTerminal;
    const Clock::duration m_Refresh;
    Clock::time_point m_NextDue;
    std::deque<std::pair<Clock::time_point, long long>> m_History;  // (time, frames stored)
    std::size_t m_nDrawn;                                           // characters of the line drawn in place
    const std::string m_strBlock;
};

// How an acquisition went.
struct CAcquisition {
    int m_nStart = 1;             // 1, or the result with which Grab or Snap refused to start
    bool m_bInterrupted = false;  // a stop request ended it
    bool m_bCameraEnded = false;  // a continuous acquisition that the camera ended
    std::string m_strEndReason;   // what the frame grabber said during the acquisition; empty: nothing
    std::string m_strTriggerFailure;
    Clock::time_point m_Start;
    Clock::time_point m_End;
};

// Runs the acquisition: a continuous Grab until its seconds are up, or a counted Snap on a thread
// of its own, which returns once the frame grabber has delivered the frames (some may be dropped,
// so the stored ones cannot tell the end), the camera ended the transfer, or the time limit has
// passed. Meanwhile it draws the status line, fires the software trigger, asks a continuous
// transfer every kEndPoll whether it still runs, and on a stop request aborts the transfer.
// Stops the transfer at the end. kProceed with run filled in, or the exit status.
int Acquire(CControllerHolder& holder, const COptions& options, const CCameraBlockReader& companion,
            const std::string& block, COutput& output, CAcquisition& run)
{
    CCameraControl* const control = holder.Get();
    const bool snap = options.m_nSnap > 0;
    // The frame grabber keeps only its last error: one that differs from the one before the start
    // is why the acquisition ended, or went wrong.
    const std::string reasonBefore = GrabberReason();
    const auto reasonSinceStart = [&reasonBefore] {
        const std::string reason = GrabberReason();
        return reason == reasonBefore ? std::string() : reason;
    };

    run.m_Start = Clock::now();
    std::unique_ptr<CBackgroundCall> snapCall;
    if (snap) {
        const double limitMs = options.m_bSeconds ? std::ceil(options.m_dSeconds * 1000.0) : 2147483647.0;
        const int count = options.m_nSnap;
        const auto timeoutMs = static_cast<unsigned int>(std::min(limitMs, 2147483647.0));
        snapCall.reset(new (std::nothrow)
                           CBackgroundCall([control, count, timeoutMs] { return control->Snap(count, timeoutMs); }));
        if (!snapCall) {
            return Fail("out of memory");
        }
    } else {
        run.m_nStart = control->Grab();
        if (run.m_nStart != 1) {
            return kProceed;
        }
    }

    // Sleeps until the next event (the time is up, the counted acquisition is over, a stop is
    // requested, the next status line, trigger or look at the transfer is due).
    const Clock::time_point deadline =
        run.m_Start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.m_dSeconds));
    const Clock::duration abortRetry = std::chrono::milliseconds(50);
    CStatusLine status(camctl_tools::StdoutIsTerminal(), run.m_Start, block);
    Clock::time_point nextLook = snap ? Clock::time_point::max() : run.m_Start + kEndPoll;
    // The software trigger: fired from here, since the controller's interface has no such call.
    const bool softTrigger = options.m_dSoftTrigger > 0.0;
    const Clock::duration triggerPeriod = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(softTrigger ? 1.0 / options.m_dSoftTrigger : 1.0));
    Clock::time_point nextTrigger = softTrigger ? run.m_Start : Clock::time_point::max();
    for (;;) {
        Clock::time_point now = Clock::now();
        if (run.m_strTriggerFailure.empty() && now >= nextTrigger) {
            if (camctl_tools::FireSoftwareTrigger() == 0) {
                run.m_strTriggerFailure = WithReason("--soft-trigger failed");
            }
            nextTrigger = std::max(nextTrigger + triggerPeriod, now);
            now = Clock::now();
        }
        if (snap && snapCall->IsDone()) {
            break;
        }
        if (camctl_tools::StopRequested() || !run.m_strTriggerFailure.empty()) {
            run.m_bInterrupted = run.m_bInterrupted || camctl_tools::StopRequested();
            if (!snap) {
                break;
            }
            control->Abort();  // again until the snap returns: it may not have started yet
            camctl_tools::WaitForWakeUp(now + abortRetry);
            continue;
        }
        if (!snap && now >= deadline) {
            break;
        }
        if (now >= nextLook) {
            if (Grabbing(control) == 0) {
                run.m_bCameraEnded = true;
                run.m_strEndReason = reasonSinceStart();
                break;
            }
            nextLook = now + kEndPoll;
        }
        if (!options.m_bQuiet && now >= status.NextDue()) {
            status.Draw(now, control, LoadCounts(companion), output);
        }
        Clock::time_point wake = std::min({snap ? Clock::time_point::max() : deadline, nextLook, nextTrigger});
        if (!options.m_bQuiet) {
            wake = std::min(wake, status.NextDue());
        }
        camctl_tools::WaitForWakeUp(wake);
    }
    if (snap) {
        run.m_nStart = snapCall->GetResult();
        run.m_strEndReason = reasonSinceStart();
        snapCall.reset();
    }
    holder.Stop();
    run.m_End = Clock::now();
    status.Finish(output);
    return kProceed;
}

// ---- The end -----------------------------------------------------------------------------------

// Saves the newest frame where --save says: 0, or the exit status of a failure.
int SaveNewest(CCameraControl* control, const COptions& options, COutput& output)
{
    if (control->GetImageAddress() == nullptr) {
        return Fail("no frame to save to " + options.m_strSave + ": none arrived");
    }
    if (control->SaveImage(CString(options.m_strSave.c_str())) != 1) {
        const std::string reason = CZeqImageStandIn::GetLastError();
        return Fail("could not save the newest frame to " + options.m_strSave + ": " +
                    (reason.empty() ? std::string("the image library refused it") : reason));
    }
    if (!options.m_bQuiet) {
        output.Put("camgrab: saved the newest frame (slot " + std::to_string(control->GetFrameIndex()) + ") to " +
                   camctl_tools::Printable(options.m_strSave) + "\n");
    }
    return 0;
}

// Prints the summary and tells how the acquisition ended: the exit status.
int Report(CCameraControl* control, const COptions& options, const CAcquisition& run, const CCounts& counts,
           const std::string& block, COutput& output)
{
    if (!run.m_strTriggerFailure.empty()) {
        return Fail(run.m_strTriggerFailure);
    }
    if (run.m_nStart != 1) {
        return StartFailure(run.m_nStart, options.m_nCamera);
    }

    const double elapsed = std::chrono::duration<double>(run.m_End - run.m_Start).count();
    const double fps = elapsed > 0 ? static_cast<double>(counts.m_nStored) / elapsed : 0.0;
    char summary[400];
    std::snprintf(summary, sizeof(summary),
                  "camgrab: %s%lld frames stored in %.2f s (%.1f fps), %lld dropped, newest slot %s, "
                  "frame number %d, block %s\n",
                  run.m_bInterrupted ? "interrupted; " : "", counts.m_nStored, elapsed, fps, counts.m_nDropped,
                  SlotText(control->GetFrameIndex()).c_str(), LoadBlockHeader(control).m_nFrameNumber, block.c_str());
    output.Put(summary);

    const std::string reason =
        run.m_strEndReason.empty() ? std::string("the frame grabber gave no reason") : run.m_strEndReason;
    // Every frame the transfer delivered is either stored or counted dropped.
    const long long arrived = counts.m_nStored + counts.m_nDropped;
    int result = 0;
    if (run.m_bInterrupted) {
        result = InterruptedExit(options);
    } else if (options.m_nSnap > 0 && arrived < options.m_nSnap) {
        char seconds[32];
        std::snprintf(seconds, sizeof(seconds), "%g", options.m_dSeconds);
        const std::string got = std::to_string(arrived) + " of " + std::to_string(options.m_nSnap) + " frames";
        if (options.m_bSeconds && elapsed >= options.m_dSeconds) {
            result = Fail("only " + got + " arrived within " + seconds + " s");
        } else {
            result = Fail("the acquisition ended after " + got + ": " + reason, kExitInterrupted);
        }
    } else if (run.m_bCameraEnded) {
        char times[64];
        std::snprintf(times, sizeof(times), "%.2f s of %g s", elapsed, options.m_dSeconds);
        result = Fail("the acquisition ended after " + std::string(times) + ": " + reason);
    }
    if (result == 0 && counts.m_nStored == 0 && counts.m_nDropped > 0) {
        result = Fail("no frame could be stored: all " + std::to_string(counts.m_nDropped) +
                      " that arrived were dropped (incomplete, or without an address)");
    }
    if (!options.m_strSave.empty()) {
        const int saved = SaveNewest(control, options, output);
        result = saved != 0 ? saved : result;
    }
    return result;
}

// The whole run: connect, set the camera up, acquire, report. The controller (and with it the
// block) is released on every way out.
int Run(const COptions& options)
{
    const std::string block = CameraControllerBlockName(options.m_nCamera);
    if (const int status = camgrab_features::BeforeConnect(options.m_Features); status >= 0) {
        return status;
    }
    CControllerHolder holder(CameraControlNew(options.m_nCamera));
    CCameraControl* control = holder.Get();
    if (control == nullptr) {
        return Fail("could not create the camera controller");
    }
    COutput output;
    int step = ConnectCamera(control, options, output);
    if (step != kProceed) {
        return step;
    }
    if (const int status = camgrab_features::AfterConnect(options.m_Features, options.m_bQuiet); status >= 0) {
        return status;
    }
    step = ApplySettings(control, options);
    if (step != kProceed) {
        return step;
    }
    // The counts of stored and dropped frames are read from the block's companion, as every other
    // reader reads them. Closed before the holder lets go of the block.
    CCameraBlockReader companion;
    if (companion.Open(block.c_str()) != 1) {
        return Fail("cannot read the companion of the block " + block + ": " + companion.GetReason());
    }

    if (!options.m_bQuiet) {
        const int channels = control->GetChannels();
        char what[64];
        if (options.m_nSnap > 0) {
            std::snprintf(what, sizeof(what), "snapping %d frames", options.m_nSnap);
        } else {
            std::snprintf(what, sizeof(what), "grabbing for %g s", options.m_dSeconds);
        }
        std::printf("camgrab: camera %d, %d x %d, %d byte%s per pixel, %d slots in block %s; %s\n", options.m_nCamera,
                    control->GetWidth(), control->GetHeight(), channels, channels == 1 ? "" : "s", options.m_nSlots,
                    block.c_str(), what);
        output.Flush();  // a failure requests the stop: the acquisition then ends at once
    }
    CAcquisition run;
    step = Acquire(holder, options, companion, block, output, run);
    if (step != kProceed) {
        return step;
    }
    return Report(control, options, run, LoadCounts(companion), block, output);
}

}  // namespace

int main(int argc, char** argv)
{
    return camctl_tools::RunTool<COptions>("camgrab", argc, argv, ParseOptions, PrintHelp, [](COptions& options) {
        camctl_tools::InstallStopHandlers();
        return Run(options);
    });
}
