// Benchmarks of camview: its CPU per served frame and the latency from a frame stored to its bytes
// received by a client on loopback, while the client pulls the live feed, beside the limits of the
// same run (the frame's bytes over a bare loopback TCP connection, and a memcpy of them); and the
// frames a page in headless Chromium draws per second.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "CameraBlock.h"

// Each benchmark first builds a rig: a configuration file is written, one child process fills a
// shared camera block, and a second child serves that block over HTTP on a port read from its
// output. A client in this process then asks for frames over one kept connection, passing the
// sequence number of the last answer into the next request. CPU time comes from /proc for the
// serving process, and elapsed time from the steady clock. The rig lives to the end of the
// benchmark function, whose return ends both children and removes the file. The declared environ
// is handed to the children, so they inherit this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct CGeometry {
    int m_nWidth;
    int m_nHeight;
    int m_nBytesPerPixel;
    // The cast on the first factor makes the whole product a std::size_t: 4096 x 3000 x 1 gives
    // 12288000 bytes.
    std::size_t Bytes() const { return static_cast<std::size_t>(m_nWidth) * m_nHeight * m_nBytesPerPixel; }
};

const CGeometry kGeometries[] = {{640, 480, 1}, {640, 480, 3}, {1920, 1080, 3}, {4096, 3000, 1}};
// The 300 requests of a run therefore take about five seconds at 60 frames per second when each
// one waits for a new frame.
constexpr int kFrameRate = 60;  // of the camera whose frames are pulled: each frame is waited for
constexpr int kFrames = 300;    // pulled per run

std::string ProgramFolder()
{
    // An empty CAMCTL_BIN counts as unset. Without it, the programs are looked for in the folder
    // that holds this executable, whatever the working directory is.
    if (const char* set = std::getenv("CAMCTL_BIN"); set != nullptr && *set != '\0') {
        return set;
    }
    char path[4096];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return ".";
    }
    std::string self(path, static_cast<std::size_t>(length));
    // Cuts at the last slash and drops it: /opt/x/bench gives /opt/x, to which callers add
    // "/camgrab" or "/camview".
    return self.substr(0, self.rfind('/'));
}

// This value is compared with the X-Receive-Time header, so both must count nanoseconds from the
// epoch of the system clock. The steady clock used for durations elsewhere has no such shared
// epoch.
std::uint64_t NowNs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The CPU time of every thread of a process so far, in nanoseconds (the scheduler's own count).
double CpuNs(int pid)
{
    // Callers take the difference of two calls. That difference is the CPU spent in between as
    // long as the same threads live through both calls, since a thread that has ended is no longer
    // listed and its time drops out of the sum.
    double total = 0.0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = ::opendir(tasks.c_str());
    if (folder == nullptr) {
        // A pid with no such folder, such as the -1 of a child that did not start, counts as no
        // CPU time.
        return 0.0;
    }
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        // Only the first number of schedstat is read: the nanoseconds the thread has spent on a
        // CPU. A thread that ends between the listing and this read fails the extraction and adds
        // nothing.
        double ran = 0.0;
        if (stat >> ran) {
            total += ran;
        }
    }
    ::closedir(folder);
    return total;
}

// A program run in the background with its standard output on a pipe; ended by the destructor.
class CChild {
public:
    CChild(const std::string& program, std::vector<std::string> args)
    {
        int out[2];
        // With O_CLOEXEC neither end of the pipe leaks into a spawned program; the copy that dup2
        // makes on descriptor 1 does stay open across the exec. If the pipe fails, the pid and the
        // descriptor keep their -1, and WaitForLine returns empty at once.
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // The program becomes argv[0]. It must go in before the pointers below are taken, because
        // inserting moves the strings; args then has to stay unchanged until the spawn has
        // returned.
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        // posix_spawn does not search PATH, so program must be a path. On failure the pid is set
        // to -1, which the destructor and CpuNs can both handle.
        if (::posix_spawn(&m_nPid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            m_nPid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The parent has closed its write end by now, so a read reports the end of the output once
        // the child's side is closed, instead of blocking on a pipe this process itself holds
        // open.
        m_nOut = out[0];
    }
    ~CChild()
    {
        // The test matters: kill with a pid of -1 would signal every process this one may signal.
        // waitpid then waits without a time limit for the child to end and reaps it.
        if (m_nPid > 0) {
            ::kill(m_nPid, SIGTERM);
            ::waitpid(m_nPid, nullptr, 0);
        }
        if (m_nOut >= 0) {
            ::close(m_nOut);
        }
    }
    // An object owns one process and one descriptor; a copy would signal and close them a second
    // time.
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;
    int Pid() const { return m_nPid; }

    // Reads output until a line holds text: that line, or empty after timeoutMs.
    std::string WaitForLine(const std::string& text, int timeoutMs)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string line;
        // Polling in slices of 100 ms lets the deadline be checked again while the child is
        // silent. The end of the output leaves the loop early, so an empty result means either a
        // timeout or a child that has closed its output.
        while (m_nOut >= 0 && Clock::now() < deadline) {
            pollfd ready = {m_nOut, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) {
                continue;
            }
            char c;
            // Reading one byte at a time takes nothing beyond the newline, so later output stays
            // in the pipe for the next call. A last line without a newline is not matched.
            if (::read(m_nOut, &c, 1) != 1) {
                break;
            }
            if (c != '\n') {
                line += c;
            } else if (line.find(text) != std::string::npos) {
                return line;
            } else {
                line.clear();
            }
        }
        return std::string();
    }

private:
    int m_nPid = -1;
    int m_nOut = -1;
};

// camgrab on a simulated camera of a geometry and rate, and camview serving its block.
class CRig {
public:
    CRig(const CGeometry& geometry, double frameRate)
    {
        const std::string folder = ProgramFolder();
        // Deriving the number from the pid keeps benchmark processes running side by side apart in
        // most cases: pid 12345 gives camera 7345, and the range is 7000 to 8999.
        const int camera = 7000 + static_cast<int>(::getpid() % 2000);
        m_strBlock = CameraControllerBlockName(camera);
        m_strCamera = "/tmp/camview_bench_" + std::to_string(::getpid()) + ".cfg";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before camgrab is started with its path.
        std::ofstream(m_strCamera) << "width = " << geometry.m_nWidth << "\nheight = " << geometry.m_nHeight
                                   << "\nbytes_per_pixel = " << geometry.m_nBytesPerPixel
                                   << "\nframe_rate = " << frameRate << "\npattern = bars\n";
        m_pGrab = std::make_unique<CChild>(
            folder + "/camgrab",
            std::vector<std::string>{"--config", m_strCamera, "--camera", std::to_string(camera), "--seconds", "3600"});
        // The block is opened only after this line has appeared. Each failure in the constructor
        // sets m_strError and returns, so callers must check Error() before they use the port.
        if (m_pGrab->WaitForLine("camgrab: camera", 20000).empty()) {
            m_strError = "camgrab did not start (" + folder + "/camgrab)";
            return;
        }
        CCameraBlockReader reader;
        if (reader.Open(m_strBlock.c_str()) != 1) {
            m_strError = "no block " + m_strBlock;
            return;
        }
        // Waits until the block counts a stored frame, and gives up as soon as WaitForFrame
        // returns anything but 1.
        while (reader.LoadState().m_nFramesStored == 0 && reader.WaitForFrame(20000) == 1) {
        }
        m_pView = std::make_unique<CChild>(folder + "/camview",
                                           std::vector<std::string>{m_strBlock, "--listen", "127.0.0.1:0"});
        // The port is whatever follows the last colon of this line: one ending in ":41234" gives
        // 41234. A timeout returns an empty line, which has no colon and so takes the error branch
        // as well.
        const std::string line = m_pView->WaitForLine("camview: serving", 20000);
        const std::string::size_type colon = line.rfind(':');
        if (colon == std::string::npos) {
            m_strError = "camview did not start (" + folder + "/camview)";
            return;
        }
        m_nPort = std::atoi(line.c_str() + colon + 1);
    }
    ~CRig()
    {
        // The reader of the block ends before its writer, and the configuration file goes last.
        // Each reset waits until its process has exited.
        m_pView.reset();
        m_pGrab.reset();
        std::remove(m_strCamera.c_str());
    }
    const std::string& Error() const { return m_strError; }
    const std::string& Block() const { return m_strBlock; }
    int Port() const { return m_nPort; }
    int ViewPid() const { return m_pView ? m_pView->Pid() : -1; }

private:
    std::string m_strCamera;
    std::string m_strBlock;
    std::string m_strError;
    std::unique_ptr<CChild> m_pGrab;
    std::unique_ptr<CChild> m_pView;
    int m_nPort = -1;
};

// A plain HTTP/1.1 client on one kept connection that reads a response with a few large reads, so
// that the figures are camview's rather than a client's.
class CFeedClient {
public:
    // The 64 KiB buffer must hold the complete response headers. If they do not fit, recv is
    // called with no room left, returns 0, and Get fails.
    explicit CFeedClient(int port) : m_Buffer(1 << 16)
    {
        m_nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_nSocket >= 0 && ::connect(m_nSocket, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(m_nSocket);
            // Get tests for this -1, so a failed connection shows up as a status of -1 on the
            // first request.
            m_nSocket = -1;
        }
    }
    ~CFeedClient()
    {
        if (m_nSocket >= 0) {
            ::close(m_nSocket);
        }
    }
    CFeedClient(const CFeedClient&) = delete;
    CFeedClient& operator=(const CFeedClient&) = delete;

    // GET path: the status, -1 on failure; then Header and Body give the response's.
    int Get(const std::string& path)
    {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (m_nSocket < 0 ||
            ::send(m_nSocket, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            return -1;
        }
        std::size_t have = 0;
        std::string::size_type end = std::string::npos;
        while (end == std::string::npos) {
            // One read may bring part of the headers, or the headers together with the start of
            // the body. The search covers everything received so far, so a blank line split
            // between two reads is still found.
            const ssize_t n = ::recv(m_nSocket, m_Buffer.data() + have, m_Buffer.size() - have, 0);
            if (n <= 0) {
                return -1;
            }
            have += static_cast<std::size_t>(n);
            end = std::string_view(m_Buffer.data(), have).find("\r\n\r\n");
        }
        // Keeps the line break of the last header but not the blank line, so that each header, the
        // last included, ends in the break that Header searches for.
        m_strHeaders.assign(m_Buffer.data(), end + 2);
        // A missing Content-Length reads as an empty string and so as 0, which makes the body
        // empty.
        const std::size_t length = std::strtoull(Header("Content-Length").c_str(), nullptr, 10);
        // The body buffer only grows, so repeated frames of one size cause no further allocation.
        // After a shorter response, the bytes past its length are left over from an earlier one.
        if (m_Body.size() < length) {
            m_Body.resize(length);
        }
        // Body bytes that arrived with the headers are copied first; the loop then reads exactly
        // the rest straight into the body, leaving the connection at the start of the next
        // response.
        std::size_t got = std::min(length, have - (end + 4));
        std::memcpy(m_Body.data(), m_Buffer.data() + end + 4, got);
        while (got < length) {
            const ssize_t n = ::recv(m_nSocket, m_Body.data() + got, length - got, 0);
            if (n <= 0) {
                return -1;
            }
            got += static_cast<std::size_t>(n);
        }
        return std::atoi(m_strHeaders.c_str() + 9);  // "HTTP/1.1 200"
    }
    std::string Header(const std::string& key) const
    {
        // The match is exact, including upper and lower case, and needs a line break before the
        // key, so the tail of a longer name does not match. The 4 added below covers that break
        // plus the colon and space.
        const std::string::size_type at = m_strHeaders.find("\r\n" + key + ": ");
        if (at == std::string::npos) {
            return std::string();
        }
        const std::string::size_type start = at + key.size() + 4;
        return m_strHeaders.substr(start, m_strHeaders.find("\r\n", start) - start);
    }
    // The pointer holds until the next Get, which overwrites the bytes and may move the buffer.
    const char* Body() const { return m_Body.data(); }

private:
    int m_nSocket = -1;
    std::vector<char> m_Buffer;
    std::vector<char> m_Body;
    std::string m_strHeaders;
};

// Takes its values by copy because it sorts them. The index is rounded down and capped at the last
// element: of 300 values, 0.5 picks index 150 and 0.99 picks index 297.
double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(static_cast<double>(values.size()) * fraction))];
}

// The limit beside the latency: the same bytes written by one thread to a loopback TCP connection
// and read whole by another, from the start of the write to the end of the read (microseconds).
std::vector<double> LoopbackTransfers(std::size_t bytes, int rounds)
{
    std::vector<double> times;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at 0, so the system picks a free one; getsockname writes it back into
    // address, which the sender then connects to.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) {
            ::close(listener);
        }
        return times;
    }
    const int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(sender);
        ::close(listener);
        return times;
    }
    const int receiver = ::accept(listener, nullptr, nullptr);
    std::vector<char> out(bytes, 1);
    std::vector<char> in(bytes);
    // Sized beforehand so that neither thread resizes it while the other uses it. The sender fills
    // an entry before sending that round's bytes, and the reader uses it after receiving all of
    // them.
    std::vector<Clock::time_point> started(static_cast<std::size_t>(rounds));
    std::thread reading([&] {
        for (int round = 0; round < rounds; ++round) {
            std::size_t got = 0;
            while (got < bytes) {
                const ssize_t n = ::recv(receiver, in.data() + got, bytes - got, 0);
                if (n <= 0) {
                    return;
                }
                got += static_cast<std::size_t>(n);
            }
            const Clock::time_point done = Clock::now();
            // Only the reading thread touches times until the join below, after which the function
            // returns it.
            times.push_back(std::chrono::duration<double, std::micro>(done - started[round]).count());
            ::send(receiver, "k", 1, MSG_NOSIGNAL);  // the sender starts the next round after this
        }
    });
    for (int round = 0; round < rounds; ++round) {
        started[round] = Clock::now();
        std::size_t sent = 0;
        while (sent < bytes) {
            const ssize_t n = ::send(sender, out.data() + sent, bytes - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        char ack;
        // Waiting for the one-byte answer keeps rounds from overlapping; otherwise a round's start
        // could be taken while earlier bytes were still queued, and its time would include them.
        if (::recv(sender, &ack, 1, 0) != 1) {
            break;
        }
    }
    reading.join();
    ::close(sender);
    ::close(receiver);
    ::close(listener);
    return times;
}

// The other limit: one memcpy of the frame's bytes, the copy out of the slot (microseconds).
double MemcpyMicroseconds(std::size_t bytes)
{
    // Filling both vectors writes to all their memory first, so the timed copies do not pay for
    // the first touch of fresh pages.
    std::vector<char> from(bytes, 1), to(bytes, 0);
    std::vector<double> times;
    for (int round = 0; round < 50; ++round) {
        const Clock::time_point start = Clock::now();
        std::memcpy(to.data(), from.data(), bytes);
        // Together with ClobberMemory this makes the compiler treat the copied bytes as used, so
        // it cannot drop the memcpy.
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return Percentile(times, 0.5);
}

// A client pulls the live feed of a camera at kFrameRate, one frame after the other, as the page
// does; per frame: the time from its receive time to the end of its bytes at the client.
void BM_CamviewFeed(benchmark::State& state, CGeometry geometry)
{
    CRig rig(geometry, kFrameRate);
    if (!rig.Error().empty()) {
        state.SkipWithError(rig.Error().c_str());
        return;
    }
    CFeedClient client(rig.Port());
    const std::string feed = "/frame/" + rig.Block();
    std::string after = "0";
    std::vector<double> latencies;
    double cpu = 0.0;
    std::uint64_t served = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        // A first frame outside the measurement: the connection and camview's first look.
        if (client.Get(feed + "?after=0") != 200) {
            state.SkipWithError("the feed does not answer");
            return;
        }
        // Starting from the sequence number of this first answer, each request below asks for what
        // comes after the last frame received.
        after = client.Header("X-Sequence");
        const double cpuBefore = CpuNs(rig.ViewPid());
        const Clock::time_point start = Clock::now();
        for (int frame = 0; frame < kFrames; ++frame) {
            const int status = client.Get(feed + "?after=" + after);
            // Taken before the status and headers are looked at, so that parsing them is not part
            // of the latency.
            const std::uint64_t received = NowNs();
            // A failed request adds no latency and no served frame, yet its time stays in seconds
            // and its CPU in cpu. The loop counts requests, so fewer than kFrames frames may be
            // served.
            if (status != 200) {
                continue;
            }
            after = client.Header("X-Sequence");
            const std::uint64_t stored = std::strtoull(client.Header("X-Receive-Time").c_str(), nullptr, 10);
            latencies.push_back(static_cast<double>(received - stored) / 1e3);
            benchmark::DoNotOptimize(client.Body());
            ++served;
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        cpu += CpuNs(rig.ViewPid()) - cpuBefore;
    }
    // Measured after the timed loop, while camgrab and camview are still running because the rig
    // lives until the function returns.
    const std::vector<double> loopback = LoopbackTransfers(geometry.Bytes(), 200);
    state.counters["frames_per_s"] = static_cast<double>(served) / seconds;
    // CPU is summed in nanoseconds: 250 ms over 300 frames gives about 833 microseconds per frame.
    // The lower bound of 1 avoids a division by zero when nothing was served.
    state.counters["cpu_per_frame_us"] = cpu / 1e3 / static_cast<double>(std::max<std::uint64_t>(served, 1));
    // 1.0 means one core kept busy throughout; 0.25 s of CPU over a run of 5 s gives 0.05.
    state.counters["cpu_of_a_core"] = cpu / 1e9 / seconds;
    state.counters["latency_median_us"] = Percentile(latencies, 0.5);
    state.counters["latency_p99_us"] = Percentile(latencies, 0.99);
    state.counters["loopback_median_us"] = Percentile(loopback, 0.5);
    state.counters["loopback_p99_us"] = Percentile(loopback, 0.99);
    state.counters["memcpy_us"] = MemcpyMicroseconds(geometry.Bytes());
}

// The fastest the feed goes: the camera at full speed, the client taking frame after frame.
void BM_CamviewFeedFullSpeed(benchmark::State& state, CGeometry geometry)
{
    CRig rig(geometry, 0);
    if (!rig.Error().empty()) {
        state.SkipWithError(rig.Error().c_str());
        return;
    }
    CFeedClient client(rig.Port());
    const std::string feed = "/frame/" + rig.Block();
    std::string after = "0";
    std::uint64_t served = 0;
    double seconds = 0.0;
    double cpu = 0.0;
    for (auto _ : state) {
        const double cpuBefore = CpuNs(rig.ViewPid());
        const Clock::time_point start = Clock::now();
        // Unlike the paced feed, there is no request outside the timing here: the first of these
        // 900, with after=0, is counted too.
        for (int frame = 0; frame < kFrames * 3; ++frame) {
            if (client.Get(feed + "?after=" + after) != 200) {
                continue;
            }
            after = client.Header("X-Sequence");
            ++served;
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        cpu += CpuNs(rig.ViewPid()) - cpuBefore;
    }
    state.counters["frames_per_s"] = static_cast<double>(served) / seconds;
    state.counters["cpu_per_frame_us"] = cpu / 1e3 / static_cast<double>(std::max<std::uint64_t>(served, 1));
}

// A page in headless Chromium for a few seconds, the camera at full speed: the frames it drew over
// the whole run of the browser, start included (so a lower bound of the page's rate).
void BM_CamviewPageInChromium(benchmark::State& state, CGeometry geometry)
{
    const char* chromium = std::getenv("CAMCTL_CHROMIUM");
    const std::string browser = chromium != nullptr && *chromium != '\0' ? chromium : "/usr/bin/chromium";
    // Checked before the rig is built, so a machine without the browser skips this without
    // starting any process.
    if (::access(browser.c_str(), X_OK) != 0) {
        state.SkipWithError("no Chromium (/usr/bin/chromium or CAMCTL_CHROMIUM)");
        return;
    }
    CRig rig(geometry, 0);
    if (!rig.Error().empty()) {
        state.SkipWithError(rig.Error().c_str());
        return;
    }
    const std::string profile = "/tmp/camview_bench_profile_" + std::to_string(::getpid());
    double frames = 0.0;
    double seconds = 0.0;
    for (auto _ : state) {
        std::vector<std::string> args = {"--headless",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--user-data-dir=" + profile,
                                         "--window-size=1000,800",
                                         "--virtual-time-budget=3000",
                                         "--dump-dom",
                                         "http://127.0.0.1:" + std::to_string(rig.Port()) + "/"};
        // Chromium refuses to run as root with its sandbox on. The order of the flags does not
        // matter, and CChild puts the program's own name in front of them.
        if (::geteuid() == 0) {
            args.insert(args.begin(), "--no-sandbox");
        }
        const Clock::time_point start = Clock::now();
        CChild browserRun(browser, args);
        // The page is printed as text by --dump-dom once the virtual time is used up, and the wait
        // ends at the line that holds the counter. The clock is read right after it, so ending the
        // browser is not timed.
        const std::string line = browserRun.WaitForLine("id=\"frames-shown\">", 120000);
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        const std::string::size_type at = line.find("id=\"frames-shown\">");
        // The marker is 18 characters long, so the number starts right behind it and atof stops at
        // the first character that is not part of it. If no line was found, the run adds its time
        // but no frames.
        frames += at == std::string::npos ? 0.0 : std::atof(line.c_str() + at + 18);
    }
    std::error_code ignored;
    // Each browser was ended and reaped by its destructor within the loop, so it no longer writes
    // here. The error code overload keeps a failed removal from throwing.
    std::filesystem::remove_all(profile, ignored);
    state.counters["page_frames_per_s"] = frames / seconds;
}

// Runs before RunSpecifiedBenchmarks, which sees only what is registered by then. A name reads
// like BM_CamviewFeed/640x480x3.
void Register()
{
    for (const CGeometry& geometry : kGeometries) {
        const std::string name = std::to_string(geometry.m_nWidth) + "x" + std::to_string(geometry.m_nHeight) + "x" +
                                 std::to_string(geometry.m_nBytesPerPixel);
        // One iteration is enough because each benchmark loops over its own hundreds of requests.
        // Real time is reported because the work is done in other processes and much of the time
        // here is spent waiting.
        benchmark::RegisterBenchmark(("BM_CamviewFeed/" + name).c_str(), BM_CamviewFeed, geometry)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_CamviewFeedFullSpeed/" + name).c_str(), BM_CamviewFeedFullSpeed, geometry)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("BM_CamviewPageInChromium/640x480x1", BM_CamviewPageInChromium, kGeometries[0])
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv)
{
    Register();
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the options it knows from argv, so whatever is left besides the
    // program name is reported and ends the program with 1 before anything runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
