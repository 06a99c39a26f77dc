// Helpers of camserve's tests: background processes, the clients, the bars, a bare RTSP socket.
#include "ServeTestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "CameraBlock.h"

namespace serve_test {

namespace {

using Clock = std::chrono::steady_clock;

// Indexed by bar number from the left, 0 to 7, then by channel. BarsDifference gets the number
// from x, so the order of the rows is the order on screen.
constexpr unsigned char kBarsRgb[8][3] = {
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0}, {255, 0, 255}, {255, 0, 0}, {0, 0, 255}, {0, 0, 0},
};
// The watermark: the frame number in the first bytes of every frame of the simulated camera.
constexpr int kWatermarkBytes = 4;

// Zero or negative once the deadline has passed. The last fraction of a millisecond is cut to 0
// too, so callers take any value not above 0 as timed out.
int MillisecondsLeft(Clock::time_point deadline)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

unsigned char Luminance(const unsigned char* rgb)
{
    // The weights add up to 1000 and the 500 rounds to the nearest value: yellow (255, 255, 0)
    // gives (76245 + 149685 + 500) / 1000 = 226, and white stays 255.
    return static_cast<unsigned char>((299 * rgb[0] + 587 * rgb[1] + 114 * rgb[2] + 500) / 1000);
}

int CountEntries(const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Leaves out "." and "..", which every folder lists. A process that counts its own
        // descriptors also counts the one opendir holds here.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

}  // namespace

CProcess::~CProcess()
{
    if (m_nPid > 0 && !m_bEnded) {
        Signal(SIGTERM);
        // Wait gives -1 both on timeout and when a signal ended the program. Only m_bEnded tells
        // the two apart, so Kill is kept for a program that is still there.
        if (Wait(10000) == -1 && !m_bEnded) {
            m_Child.Kill();
        }
    }
}

bool CProcess::Start(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& environment)
{
    // The shell prints its own process id and then becomes env, which becomes the program. Each
    // exec keeps the id, so the printed number is the program's. The last word here is the
    // script's $0, and what is appended below becomes "$@".
    std::vector<std::string> shell = {"-c", "echo $$; exec /usr/bin/env \"$@\" 2>&1", "camserve-test"};
    shell.insert(shell.end(), environment.begin(), environment.end());
    shell.push_back(program);
    shell.insert(shell.end(), args.begin(), args.end());
    if (!m_Child.Start("/bin/sh", shell)) {
        return false;
    }
    std::string line;
    // The id is the first line of output. It is taken here and so never shows up in Output().
    if (!m_Child.ReadLine(line, 10000)) {
        return false;
    }
    // atoi gives 0 for a line that is no number, and Start then fails. Signal sends only to ids
    // above 0, because kill with 0 or -1 would reach whole groups of processes.
    m_nPid = std::atoi(line.c_str());
    return m_nPid > 0;
}

bool CProcess::WaitForLineWith(const std::vector<std::string>& parts, int timeoutMs, std::string* found)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    for (;;) {
        const int left = MillisecondsLeft(deadline);
        if (left <= 0 || !m_Child.ReadLine(line, left)) {
            return false;
        }
        // A line read here is gone for later waits, matching or not. Tests must therefore wait for
        // lines in the order they are printed, or search Output() for earlier ones.
        m_strOutput += line + "\n";
        // The parts may stand in any order within the line, but all of them must be in the same
        // line.
        bool all = true;
        for (const std::string& part : parts) {
            all = all && line.find(part) != std::string::npos;
        }
        if (all) {
            if (found != nullptr) {
                *found = line;
            }
            return true;
        }
    }
}

int CProcess::Wait(int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    // The output is read to its end before the exit code is asked for, so that Output() is
    // complete when Wait succeeds. One deadline covers both steps.
    while (!m_Child.OutputEnded()) {
        const int left = MillisecondsLeft(deadline);
        if (left <= 0) {
            return -1;
        }
        if (m_Child.ReadLine(line, left)) {
            m_strOutput += line + "\n";
        }
    }
    const int left = MillisecondsLeft(deadline);
    // Output may end just as the time runs out. The child still gets 1 ms, never a zero or
    // negative timeout.
    const int code = m_Child.Wait(left > 0 ? left : 1);
    // Set only once the child is gone. From then on Signal refuses, since the system may have
    // given the id to another process.
    if (!m_Child.Running()) {
        m_bEnded = true;
    }
    return code;
}

bool CProcess::Signal(int signal) { return m_nPid > 0 && !m_bEnded && ::kill(m_nPid, signal) == 0; }

std::vector<std::string> ClientEnvironment()
{
    // Made once per test process, so all clients it starts share one registry file instead of each
    // building its own.
    static const std::string registry = camctl_test::UniqueName("camserve_client_registry");
    return {"-u", "GST_PLUGIN_PATH", "-u", "LD_PRELOAD", "GST_REGISTRY=/tmp/" + registry + ".bin"};
}

int UniqueCamera() { return camctl_test::UniqueCameraNo({32767, 10}); }

std::string BlockOf(int camera) { return CameraControllerBlockName(camera); }

CWriter::CWriter(const camctl_test::CScratchFolder& folder, int camera, int width, int height, int bytesPerPixel,
                 const std::string& pattern)
{
    const std::string file = folder.Write(
        "camera" + std::to_string(camera) + "_" + std::to_string(width) + "x" + std::to_string(height) + ".cfg",
        "width = " + std::to_string(width) + "\nheight = " + std::to_string(height) +
            "\nbytes_per_pixel = " + std::to_string(bytesPerPixel) +
            "\npixel_depth = " + std::to_string(8 * bytesPerPixel) + "\nframe_rate = 30\npattern = " + pattern + "\n");
    // Failures here and below only fill m_strError. The object still exists, so a test must check
    // Ok() before it relies on the block.
    if (!m_Process.Start(CAMCTL_CAMGRAB, {"--config", file, "--camera", std::to_string(camera), "--seconds", "600"})) {
        m_strError = "camgrab did not start";
        return;
    }
    if (!m_Process.WaitForLine("camgrab: camera", 20000)) {
        m_strError = "camgrab did not start grabbing: " + m_Process.Output();
    }
}

// True only when camgrab exits by itself after SIGTERM; death by the signal gives -1 and so false.
// A second Stop is false as well, because Signal refuses after the end.
bool CWriter::Stop() { return m_Process.Signal(SIGTERM) && m_Process.Wait(20000) >= 0; }

CServer::CServer(const std::vector<std::string>& args)
{
    if (!m_Process.Start(CAMCTL_CAMSERVE, args)) {
        return;
    }
    std::string line;
    if (!m_Process.WaitForLine("camserve: serving", 20000, &line)) {
        return;
    }
    const std::string::size_type at = line.find("rtsp");
    const std::string::size_type end = line.find("/NAME", at);
    if (at == std::string::npos || end == std::string::npos) {
        return;
    }
    m_strBase = line.substr(at, end - at);
    m_nPort = std::atoi(m_strBase.substr(m_strBase.rfind(':') + 1).c_str());
}

bool CServer::WaitForBlock(const std::string& block)
{
    return m_Process.WaitForLine("camserve: " + block + " at ", 20000);
}

const char* ClientName(EClient client) { return client == EClient::kFfmpeg ? "ffmpeg" : "rtspsrc"; }

bool PullFrame(EClient client, const std::string& url, const std::string& transport, bool raw, int width, int height,
               const camctl_test::CScratchFolder& folder, CImage& image, std::string& log,
               const std::vector<std::string>& extra)
{
    const std::string file = folder.Path(camctl_test::UniqueName("frame") + ".rgb");
    // H.264: frames for more than a second, the last of which comes after a key frame wherever
    // the client joined (the frames before the first key frame may be partly grey).
    const std::string frames = raw ? "3" : "40";
    std::vector<std::string> args;
    std::string program;
    if (client == EClient::kFfmpeg) {
        program = "ffmpeg";
        args = {"-nostdin", "-v", "error", "-rtsp_transport", transport};
        // ffmpeg applies options to the next file named, so extra must come before -i, and the
        // frame count and pixel format after it.
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"-i", url, "-frames:v", frames, "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", file});
    } else {
        program = "gst-launch-1.0";
        args = {"-q", "rtspsrc", "location=" + url, "protocols=" + transport, "latency=0"};
        // Still before the first "!", so these words are taken as properties of rtspsrc.
        args.insert(args.end(), extra.begin(), extra.end());
        const std::vector<std::string> depay = raw ? std::vector<std::string>{"rtpvrawdepay"}
                                                   : std::vector<std::string>{"rtph264depay", "!", "avdec_h264"};
        args.push_back("!");
        args.insert(args.end(), depay.begin(), depay.end());
        args.insert(args.end(), {"!", "identity", "eos-after=" + frames, "!", "videoconvert", "!",
                                 "video/x-raw,format=RGB", "!", "filesink", "location=" + file});
    }
    CProcess process;
    if (!process.Start(program, args, ClientEnvironment())) {
        log = program + " did not start";
        return false;
    }
    const int code = process.Wait(60000);
    // Filled on success too, so a test that expected a refusal can print what happened.
    log = program + " ended with " + std::to_string(code) + ": " + process.Output();
    const std::vector<unsigned char> bytes = camctl_test::ReadFileBytes(file);
    std::remove(file.c_str());
    // GStreamer's RGB rows are padded to a multiple of 4 bytes, ffmpeg's are not.
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    // Rounds up to a multiple of 4: a width of 642 has rows of 1926 bytes and a stride of 1928,
    // while 640 has 1920 for both.
    const std::size_t stride = client == EClient::kRtspsrc ? (rowBytes + 3) / 4 * 4 : rowBytes;
    const std::size_t frameBytes = stride * height;
    // The file must hold whole frames of the expected size, at least one. A stream of another
    // geometry usually fails here, as its size does not divide evenly.
    if (code != 0 || bytes.size() < frameBytes || bytes.size() % frameBytes != 0) {
        log += " (" + std::to_string(bytes.size()) + " bytes, frames of " + std::to_string(frameBytes) + " expected)";
        return false;
    }
    image.m_nWidth = width;
    image.m_nHeight = height;
    const unsigned char* last = bytes.data() + bytes.size() - frameBytes;
    image.m_Rgb.clear();
    for (int y = 0; y < height; ++y) {
        // Copies the row without its padding, so m_Rgb holds exactly width * 3 bytes per row for
        // either client.
        image.m_Rgb.insert(image.m_Rgb.end(), last + y * stride, last + y * stride + rowBytes);
    }
    return true;
}

std::string BarsDifference(const CImage& image, int sourceWidth, int bytesPerPixel, int tolerance)
{
    const int width = image.m_nWidth;
    // Rounded up, so a pixel the watermark only partly covers is skipped too: 4 pixels at 1 byte
    // each, 2 at 3 bytes, 1 at 4 bytes.
    const int watermarkPixels = (kWatermarkBytes + bytesPerPixel - 1) / bytesPerPixel;
    int worst = 0;
    std::string where;
    for (int y = 0; y < image.m_nHeight; ++y) {
        for (int x = 0; x < width; ++x) {
            if (y == 0 && x < watermarkPixels) {
                continue;
            }
            // With a source 640 wide, x = 100 lies in bar 800 / 640 = 1. The image must not be
            // wider than sourceWidth, or bar would pass 7 and run off the table.
            const int bar = static_cast<int>(static_cast<long long>(x) * 8 / sourceWidth);
            if (tolerance > 0) {
                // The middle half of the bar only.
                const int start = (bar * sourceWidth + 7) / 8;
                // Start and end are rounded up to match the division that gives bar. For bar 1 of
                // 640 they are 80 and 160, a quarter is 20, and x from 100 to 139 is compared.
                const int end = ((bar + 1) * sourceWidth + 7) / 8;
                const int quarter = (end - start) / 4;
                if (x < start + quarter || x >= end - quarter) {
                    continue;
                }
            }
            unsigned char expected[3];
            for (int c = 0; c < 3; ++c) {
                expected[c] = bytesPerPixel == 1 ? Luminance(kBarsRgb[bar]) : kBarsRgb[bar][c];
            }
            const unsigned char* got = &image.m_Rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            for (int c = 0; c < 3; ++c) {
                const int difference = std::abs(static_cast<int>(got[c]) - expected[c]);
                // Strictly greater, so where names the first pixel with the largest difference.
                if (difference > worst) {
                    worst = difference;
                    where = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") channel " +
                            std::to_string(c) + " is " + std::to_string(got[c]) + ", the bars have " +
                            std::to_string(expected[c]);
                }
            }
        }
    }
    return worst > tolerance ? where : std::string();
}

CRtspSocket::~CRtspSocket() { Close(); }

bool CRtspSocket::Connect(const std::string& host, int port)
{
    Close();
    m_nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // The host must be a numeric IPv4 address, as inet_pton looks up no names. Close gives back
    // the descriptor whichever step failed.
    if (m_nFd < 0 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        ::connect(m_nFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        Close();
        return false;
    }
    return true;
}

bool CRtspSocket::Send(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, a
        // server that has closed the connection would end the test with SIGPIPE instead of a false
        // result.
        const ssize_t put = ::send(m_nFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (put <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

std::string CRtspSocket::ReadAnswer(int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Interleaved data ($, channel, length) between answers is skipped.
        while (!m_strPending.empty() && m_strPending[0] == '$' && m_strPending.size() >= 4) {
            // The length is big-endian: bytes 1 and 2 mean 258, so 262 bytes go with the header.
            const std::size_t length =
                (static_cast<unsigned char>(m_strPending[2]) << 8) | static_cast<unsigned char>(m_strPending[3]);
            // The block is not complete yet. Its '$' stays in front and keeps the code below from
            // reading its data as an answer.
            if (m_strPending.size() < 4 + length) {
                break;
            }
            m_strPending.erase(0, 4 + length);
        }
        const std::string::size_type end = m_strPending.find("\r\n\r\n");
        if (!m_strPending.empty() && m_strPending[0] != '$' && end != std::string::npos) {
            std::size_t body = 0;
            const std::string::size_type length = m_strPending.find("Content-Length:");
            // A match beyond the blank line belongs to a body or a later answer and does not
            // count. The 15 below is the length of "Content-Length:".
            if (length != std::string::npos && length < end) {
                body = static_cast<std::size_t>(std::atol(m_strPending.c_str() + length + 15));
            }
            if (m_strPending.size() >= end + 4 + body) {
                std::string answer = m_strPending.substr(0, end + 4 + body);
                // Only this answer is removed. Bytes already received after it stay for the next
                // call.
                m_strPending.erase(0, end + 4 + body);
                return answer;
            }
        }
        const int left = MillisecondsLeft(deadline);
        pollfd poll = {m_nFd, POLLIN, 0};
        // The time is tested first because poll waits without limit when given a negative timeout.
        if (left <= 0 || ::poll(&poll, 1, left) <= 0) {
            return std::string();
        }
        char chunk[65536];
        const ssize_t got = ::recv(m_nFd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            return std::string();
        }
        m_strPending.append(chunk, static_cast<std::size_t>(got));
    }
}

bool CRtspSocket::WaitForClose(int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int left = MillisecondsLeft(deadline);
        pollfd poll = {m_nFd, POLLIN, 0};
        if (left <= 0 || ::poll(&poll, 1, left) <= 0) {
            return false;
        }
        char chunk[4096];
        // 0 is an orderly close and -1 a reset; both count as closed. The deadline is fixed, so a
        // server that keeps sending cannot prolong the wait.
        if (::recv(m_nFd, chunk, sizeof chunk, 0) <= 0) {
            return true;
        }
    }
}

void CRtspSocket::Close()
{
    if (m_nFd >= 0) {
        ::close(m_nFd);
        m_nFd = -1;
    }
    // Otherwise leftovers of the old connection would be read as the first answer of the next one.
    m_strPending.clear();
}

int ThreadCount(int pid) { return CountEntries("/proc/" + std::to_string(pid) + "/task"); }

int DescriptorCount(int pid) { return CountEntries("/proc/" + std::to_string(pid) + "/fd"); }

long ResidentKib(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Matches only at the start of the line. atol skips the blanks and stops before the unit:
        // "VmRSS:  5120 kB" gives 5120.
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    // Reached when the process does not exist, and also for one that has ended but is not reaped,
    // whose status has no VmRSS line.
    return -1;
}

}  // namespace serve_test
