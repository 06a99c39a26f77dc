// Helpers of camserve's tests: processes in the background (camgrab, camserve, the clients), the
// clients that pull frames (ffmpeg, gst-launch-1.0 with rtspsrc), the bars they must show, and a
// bare RTSP connection for requests no real client sends.
#pragma once

#include <string>
#include <vector>

#include "TestSupport.h"

namespace serve_test {

// A program running in the background, its standard output and error read line by line, its
// process id known. Killed and reaped by the destructor when it still runs (SIGTERM first, so that
// a writer lets go of its block). Threads: one thread.
class CProcess {
public:
    CProcess() = default;
    ~CProcess();
    CProcess(const CProcess&) = delete;
    CProcess& operator=(const CProcess&) = delete;

    // Starts program with args; environment holds words for env(1) that come first ("-u NAME",
    // "NAME=VALUE").
    bool Start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& environment = {});
    // Reads lines until one holds every part (true, the line in line) or timeoutMs pass (false).
    bool WaitForLineWith(const std::vector<std::string>& parts, int timeoutMs, std::string* line = nullptr);
    bool WaitForLine(const std::string& text, int timeoutMs, std::string* line = nullptr)
    {
        return WaitForLineWith({text}, timeoutMs, line);
    }
    // Waits for the end, reading the rest of the output: the exit code, -1 on timeout or a signal.
    int Wait(int timeoutMs);
    bool Signal(int signal);
    int Pid() const { return m_nPid; }
    // Every line read so far.
    const std::string& Output() const { return m_strOutput; }

private:
    camctl_test::ChildProcess m_Child;
    int m_nPid = -1;
    bool m_bEnded = false;
    std::string m_strOutput;
};

// What a client's environment leaves out: the build's GStreamer plugin folder (a sanitizer build's
// plugin cannot be loaded by the system's programs) and the registry of camserve; the clients keep
// a registry of their own.
std::vector<std::string> ClientEnvironment();

// camgrab on a simulated camera of the test's own (camera number camera: its block is
// Sapera_NN_SCAN_000), with the pattern, geometry and 30 frames per second, in the background
// until Stop or the destructor.
class CWriter {
public:
    CWriter(const camctl_test::CScratchFolder& folder, int camera, int width, int height, int bytesPerPixel,
            const std::string& pattern = "bars");
    bool Ok() const { return m_strError.empty(); }
    const std::string& Error() const { return m_strError; }
    // Ends camgrab (SIGTERM) and waits until it has: its block goes with it.
    bool Stop();

private:
    CProcess m_Process;
    std::string m_strError;
};

// A camera number of the test run's own range and its block's name.
int UniqueCamera();
std::string BlockOf(int camera);

// camserve with args, in the background, once it listens (its URL printed; deadline 20 s).
class CServer {
public:
    explicit CServer(const std::vector<std::string>& args);
    bool Ok() const { return !m_strBase.empty(); }
    // "rtsp://HOST:PORT" (or rtsps) as camserve printed it.
    const std::string& Base() const { return m_strBase; }
    int Port() const { return m_nPort; }
    // Waits until camserve says it serves block (deadline 20 s).
    bool WaitForBlock(const std::string& block);
    CProcess& Process() { return m_Process; }

private:
    CProcess m_Process;
    std::string m_strBase;
    int m_nPort = 0;
};

// A decoded frame as 8-bit RGB.
struct CImage {
    int m_nWidth = 0;
    int m_nHeight = 0;
    std::vector<unsigned char> m_Rgb;
};

// The clients that pull a frame: ffmpeg (its RTSP demuxer) and gst-launch-1.0 (rtspsrc).
enum class EClient { kFfmpeg, kRtspsrc };
const char* ClientName(EClient client);

// Pulls frames of url with client over transport ("udp" or "tcp"), the stream being H.264 or raw,
// and gives the last of them (expected geometry width x height); false with what the client said
// in log. extra: more options of the client before the URL (ffmpeg) or of rtspsrc.
bool PullFrame(EClient client, const std::string& url, const std::string& transport, bool raw, int width, int height,
               const camctl_test::CScratchFolder& folder, CImage& image, std::string& log,
               const std::vector<std::string>& extra = {});

// How image differs from the bars pattern of a camera sourceWidth wide with bytesPerPixel (grey
// bars for 1): empty when every pixel matches (tolerance 0: exactly; the watermark of the first
// bytes, the frame number, is left out) or, with a tolerance, when the middle half of every bar
// is within tolerance of it in every channel (the edges of a bar, which H.264's halved colour
// resolution blurs, are left out).
std::string BarsDifference(const CImage& image, int sourceWidth, int bytesPerPixel, int tolerance);

// A bare TCP connection to an RTSP server on this machine, for requests that real clients do not
// send. Threads: one thread.
class CRtspSocket {
public:
    CRtspSocket() = default;
    ~CRtspSocket();
    CRtspSocket(const CRtspSocket&) = delete;
    CRtspSocket& operator=(const CRtspSocket&) = delete;

    bool Connect(const std::string& host, int port);
    bool Send(const std::string& bytes);
    // Reads one answer (status line, headers and the body its Content-Length gives) within
    // timeoutMs: empty when none came or the server closed the connection first.
    std::string ReadAnswer(int timeoutMs);
    // Whether the server closes the connection (or resets it) within timeoutMs, reading and
    // dropping whatever it sends before.
    bool WaitForClose(int timeoutMs);
    void Close();

private:
    int m_nFd = -1;
    std::string m_strPending;
};

// The number of threads and open descriptors of process pid; -1 when unknown.
int ThreadCount(int pid);
int DescriptorCount(int pid);
// Its resident memory in KiB; -1 when unknown.
long ResidentKib(int pid);

}  // namespace serve_test
