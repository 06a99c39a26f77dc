// camrig: drives the cameras of a rig file together: connects all, starts all, triggers them at once, stops all.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "CameraBlock.h"
#include "CameraControl.h"
#include "CameraControlInfo.h"
#include "ToolCamera.h"
#include "ToolConsole.h"
#include "ToolFrameGrabber.h"
#include "ToolOptions.h"
#include "ToolSignals.h"

#ifndef CAMCTL_CAMERA_DIR
#define CAMCTL_CAMERA_DIR "../share/CameraControl/cameras"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using camctl_tools::CToolOption;
using camctl_tools::ParseDouble;
using camctl_tools::ParseInt;

const int kExitFailure = 1;
using camctl_tools::kMostBuffers;

// One camera of the rig, as its section of the rig file gives it.
// A camera of the rig file: its number and the settings of its section
// (camctl_tools::CCameraSettings).
struct CRigCamera : camctl_tools::CCameraSettings {
    int m_nLine = 0;  // of its section header, for messages
    int m_nCamera = 0;
};

struct COptions {
    std::string m_strRig;
    double m_dSoftTrigger = 0.0;  // triggers per second; 0: none
    long long m_nTriggers = 0;    // with --soft-trigger: end after this many; 0: no limit
    double m_dSeconds = 5.0;
    bool m_bSeconds = false;
    bool m_bQuiet = false;
};

std::string CameraFolder()
{
    std::string folder = camctl_tools::ExecutableDirectory();
    if (!folder.empty()) {
        folder += "/";
    }
    return std::filesystem::path(folder + CAMCTL_CAMERA_DIR).lexically_normal().make_preferred().string();
}

void PrintHelp()
{
    std::printf(
        "Usage: camrig RIGFILE [options]\n"
        "Drives the cameras of a rig file together: connects every camera first (one that fails fails\n"
        "the rig, before any starts), starts them one right after the other, shows a status line per\n"
        "camera, and stops them together. Each camera publishes its frames in its block\n"
        "Sapera_NN_SCAN_000, as camgrab does; a rig reader (CCameraRigReader, camctl_frames.RigReader)\n"
        "reads them as matched sets.\n"
        "\n"
        "The rig file has a section per camera:\n"
        "  [camera 1]          the camera number: names the block and is the controller index\n"
        "  config = FILE       its camera file (relative: to the rig file's folder, else to the\n"
        "                      installed cameras, %s)\n"
        "  buffers = N         grabber buffers, 1 to %d (default 2)\n"
        "  slots = N           frame slots in its block (default 10)\n"
        "  flip = MODE         0 as delivered, 1 upside down, 2 mirrored, 3 both (default 0)\n"
        "  trigger = MODE      trigger mode 0, 1 or 2 (default 1; 2 under --soft-trigger)\n"
        "  exposure = T        exposure time, in the frame grabber's units\n"
        "  server = N, resource = N   where the camera is (default 0, 0)\n"
        "Lines starting with # are comments.\n"
        "\n"
        "  --soft-trigger HZ  fire every camera's software trigger at once, HZ times a second, from\n"
        "                     one thread (every camera in trigger mode 2, source software)\n"
        "  --triggers N       with --soft-trigger: fire N triggers, then end once every camera has\n"
        "                     stored or dropped its N frames (or --seconds has passed)\n"
        "  --seconds S        run for S seconds (default 5; with --triggers the longest wait)\n"
        "  --quiet            no status lines; the summary and errors still show\n"
        "  --help             this text\n"
        "\n"
        "Ctrl-C, SIGTERM and SIGHUP stop every camera and release the blocks as at a normal end.\n"
        "Exit status: 0 when the rig ran its course (ended early by a signal included), 1 when\n"
        "something failed (the camera and the reason are printed), 2 for a bad command line or rig file.\n",
        CameraFolder().c_str(), kMostBuffers);
}

std::string Trim(const std::string& text)
{
    const std::string::size_type first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return std::string();
    }
    const std::string::size_type last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// A relative camera file: beside the rig file where it is there, else among the installed cameras.
std::string ResolveConfig(const std::string& rigFile, const std::string& config)
{
    const std::filesystem::path path(config);
    if (path.is_absolute()) {
        return config;
    }
    std::error_code ignored;
    const std::filesystem::path beside = std::filesystem::path(rigFile).parent_path() / path;
    if (std::filesystem::exists(beside, ignored)) {
        return beside.lexically_normal().string();
    }
    const std::filesystem::path installed = std::filesystem::path(CameraFolder()) / path;
    if (std::filesystem::exists(installed, ignored)) {
        return installed.lexically_normal().string();
    }
    return beside.lexically_normal().string();  // Connect says it is missing
}

// Reads the rig file: true with the cameras, or false with a message naming the line.
bool ReadRig(const std::string& path, std::vector<CRigCamera>& cameras, std::string& error)
{
    std::ifstream file(path);
    if (!file) {
        error = "cannot read the rig file " + path;
        return false;
    }
    std::string line;
    int number = 0;
    const auto refuse = [&](const std::string& message) {
        error = path + " line " + std::to_string(number) + ": " + message;
        return false;
    };
    while (std::getline(file, line)) {
        ++number;
        const std::string text = Trim(line);
        if (text.empty() || text[0] == '#') {
            continue;
        }
        if (text[0] == '[') {
            int camera = 0;
            const std::string::size_type close = text.find(']');
            const std::string inside = close == std::string::npos ? std::string() : Trim(text.substr(1, close - 1));
            if (close != text.size() - 1 || inside.rfind("camera ", 0) != 0 ||
                !ParseInt(Trim(inside.substr(7)).c_str(), 0, 32767, camera)) {
                return refuse("a section is [camera N], N from 0 to 32767");
            }
            for (const CRigCamera& earlier : cameras) {
                if (earlier.m_nCamera == camera) {
                    return refuse("camera " + std::to_string(camera) + " comes twice (line " +
                                  std::to_string(earlier.m_nLine) + ")");
                }
            }
            CRigCamera entry;
            entry.m_nLine = number;
            entry.m_nCamera = camera;
            cameras.push_back(entry);
            continue;
        }
        const std::string::size_type equals = text.find('=');
        if (equals == std::string::npos) {
            return refuse("expected KEY = VALUE or [camera N]");
        }
        const std::string key = Trim(text.substr(0, equals));
        const std::string value = Trim(text.substr(equals + 1));
        if (cameras.empty()) {
            return refuse("\"" + key + "\" before the first [camera N]");
        }
        std::string expected;
        if (!camctl_tools::TakeCameraSetting(key, value, cameras.back(), expected)) {
            return refuse(expected.empty() ? "unknown key \"" + key + "\""
                                           : key + " wants " + expected + ", not \"" + value + "\"");
        }
    }
    if (cameras.empty()) {
        error = path + ": no [camera N] section";
        return false;
    }
    for (CRigCamera& camera : cameras) {
        if (camera.m_strConfig.empty()) {
            number = camera.m_nLine;
            return refuse("camera " + std::to_string(camera.m_nCamera) + " has no config");
        }
        camera.m_strConfig = ResolveConfig(path, camera.m_strConfig);
    }
    return true;
}

bool ParseOptions(int argc, char** argv, COptions& options, std::string& error)
{
    const auto take = [&options](const CToolOption& option, std::string& expected) {
        const std::string& arg = option.m_strName;
        const char* text = option.m_strValue.c_str();
        if (arg == "--quiet") {
            options.m_bQuiet = true;
            return true;
        }
        if (arg == "--soft-trigger") {
            expected = "a rate from 0.01 to 1000 per second";
            return ParseDouble(text, 0.01, 1000.0, options.m_dSoftTrigger);
        }
        if (arg == "--triggers") {
            expected = "a number from 1";
            int count = 0;
            const bool taken = ParseInt(text, 1, 2147483647, count);
            options.m_nTriggers = count;
            return taken;
        }
        expected = "a number of seconds above 0";  // --seconds
        options.m_bSeconds = ParseDouble(text, 0.001, 1e7, options.m_dSeconds);
        return options.m_bSeconds;
    };
    const auto word = [&options](const std::string& text, std::string& message) {
        if (!options.m_strRig.empty()) {
            message = "one rig file only, not also \"" + text + "\"";
            return false;
        }
        options.m_strRig = text;
        return true;
    };
    if (!camctl_tools::ReadOptions(argc, argv, {"--quiet"}, {"--soft-trigger", "--triggers", "--seconds"}, word, take,
                                   error)) {
        return false;
    }
    if (options.m_strRig.empty()) {
        error = "no rig file";
        return false;
    }
    if (options.m_nTriggers > 0 && options.m_dSoftTrigger <= 0.0) {
        error = "--triggers needs --soft-trigger";
        return false;
    }
    return true;
}

std::string WithReason(const std::string& what)
{
    const std::string reason = camctl_tools::FrameGrabberLastError();
    return reason.empty() ? what : what + ": " + reason;
}

// Counts the stored frames of one camera; called on its frame grabber's callback thread.
class CFrameCounter final : public ICameraControl2Parent {
public:
    void OnFrameGrabbed(int, int, int) override { m_nFrames.fetch_add(1, std::memory_order_relaxed); }
    long long GetFrames() const { return m_nFrames.load(std::memory_order_relaxed); }

private:
    std::atomic<long long> m_nFrames{0};
};

// A camera of the running rig: its controller (stopped, disconnected and deleted on the way out,
// so that its block is released whatever path the run takes), its frame count, and a reader of
// its own block for the counts of dropped frames.
//
// Threads: the main thread; the counter also on the camera's callback thread.
class CRigMember {
public:
    explicit CRigMember(const CRigCamera& camera)
        : m_Camera(camera), m_Counter(), m_Holder(), m_pControl(nullptr), m_Block()
    {
    }
    CRigMember(const CRigMember&) = delete;
    CRigMember& operator=(const CRigMember&) = delete;

    const CRigCamera& Camera() const { return m_Camera; }
    std::string Block() const { return CameraControllerBlockName(m_Camera.m_nCamera); }
    std::string Name() const { return "camera " + std::to_string(m_Camera.m_nCamera); }

    // Connects and sets the camera up: empty, or why it failed.
    std::string Connect(int triggerMode, bool softTrigger)
    {
        m_Holder.Reset(CameraControlNew(m_Camera.m_nCamera));
        m_pControl = m_Holder.Get();
        if (m_pControl == nullptr) {
            return "could not create the camera controller";
        }
        m_pControl->SetCC2P(&m_Counter);
        CCameraControlInfo info;
        info.m_nCameraNo = m_Camera.m_nCamera;
        info.m_strConfigFile = m_Camera.m_strConfig.c_str();
        info.m_nServerIndex = m_Camera.m_nServer;
        info.m_nResourceIndex = m_Camera.m_nResource;
        info.m_nBufferCount = m_Camera.m_nBuffers;
        info.m_nFrameCount = m_Camera.m_nSlots;
        switch (m_pControl->Connect(info)) {
            case 1:
                break;
            case 0:
                return "already connected";
            case -1:
                return "could not allocate the frame-grabber objects";
            case -2:
                return WithReason("camera configuration " + m_Camera.m_strConfig + " refused");
            default:
                return "connecting the camera failed";
        }
        if (m_pControl->GetImageAddress(0) == nullptr) {
            const CCameraBuffer* buffer = m_pControl->GetFrameBuffer();
            const std::string reason = buffer != nullptr ? buffer->GetCreateReason() : "";
            return "could not create the shared frame block " + Block() + (reason.empty() ? "" : ": " + reason);
        }
        if (triggerMode >= 0) {
            m_pControl->SetTriggerMode(triggerMode, 1);
        }
        if (softTrigger) {
            m_pControl->SetTriggerSource(0);  // 0: the software trigger
        }
        if (m_Camera.m_bExposure && m_pControl->SetExposureTime(m_Camera.m_dExposure) != 1) {
            return m_pControl->GetTriggerMode() == 0 ? "exposure time refused: trigger mode 0 has no exposure control"
                                                     : WithReason("exposure time refused by the frame grabber");
        }
        m_pControl->SetFlipMode(m_Camera.m_nFlip);
        m_Block.Open(Block().c_str());  // for the counts; the rig runs without it
        return std::string();
    }

    // Starts the continuous acquisition: empty, or why it did not start.
    std::string Start()
    {
        switch (m_pControl->Grab()) {
            case 1:
                return std::string();
            case -1:
                return "an acquisition is already running";
            case -2:
                return WithReason("the frame grabber refused to start the acquisition");
            default:
                return "the camera is not ready to acquire";
        }
    }
    // Ends a running transfer after the frame in progress; aborts it when that does not work.
    void Stop() { m_Holder.Stop(); }

    // Frames stored in the block (a frame the grabber gave no address for is counted dropped, though
    // the host is told of it); the host's own count where the block cannot be read.
    long long GetFrames() const
    {
        return m_Block.IsOpen() ? static_cast<long long>(m_Block.LoadState().m_nFramesStored) : m_Counter.GetFrames();
    }
    unsigned long long GetDropped() const
    {
        return m_Block.IsOpen() ? static_cast<unsigned long long>(m_Block.LoadState().m_nFramesDropped) : 0;
    }
    int GetSlot() const { return m_pControl->GetFrameIndex(); }
    int GetWidth() const { return m_pControl->GetWidth(); }
    int GetHeight() const { return m_pControl->GetHeight(); }
    int GetChannels() const { return m_pControl->GetChannels(); }

private:
    CRigCamera m_Camera;
    // Members go in reverse order: the block reader first, then the controller (stopped and
    // released by its holder while the counter it notifies is still there).
    CFrameCounter m_Counter;
    camctl_tools::CControllerHolder m_Holder;
    CCameraControl* m_pControl;  // the controller held
    CCameraBlockReader m_Block;
};

// The rig's software trigger: one thread that fires every camera's software trigger at once (one
// call reaches every camera of the process) at a steady rate, until stopped, until its count is
// fired, or until a camera refuses it. A late thread does not catch up in a burst: it goes on from
// the time it woke. The main thread is woken (camctl_tools::WakeUp) when it ends by itself.
//
// Threads: made, asked and destroyed by the main thread; the firing on its own thread.
class CTriggerThread {
public:
    CTriggerThread(double hz, long long count, int cameras)
        : m_Period(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz))),
          m_nCount(count),
          m_nCameras(cameras),
          m_Thread([this] { Run(); })
    {
    }
    ~CTriggerThread() { Finish(); }
    CTriggerThread(const CTriggerThread&) = delete;
    CTriggerThread& operator=(const CTriggerThread&) = delete;

    // Ends the firing (the trigger in progress is completed) and waits for the thread's end.
    void Finish()
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_bStop = true;
        }
        m_Changed.notify_all();
        if (m_Thread.joinable()) {
            m_Thread.join();
        }
    }

    long long GetFired() const { return m_nFired.load(std::memory_order_acquire); }
    bool IsDone() const { return m_bDone.load(std::memory_order_acquire); }
    // Why the firing ended early; empty when it did not.
    std::string GetFailure() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_strFailure;
    }

private:
    void Run()
    {
        Clock::time_point next = Clock::now();
        std::unique_lock<std::mutex> lock(m_Mutex);
        while (!m_bStop && (m_nCount == 0 || m_nFired.load(std::memory_order_relaxed) < m_nCount)) {
            if (m_Changed.wait_until(lock, next, [this] { return m_bStop; })) {
                break;
            }
            lock.unlock();
            const int reached = camctl_tools::FireSoftwareTrigger();
            lock.lock();
            if (reached < m_nCameras) {
                m_strFailure = WithReason("the software trigger reached " + std::to_string(reached) + " of " +
                                          std::to_string(m_nCameras) + " cameras");
                break;
            }
            m_nFired.fetch_add(1, std::memory_order_release);
            next = std::max(next + m_Period, Clock::now() - m_Period);
        }
        m_bDone.store(true, std::memory_order_release);
        lock.unlock();
        camctl_tools::WakeUp();
    }

    const Clock::duration m_Period;
    const long long m_nCount;
    const int m_nCameras;
    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_bStop = false;      // guarded by m_Mutex
    std::string m_strFailure;  // guarded by m_Mutex
    std::atomic<long long> m_nFired{0};
    std::atomic<bool> m_bDone{false};
    std::thread m_Thread;  // last: starts once the members it uses exist
};

int Fail(const std::string& message)
{
    std::fprintf(stderr, "camrig: %s\n", message.c_str());
    return kExitFailure;
}

// The status line of one camera.
std::string StatusLine(const CRigMember& member, long long frames, double fps)
{
    const int slot = member.GetSlot();
    char line[256];
    std::snprintf(line, sizeof line, "%s | frames %lld | %.1f fps | dropped %llu | slot %s | %s", member.Name().c_str(),
                  frames, fps, member.GetDropped(), slot >= 0 ? std::to_string(slot).c_str() : "-",
                  member.Block().c_str());
    return line;
}

int Run(const COptions& options)
{
    std::vector<CRigCamera> cameras;
    std::string error;
    if (!ReadRig(options.m_strRig, cameras, error)) {
        std::fprintf(stderr, "camrig: %s\n", error.c_str());
        return 2;
    }
    const bool softTrigger = options.m_dSoftTrigger > 0.0;
    for (const CRigCamera& camera : cameras) {
        if (softTrigger && camera.m_nTrigger >= 0 && camera.m_nTrigger != 2) {
            std::fprintf(stderr,
                         "camrig: %s line %d: camera %d has trigger = %d; --soft-trigger needs trigger mode 2\n",
                         options.m_strRig.c_str(), camera.m_nLine, camera.m_nCamera, camera.m_nTrigger);
            return 2;
        }
    }

    // Every camera is connected before any starts: one that fails fails the rig.
    std::vector<std::unique_ptr<CRigMember>> members;
    for (const CRigCamera& camera : cameras) {
        members.emplace_back(new (std::nothrow) CRigMember(camera));
        if (!members.back()) {
            return Fail("out of memory");
        }
        const int mode = camera.m_nTrigger >= 0 ? camera.m_nTrigger : (softTrigger ? 2 : -1);
        const std::string failure = members.back()->Connect(mode, softTrigger);
        if (!failure.empty()) {
            return Fail("camera " + std::to_string(camera.m_nCamera) + " (" + camera.m_strConfig + "): " + failure +
                        "; no camera was started");
        }
    }
    if (!options.m_bQuiet) {
        for (const auto& member : members) {
            std::printf("camrig: %s, %d x %d, %d byte%s per pixel, %d slots in block %s\n", member->Name().c_str(),
                        member->GetWidth(), member->GetHeight(), member->GetChannels(),
                        member->GetChannels() == 1 ? "" : "s", member->Camera().m_nSlots, member->Block().c_str());
        }
    }

    // Started one right after the other; under a software trigger the first trigger, after every
    // start, is the common start of their frames.
    const Clock::time_point start = Clock::now();
    for (const auto& member : members) {
        const std::string failure = member->Start();
        if (!failure.empty()) {
            for (const auto& started : members) {
                started->Stop();
            }
            return Fail(member->Name() + ": " + failure + "; every camera was stopped");
        }
    }
    const double startedMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::unique_ptr<CTriggerThread> trigger;
    if (softTrigger) {
        trigger.reset(new (std::nothrow) CTriggerThread(options.m_dSoftTrigger, options.m_nTriggers,
                                                        static_cast<int>(members.size())));
        if (!trigger) {
            return Fail("out of memory");
        }
    }
    if (!options.m_bQuiet) {
        char what[96];
        if (softTrigger) {
            std::snprintf(what, sizeof what, "software trigger at %g Hz", options.m_dSoftTrigger);
        } else {
            std::snprintf(what, sizeof what, "each camera's own trigger mode");
        }
        std::printf("camrig: started %zu cameras within %.1f ms; %s; running for %g s\n", members.size(), startedMs,
                    what, options.m_dSeconds);
        std::fflush(stdout);
    }

    const bool terminal = camctl_tools::StdoutIsTerminal();
    const Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.m_dSeconds));
    const Clock::duration refresh = terminal ? std::chrono::milliseconds(250) : std::chrono::seconds(1);
    Clock::time_point nextStatus = start + refresh;
    Clock::time_point lastStatus = start;
    std::vector<long long> lastFrames(members.size(), 0);
    bool drawn = false;
    bool interrupted = false;
    // Once the counted triggers are fired: how long the last frames may take to arrive.
    const Clock::duration settle = std::chrono::seconds(2);
    Clock::time_point settleEnd = Clock::time_point::max();
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (camctl_tools::StopRequested()) {
            interrupted = true;
            break;
        }
        if (now >= deadline) {
            break;
        }
        if (trigger && trigger->IsDone()) {
            if (!trigger->GetFailure().empty()) {
                break;
            }
            // Every camera has its frame of every trigger, stored or dropped; or the frames are late.
            const long long fired = trigger->GetFired();
            bool all = true;
            for (const auto& member : members) {
                all = all && member->GetFrames() + static_cast<long long>(member->GetDropped()) >= fired;
            }
            if (all || now >= settleEnd) {
                break;
            }
            settleEnd = std::min(settleEnd, now + settle);
        }
        if (!options.m_bQuiet && now >= nextStatus) {
            const double dt = std::chrono::duration<double>(now - lastStatus).count();
            if (terminal && drawn) {
                std::printf("\033[%zuA", members.size());  // back to the first camera's line
            }
            for (std::size_t i = 0; i < members.size(); ++i) {
                const long long frames = members[i]->GetFrames();
                const double fps = dt > 0 ? static_cast<double>(frames - lastFrames[i]) / dt : 0.0;
                std::printf("%s%s\n", StatusLine(*members[i], frames, fps).c_str(), terminal ? "\033[K" : "");
                lastFrames[i] = frames;
            }
            if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
                camctl_tools::RequestStop();  // an output that cannot be written ends the run
            }
            drawn = true;
            lastStatus = now;
            nextStatus = now + refresh;
        }
        Clock::time_point wake = deadline;
        if (!options.m_bQuiet) {
            wake = std::min(wake, nextStatus);
        }
        if (trigger && trigger->IsDone()) {
            wake = std::min(wake, now + std::chrono::milliseconds(10));  // the last frames come on their own
        }
        camctl_tools::WaitForWakeUp(wake);
    }
    // No trigger after the stop: the thread ends first, then every camera stops.
    long long fired = 0;
    std::string failure;
    if (trigger) {
        trigger->Finish();
        fired = trigger->GetFired();
        failure = trigger->GetFailure();
    }
    for (const auto& member : members) {
        member->Stop();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("camrig: %s%.2f s", interrupted ? "interrupted after " : "ran ", elapsed);
    if (softTrigger) {
        std::printf(", %lld software triggers fired", fired);
    }
    std::printf("\n");
    for (const auto& member : members) {
        const long long frames = member->GetFrames();
        std::printf("camrig: %s: %lld frames stored, %llu dropped (%.1f fps), block %s\n", member->Name().c_str(),
                    frames, member->GetDropped(), elapsed > 0 ? static_cast<double>(frames) / elapsed : 0.0,
                    member->Block().c_str());
    }
    std::fflush(stdout);
    if (!failure.empty()) {
        return Fail(failure);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return camctl_tools::RunTool<COptions>("camrig", argc, argv, ParseOptions, PrintHelp, [](COptions& options) {
        camctl_tools::InstallStopHandlers();
        return Run(options);
    });
}
