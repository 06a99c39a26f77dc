// Helpers of the tools' tests, on POSIX: the tools run under /bin/sh, which merges their standard
// error into the output and, for background runs, first prints its process id before it becomes
// the tool (exec keeps the id), so that the test can signal the tool itself.
#include "ToolTestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tools_test {

namespace {

// With `sh -c`, the argument after the script becomes `$0` and the rest become `$1` onwards. The
// scripts can therefore name the tool as "$0" "$@", and a path or argument with spaces, quotes or
// an empty value reaches the tool as one word, unexpanded.
std::vector<std::string> ShellArgs(const char* script, const std::string& tool, const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"-c", script, tool};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

}  // namespace

// Both checks are non-fatal, so a caller looping over a table of failures goes on to its next
// case.
void ExpectFailure(const CToolResult& result, const CToolFailure& failure)
{
    EXPECT_EQ(result.m_nExit, failure.m_nExit) << result.m_strOutput;
    EXPECT_TRUE(camctl_test::Contains(result.m_strOutput, failure.m_strMessage)) << result.m_strOutput;
}

CToolResult RunTool(const std::string& tool, const std::vector<std::string>& args, int timeoutMs)
{
    CToolResult result;
    // exec puts the tool in the shell's place, so the exit code is the tool's own and not one
    // passed on by a shell.
    result.m_nExit = camctl_test::RunProcess("/bin/sh", ShellArgs("exec \"$0\" \"$@\" 2>&1", tool, args), timeoutMs,
                                             &result.m_strOutput);
    return result;
}

CToolResult RunToolCountingTime(const std::string& tool, const std::vector<std::string>& args, double& cpuSeconds,
                                int timeoutMs)
{
    // RUSAGE_CHILDREN is a running total over the children already waited for, so one run's share
    // is the difference between two readings. RunTool has to reap the tool before the second
    // reading.
    const auto used = [] {
        struct rusage usage = {};
        ::getrusage(RUSAGE_CHILDREN, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    const double before = used();
    CToolResult result = RunTool(tool, args, timeoutMs);
    cpuSeconds = used() - before;
    return result;
}

CToolResult RunToolIntoHead(const std::string& tool, const std::vector<std::string>& args, int timeoutMs)
{
    // Descriptor 3 is the test's end of the output: the tool's standard error, head's line and
    // the tool's status go there, only the tool's standard output goes into the pipe.
    const char* script = "exec 3>&1; { \"$0\" \"$@\" 2>&3; echo \"exit status $?\" >&3; } | head -n 1 >&3";
    CToolResult result;
    // A pipeline's status is that of its last command, here head. The tool's own status is
    // therefore found only in the echoed line, not in m_nExit.
    result.m_nExit = camctl_test::RunProcess("/bin/sh", ShellArgs(script, tool, args), timeoutMs, &result.m_strOutput);
    return result;
}

CToolProcess::~CToolProcess()
{
    // Without a process id from Start, Signal fails and the wait is skipped.
    if (m_Child.Running() && Signal(SIGTERM)) {
        m_Child.Wait(10000);
    }
}

bool CToolProcess::Start(const std::string& tool, const std::vector<std::string>& args)
{
    if (!m_Child.Start("/bin/sh", ShellArgs("echo $$; exec \"$0\" \"$@\" 2>&1", tool, args))) {
        return false;
    }
    std::string line;
    // The id's line is consumed here, so it appears neither in GetOutput() nor to WaitForLine.
    if (!m_Child.ReadLine(line, 10000)) {
        return false;
    }
    // atoi gives 0 for text that is not a number, which counts as a failed start.
    m_nPid = std::atoi(line.c_str());
    return m_nPid > 0;
}

// Lines are consumed as they are read, so a later call goes on after the line that matched last.
// The text must lie within a single line, and found stays untouched on failure.
bool CToolProcess::WaitForLine(const std::string& text, int timeoutMs, std::string* found)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    for (;;) {
        // One deadline covers all the lines, so a tool that prints steadily cannot prolong the
        // wait. With 10000 ms and a line after 4000 ms, the next read gets at most 6000.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !m_Child.ReadLine(line, static_cast<int>(left))) {
            return false;
        }
        m_strOutput += line + "\n";
        if (line.find(text) != std::string::npos) {
            if (found != nullptr) {
                *found = line;
            }
            return true;
        }
    }
}

// The check on m_nPid matters because kill() takes 0 as the caller's own process group and -1, the
// value before Start, as every process it may signal.
bool CToolProcess::Signal(int signal) { return m_nPid > 0 && ::kill(m_nPid, signal) == 0; }

bool CToolProcess::Pause()
{
    if (!Signal(SIGSTOP)) {
        return false;
    }
    // The signal is taken at the process's next chance: wait until /proc says it is stopped.
    const std::string stat = "/proc/" + std::to_string(m_nPid) + "/stat";
    return camctl_test::WaitUntil(
        [&] {
            std::ifstream file(stat);
            std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            // The state letter follows the name in parentheses, and the name may itself contain
            // ')', hence the search from the end. In "812 (camgrab) T 1" the last ')' is at 12 and
            // the state at 14.
            const std::string::size_type close = text.rfind(')');
            return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
        },
        10000);
}

int CToolProcess::Wait(int timeoutMs)
{
    const int code = m_Child.Wait(timeoutMs);
    // Lines that WaitForLine left unread, such as a closing summary, are collected here, so
    // GetOutput() is complete only after this call.
    std::string line;
    while (m_Child.ReadLine(line, 1000)) {
        m_strOutput += line + "\n";
    }
    return code;
}

bool CToolProcess::HasThread(const std::string& name) const
{
    std::error_code error;
    // With the error code given, a process that has gone yields an empty range, and so false,
    // instead of an exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(m_nPid) + "/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) {
            return true;
        }
    }
    return false;
}

std::string BlockOfCamera(int camera)
{
    char name[64];
    // %02d sets a least width, not a greatest: camera 5 gives Sapera_05_SCAN_000, camera 32767
    // gives Sapera_32767_SCAN_000.
    std::snprintf(name, sizeof(name), "Sapera_%02d_SCAN_000", camera);
    return name;
}

// Linux shows POSIX shared-memory objects as files in /dev/shm. exists() follows symbolic links,
// so a link to nothing counts as absent.
bool BlockExists(const std::string& name) { return std::filesystem::exists("/dev/shm/" + name); }

void RemoveBlock(const std::string& name)
{
    // A block that is already gone is no error, so tests may call this after a clean end too.
    std::error_code ignored;
    std::filesystem::remove("/dev/shm/" + name, ignored);
}

bool SomeoneWaitsForALockOn(const std::string& path)
{
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    // "2: -> OFDLCK ADVISORY  READ -1 00:1f:4200456 0 EOF": a request blocked on inode 4200456.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // Only a waiting request has the arrow; the entry of the lock's holder lacks it and is
        // passed over.
        if (line.find(" -> ") != std::string::npos && line.find(inode) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Reads width, height and maximum value in that order, then demands exactly the samples they
// announce. The image is written only after every check has passed, so a false result leaves it as
// it was.
bool ReadPgm(const std::string& path, CPgmImage& image)
{
    std::ifstream file(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (data.size() < 2 || data[0] != 'P' || data[1] != '5') {
        return false;
    }
    std::size_t at = 2;
    int fields[3] = {0, 0, 0};
    for (int& field : fields) {
        for (;;) {  // whitespace and comments between the header fields
            while (at < data.size() && std::isspace(static_cast<unsigned char>(data[at]))) {
                ++at;
            }
            if (at < data.size() && data[at] == '#') {
                while (at < data.size() && data[at] != '\n') {
                    ++at;
                }
                continue;
            }
            break;
        }
        if (at >= data.size() || !std::isdigit(static_cast<unsigned char>(data[at]))) {
            return false;
        }
        while (at < data.size() && std::isdigit(static_cast<unsigned char>(data[at]))) {
            field = field * 10 + (data[at++] - '0');
        }
    }
    ++at;  // the single whitespace before the samples
    const int bytesPerSample = fields[2] > 255 ? 2 : 1;
    const std::size_t count = static_cast<std::size_t>(fields[0]) * static_cast<std::size_t>(fields[1]);
    // For "P5\n16 8\n255\n" the samples start at 12, so the file must have 12 + 128 = 140 bytes.
    // If the file ends right after the last digit, at is one past its size and the subtraction
    // wraps to a huge value, which fails the comparison too.
    if (data.size() - at != count * bytesPerSample) {
        return false;
    }
    image.m_nWidth = fields[0];
    image.m_nHeight = fields[1];
    image.m_nMaxValue = fields[2];
    image.m_Samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* sample = reinterpret_cast<const unsigned char*>(data.data()) + at + i * bytesPerSample;
        // Two-byte samples have the high byte first: bytes 1 and 44 give 300.
        image.m_Samples[i] = bytesPerSample == 2 ? sample[0] * 256 + sample[1] : sample[0];
    }
    return true;
}

bool ReadPngSize(const std::string& path, int& width, int& height)
{
    // A PNG opens with these 8 bytes, then the IHDR chunk: length at 8, type at 12, width at 16,
    // height at 20. The first 24 bytes are thus enough, and a shorter file is refused.
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    unsigned char head[24];
    std::ifstream file(path, std::ios::binary);
    if (!file.read(reinterpret_cast<char*>(head), sizeof(head))) {
        return false;
    }
    if (!std::equal(std::begin(signature), std::end(signature), head)) {
        return false;
    }
    if (std::string(reinterpret_cast<const char*>(head + 12), 4) != "IHDR") {
        return false;
    }
    // Joins four bytes, highest first: 0, 0, 1, 64 give 320.
    auto be32 = [&](int at) { return (head[at] << 24) | (head[at + 1] << 16) | (head[at + 2] << 8) | head[at + 3]; };
    width = be32(16);
    height = be32(20);
    return true;
}

}  // namespace tools_test
