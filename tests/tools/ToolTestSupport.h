// Helpers of the tools' tests: running camgrab and camread, camera files, reading saved images.
#pragma once

#include <string>
#include <vector>

#include "TestSupport.h"

namespace tools_test {

// What a tool printed (standard output and standard error, in order) and how it ended.
struct CToolResult {
    int m_nExit;  // the exit code; -1 for a timeout or a death by a signal
    std::string m_strOutput;
};

// A run of a tool that must fail: what it tries, its arguments, the exit code it must end with
// and a part of what it must say.
struct CToolFailure {
    const char* m_szWhat;
    std::vector<std::string> m_Args;
    int m_nExit;
    std::string m_strMessage;
};
// Expects result to be that failure: its exit code, and its message within the output.
void ExpectFailure(const CToolResult& result, const CToolFailure& failure);

// Runs a tool to its end within timeoutMs.
CToolResult RunTool(const std::string& tool, const std::vector<std::string>& args, int timeoutMs = 30000);
// Runs a tool to its end as RunTool does and gives the processor time it used, user and system, in
// seconds, as the system accounts it to the reaped child. Taken from this process's account of its
// ended children, so no other child of the test may end meanwhile (the tests run one at a time).
CToolResult RunToolCountingTime(const std::string& tool, const std::vector<std::string>& args, double& cpuSeconds,
                                int timeoutMs = 30000);
// Runs "tool args | head -n 1" under /bin/sh, so that the tool's standard output is a pipe whose
// reader leaves after one line. The output holds head's line, the tool's standard error, and
// last a line "exit status N" with the tool's exit status as the shell saw it (128 + the signal
// for a tool that a signal ended). The result's exit code is the shell's.
CToolResult RunToolIntoHead(const std::string& tool, const std::vector<std::string>& args, int timeoutMs = 30000);

// A tool running in the background whose output is read line by line and to which signals can
// be sent. Killed and reaped by the destructor when it is still running.
class CToolProcess {
public:
    CToolProcess() = default;
    ~CToolProcess();  // a tool still running gets SIGTERM, so that it releases its block
    CToolProcess(const CToolProcess&) = delete;
    CToolProcess& operator=(const CToolProcess&) = delete;

    bool Start(const std::string& tool, const std::vector<std::string>& args);
    // Reads lines until one contains text (true, the line in line) or timeoutMs pass (false).
    // Every line read is kept in GetOutput().
    bool WaitForLine(const std::string& text, int timeoutMs, std::string* line = nullptr);
    // Sends a signal (SIGINT, SIGTERM, SIGHUP) to the tool.
    bool Signal(int signal);
    // Stops the tool (SIGSTOP) and returns once it is stopped; true then. SIGCONT goes on.
    bool Pause();
    // Waits for the end, reading the rest of the output: the exit code, -1 on timeout.
    int Wait(int timeoutMs);
    bool Running() const { return m_Child.Running(); }
    // Whether one of the tool's threads has this name (as /proc/PID/task/TID/comm gives it, at
    // most 15 characters): a library's thread that shows how far the tool has come.
    bool HasThread(const std::string& name) const;
    const std::string& GetOutput() const { return m_strOutput; }

private:
    camctl_test::ChildProcess m_Child;
    int m_nPid = -1;
    std::string m_strOutput;
};

// The camera numbers of the tools' tests, for camctl_test::UniqueCameraNo: camgrab takes numbers up
// to 32767 only, and ten to a process leave thousands of ranges below that.
constexpr camctl_test::CameraNoRange kToolCameraNos{32767, 10};

// The names under which the GStreamer element's tests (plugins/gstreamer/tests), which build on
// these helpers, know the common scratch folder and a camera number of that range.
using CTempFolder = camctl_test::CScratchFolder;
inline int UniqueCameraNumber() { return camctl_test::UniqueCameraNo(kToolCameraNos); }
// The name of the block of a camera: "Sapera_%02d_SCAN_000".
std::string BlockOfCamera(int camera);
// Whether a block of this name exists in the system right now.
bool BlockExists(const std::string& name);
// Removes a block that a failed run left behind, so that it does not outlive the test.
void RemoveBlock(const std::string& name);
// Whether a process waits for a lock on the file or shared-memory object at path right now (a
// blocked request that /proc/locks lists for its inode).
bool SomeoneWaitsForALockOn(const std::string& path);

// A binary PGM file: geometry, maximum value and samples (16-bit samples as read, big-endian pairs
// combined). False when the file is missing or is not a binary PGM.
struct CPgmImage {
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nMaxValue = 0;
    std::vector<int> m_Samples;
};
bool ReadPgm(const std::string& path, CPgmImage& image);
// The width and height in a PNG file's header; false when the file is not a PNG.
bool ReadPngSize(const std::string& path, int& width, int& height);

}  // namespace tools_test
