// camgrab: drives a camera through the library and publishes its frames in a shared frame block.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "CameraBlock.h"
#include "CameraControl.h"
#include "CameraControlInfo.h"
#include "CamgrabFeatures.h"
#include "SapClassBasic.h"
#include "ToolConsole.h"
#include "ToolOptions.h"
#include "ToolSignals.h"
#include "ZeqImageStandIn.h"

#ifndef CAMCTL_CAMERA_DIR
#define CAMCTL_CAMERA_DIR "../share/CameraControl/cameras"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using camctl_tools::CToolOption;
using camctl_tools::OptionValueError;
using camctl_tools::ParseDouble;
using camctl_tools::ParseInt;
using camctl_tools::ReadOptions;

const int kExitFailure = 1;
const int kExitInterrupted = 3;  // a counted acquisition stopped before its frames arrived

// The frame grabber allocates (and clears) all its buffers at Connect, each a whole frame: a
// bound on their number keeps a slip of the keyboard from asking for hundreds of gigabytes.
// The ring in shared memory holds the frames that readers need; the grabber's buffers only carry
// them there, and a few suffice.
const int kMostBuffers = 256;

struct COptions {
    std::string m_strConfig;
    int m_nCamera = 0;
    int m_nServer = 0;
    int m_nResource = 0;
    int m_nBuffers = 2;
    int m_nSlots = 10;
    int m_nFlip = 0;
    int m_nTrigger = -1;          // -1: leave the mode Connect sets
    double m_dSoftTrigger = 0.0;  // software triggers per second; 0: none
    bool m_bExposure = false;
    double m_dExposure = 0.0;
    int m_nSnap = 0;  // 0: continuous
    bool m_bSeconds = false;
    double m_dSeconds = 5.0;
    std::string m_strSave;
    bool m_bQuiet = false;
    bool m_bHelp = false;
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
        "the summary then going to standard error.\n"
        "\n"
        "Exit status: 0 when the acquisition ran its course (a continuous one ended early included),\n"
        "1 when something failed, 2 for a bad command line, 3 when a counted acquisition (--snap) was\n"
        "stopped before all its frames arrived.\n",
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
        if (arg == "--help" || arg == "-h") {
            options.m_bHelp = true;
            return true;
        }
        if (arg == "--quiet") {
            options.m_bQuiet = true;
            return true;
        }
        if (arg == "--config" || arg == "--save") {
            (arg == "--config" ? options.m_strConfig : options.m_strSave) = value;
            expected = "a file name";
            return !value.empty();
        }
        if (arg == "--camera") {
            expected = "a number from 0 to 32767";
            return ParseInt(text, 0, 32767, options.m_nCamera);
        }
        if (arg == "--server") {
            expected = "a number from 0";
            return ParseInt(text, 0, 1000000, options.m_nServer);
        }
        if (arg == "--resource") {
            expected = "a number from 0";
            return ParseInt(text, 0, 1000000, options.m_nResource);
        }
        if (arg == "--buffers") {
            expected = "a number from 1 to " + std::to_string(kMostBuffers);
            return ParseInt(text, 1, kMostBuffers, options.m_nBuffers);
        }
        if (arg == "--slots") {
            expected = "a number from 1";
            return ParseInt(text, 1, 1000000, options.m_nSlots);
        }
        if (arg == "--flip") {
            expected = "0, 1, 2 or 3";
            return ParseInt(text, 0, 3, options.m_nFlip);
        }
        if (arg == "--trigger") {
            expected = "0, 1 or 2";
            return ParseInt(text, 0, 2, options.m_nTrigger);
        }
        if (arg == "--exposure") {
            expected = "a number";
            options.m_bExposure = ParseDouble(text, -2147483648.0, 2147483647.0, options.m_dExposure);
            return options.m_bExposure;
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
    if (!ReadOptions(argc, argv, {"--help", "-h", "--quiet", "--features", "--list-cameras"},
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

// Why the frame grabber refused the last operation, in its own words; empty when it gave none.
std::string GrabberReason() { return SapSimulator::GetLastError(); }

std::string WithReason(const std::string& what)
{
    const std::string reason = GrabberReason();
    return reason.empty() ? what : what + ": " + reason;
}

// Counts the stored frames; called on the frame grabber's callback thread.
class CGrabObserver final : public ICameraControl2Parent {
public:
    CGrabObserver() : m_nFrames(0) {}

    void OnFrameGrabbed(int, int, int) override { m_nFrames.fetch_add(1, std::memory_order_relaxed); }

    long long GetFrames() const { return m_nFrames.load(std::memory_order_relaxed); }

private:
    std::atomic<long long> m_nFrames;
};

// Runs a counted acquisition, Snap(count, timeout), on a thread of its own: the call returns once
// the frame grabber has delivered the frames (some may be dropped as trash, so counting the
// stored ones cannot tell the end) or the timeout has passed, and stops the transfer. Meanwhile
// the main thread draws the status line, and on a stop request aborts the transfer; the end of
// the call wakes it (camctl_tools::WakeUp).
//
// Threads: made, asked and destroyed by the main thread; the call runs on the runner's own thread.
class CSnapRunner {
public:
    CSnapRunner(CCameraControl* control, int count, unsigned int timeoutMs)
        : m_bDone(false), m_nResult(0), m_Thread([this, control, count, timeoutMs] {
              m_nResult.store(control->Snap(count, timeoutMs), std::memory_order_relaxed);
              m_bDone.store(true, std::memory_order_release);
              camctl_tools::WakeUp();
          })
    {
    }
    ~CSnapRunner() { m_Thread.join(); }
    CSnapRunner(const CSnapRunner&) = delete;
    CSnapRunner& operator=(const CSnapRunner&) = delete;

    // Whether the call has returned.
    bool IsDone() const { return m_bDone.load(std::memory_order_acquire); }
    // The result of Snap, once IsDone has answered true.
    int GetResult() const { return m_nResult.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_bDone;
    std::atomic<int> m_nResult;
    std::thread m_Thread;  // last: starts once the members it uses exist
};

// Owns the controller: on the way out stops any acquisition, disconnects and deletes it, so the
// block is released whatever path main takes.
class CControllerHolder {
public:
    explicit CControllerHolder(CCameraControl* controller) : m_pControl(controller) {}
    ~CControllerHolder()
    {
        if (m_pControl == nullptr) {
            return;
        }
        Stop();
        m_pControl->Disconnect();
        m_pControl->SetCC2P(nullptr);
        delete m_pControl;
    }
    CControllerHolder(const CControllerHolder&) = delete;
    CControllerHolder& operator=(const CControllerHolder&) = delete;

    CCameraControl* Get() const { return m_pControl; }

    // Ends a running transfer after the frame in progress; aborts it when that does not work.
    void Stop()
    {
        if (m_pControl->Freeze() != 1) {
            m_pControl->Abort();
        }
    }

private:
    CCameraControl* m_pControl;
};

// The header of the controller's block, as every reader loads it.
CCameraBufferInfo LoadBlockHeader(CCameraControl* controller)
{
    return LoadHeader(controller->GetFrameBuffer()->GetBufferInfo(0));
}

struct CFigures {
    long long m_nFrames;
    double m_dFps;
    int m_nSlot;
    int m_nFrameNumber;
};

// A slot number, or "-" before the first frame.
std::string SlotText(int slot) { return slot >= 0 ? std::to_string(slot) : std::string("-"); }

std::string FormatFigures(const CFigures& f, const std::string& block)
{
    char line[256];
    std::snprintf(line, sizeof(line), "frames %lld | %.1f fps | slot %s | frame number %d | %s", f.m_nFrames, f.m_dFps,
                  SlotText(f.m_nSlot).c_str(), f.m_nFrameNumber, block.c_str());
    return line;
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

int Fail(const std::string& message)
{
    std::fprintf(stderr, "camgrab: %s\n", message.c_str());
    return kExitFailure;
}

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

int Run(const COptions& options)
{
    const std::string block = CameraControllerBlockName(options.m_nCamera);
    CGrabObserver observer;

    if (const int status = camgrab_features::BeforeConnect(options.m_Features); status >= 0) {
        return status;
    }
    CControllerHolder holder(CameraControlNew(options.m_nCamera));
    CCameraControl* control = holder.Get();
    if (control == nullptr) {
        return Fail("could not create the camera controller");
    }
    control->SetCC2P(&observer);

    CCameraControlInfo info;
    info.m_nCameraNo = options.m_nCamera;
    info.m_strConfigFile = options.m_strConfig.c_str();
    info.m_nServerIndex = options.m_nServer;
    info.m_nResourceIndex = options.m_nResource;
    info.m_nBufferCount = options.m_nBuffers;
    info.m_nFrameCount = options.m_nSlots;
    switch (control->Connect(info)) {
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
    if (const int status = camgrab_features::AfterConnect(options.m_Features, options.m_bQuiet); status >= 0) {
        return status;
    }
    const int width = control->GetWidth();
    const int height = control->GetHeight();
    const int channels = control->GetChannels();
    if (control->GetImageAddress(0) == nullptr) {
        const CCameraBuffer* buffer = control->GetFrameBuffer();
        const std::string reason = buffer != nullptr ? buffer->GetCreateReason() : "";
        return Fail("could not create the shared frame block " + block + " (" + std::to_string(options.m_nSlots) +
                    " slots of " + std::to_string(width) + " x " + std::to_string(height) + " x " +
                    std::to_string(channels) + " bytes)" + (reason.empty() ? "" : ": " + reason));
    }

    if (options.m_nTrigger >= 0) {
        control->SetTriggerMode(options.m_nTrigger, 1);
    }
    const bool softTrigger = options.m_dSoftTrigger > 0.0;
    if (softTrigger) {
        control->SetTriggerSource(0);  // 0: the software trigger
    }
    if (options.m_bExposure && control->SetExposureTime(options.m_dExposure) != 1) {
        if (control->GetTriggerMode() == 0) {
            return Fail("exposure time refused: trigger mode 0 has no exposure control");
        }
        return Fail(WithReason("exposure time refused by the frame grabber"));
    }
    control->SetFlipMode(options.m_nFlip);

    const bool snap = options.m_nSnap > 0;
    const bool terminal = camctl_tools::StdoutIsTerminal();
    COutput output;
    if (!options.m_bQuiet) {
        char what[64];
        if (snap) {
            std::snprintf(what, sizeof(what), "snapping %d frames", options.m_nSnap);
        } else {
            std::snprintf(what, sizeof(what), "grabbing for %g s", options.m_dSeconds);
        }
        std::printf("camgrab: camera %d, %d x %d, %d byte%s per pixel, %d slots in block %s; %s\n", options.m_nCamera,
                    width, height, channels, channels == 1 ? "" : "s", options.m_nSlots, block.c_str(), what);
        output.Flush();  // a failure requests the stop: the loop below then ends at once
    }

    const Clock::time_point start = Clock::now();
    std::unique_ptr<CSnapRunner> snapRunner;
    if (snap) {
        const double limitMs = options.m_bSeconds ? std::ceil(options.m_dSeconds * 1000.0) : 2147483647.0;
        snapRunner.reset(new (std::nothrow) CSnapRunner(control, options.m_nSnap,
                                                        static_cast<unsigned int>(std::min(limitMs, 2147483647.0))));
        if (!snapRunner) {
            return Fail("out of memory");
        }
    } else {
        const int started = control->Grab();
        if (started != 1) {
            return StartFailure(started, options.m_nCamera);
        }
    }

    // Sleeps until the next event (the time is up, the counted acquisition is over, a stop is
    // requested, the next status line is due) and draws the status line meanwhile.
    const Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.m_dSeconds));
    const Clock::duration refresh = terminal ? std::chrono::milliseconds(250) : std::chrono::seconds(1);
    const Clock::duration abortRetry = std::chrono::milliseconds(50);
    Clock::time_point nextStatus = start + refresh;
    // The rate is taken over about the last second, from the counts of earlier status lines.
    std::deque<std::pair<Clock::time_point, long long>> counts = {{start, 0}};
    std::size_t drawn = 0;
    bool interrupted = false;
    // The software trigger: fired from here, since the controller's interface has no such call.
    const Clock::duration triggerPeriod = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(softTrigger ? 1.0 / options.m_dSoftTrigger : 1.0));
    Clock::time_point nextTrigger = softTrigger ? start : Clock::time_point::max();
    std::string triggerFailure;
    for (;;) {
        Clock::time_point now = Clock::now();
        if (triggerFailure.empty() && now >= nextTrigger) {
            if (SapSimulator::FireSoftwareTrigger() == 0) {
                triggerFailure = WithReason("--soft-trigger failed");
            }
            nextTrigger = std::max(nextTrigger + triggerPeriod, now);
            now = Clock::now();
        }
        if (snap && snapRunner->IsDone()) {
            break;
        }
        if (camctl_tools::StopRequested() || !triggerFailure.empty()) {
            interrupted = interrupted || camctl_tools::StopRequested();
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
        if (!options.m_bQuiet && now >= nextStatus) {
            const long long frames = observer.GetFrames();
            while (counts.size() > 1 && now - counts[1].first >= std::chrono::seconds(1)) {
                counts.pop_front();
            }
            const double dt = std::chrono::duration<double>(now - counts.front().first).count();
            const CFigures figures{frames, dt > 0 ? static_cast<double>(frames - counts.front().second) / dt : 0.0,
                                   control->GetFrameIndex(), LoadBlockHeader(control).m_nFrameNumber};
            const std::string line = FormatFigures(figures, block);
            if (terminal) {
                std::printf("\r%s%*s", line.c_str(), static_cast<int>(drawn > line.size() ? drawn - line.size() : 0),
                            "");
                drawn = line.size();
            } else {
                std::printf("%s\n", line.c_str());
            }
            output.Flush();  // a failure requests the stop
            counts.emplace_back(now, frames);
            nextStatus = now + refresh;
        }
        Clock::time_point wake = snap ? Clock::time_point::max() : deadline;
        if (!options.m_bQuiet) {
            wake = std::min(wake, nextStatus);
        }
        wake = std::min(wake, nextTrigger);
        camctl_tools::WaitForWakeUp(wake);
    }
    const int snapped = snap ? snapRunner->GetResult() : 1;
    snapRunner.reset();
    holder.Stop();
    const Clock::time_point end = Clock::now();
    if (drawn > 0 && !output.Failed()) {
        std::printf("\n");
        output.Flush();
    }
    if (!triggerFailure.empty()) {
        return Fail(triggerFailure);
    }
    if (snapped != 1) {
        return StartFailure(snapped, options.m_nCamera);
    }

    const long long frames = observer.GetFrames();
    const double elapsed = std::chrono::duration<double>(end - start).count();
    const CFigures figures{frames, elapsed > 0 ? static_cast<double>(frames) / elapsed : 0.0, control->GetFrameIndex(),
                           LoadBlockHeader(control).m_nFrameNumber};
    char summary[320];
    std::snprintf(summary, sizeof(summary),
                  "camgrab: %s%lld frames stored in %.2f s (%.1f fps), newest slot %s, "
                  "frame number %d, block %s\n",
                  interrupted ? "interrupted; " : "", frames, elapsed, figures.m_dFps,
                  SlotText(figures.m_nSlot).c_str(), figures.m_nFrameNumber, block.c_str());
    output.Put(summary);

    // A counted acquisition stopped before its end did not do what it was asked.
    int result = snap && interrupted ? kExitInterrupted : 0;
    // A snap that returned at its time limit without all its frames; fewer frames before the
    // limit are frames the grabber dropped.
    if (snap && !interrupted && options.m_bSeconds && frames < options.m_nSnap && elapsed >= options.m_dSeconds) {
        char seconds[32];
        std::snprintf(seconds, sizeof(seconds), "%g", options.m_dSeconds);
        result = Fail("only " + std::to_string(frames) + " of " + std::to_string(options.m_nSnap) +
                      " frames arrived within " + seconds + " s");
    }
    if (!options.m_strSave.empty()) {
        if (control->GetImageAddress() == nullptr) {
            result = Fail("no frame to save to " + options.m_strSave + ": none arrived");
        } else if (control->SaveImage(CString(options.m_strSave.c_str())) != 1) {
            const std::string reason = CZeqImageStandIn::GetLastError();
            result = Fail("could not save the newest frame to " + options.m_strSave + ": " +
                          (reason.empty() ? std::string("the image library refused it") : reason));
        } else if (!options.m_bQuiet) {
            output.Put("camgrab: saved the newest frame (slot " + std::to_string(control->GetFrameIndex()) + ") to " +
                       options.m_strSave + "\n");
        }
    }
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    return camctl_tools::RunTool<COptions>("camgrab", argc, argv, ParseOptions, PrintHelp, [](COptions& options) {
        camctl_tools::InstallStopHandlers();
        return Run(options);
    });
}
