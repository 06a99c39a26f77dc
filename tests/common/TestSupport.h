// Helpers shared by the tests: unique shared-memory names, child processes, deadlines.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace camctl_test {

// How long a test waits for anything it expects (an answer, a frame, a process's end) before it
// fails: generous, for the sanitizer builds and a loaded machine. A test that hangs anyway is ended
// by the watchdog (see TestWatchdog.cpp) with its name.
constexpr int kDeadlineMs = 30000;

// A fixture camera file of the suite, copied beside the tests' working directory.
inline std::string Fixture(const std::string& name)
{
    return "fixtures/" + name;
}

// The frame number the simulated camera writes into the first four bytes of every frame,
// little-endian.
inline long long Watermark(const unsigned char* frame)
{
    return static_cast<long long>(frame[0]) | static_cast<long long>(frame[1]) << 8 |
           static_cast<long long>(frame[2]) << 16 | static_cast<long long>(frame[3]) << 24;
}

// A name unique to this test run and process, usable as a block base name: stem, the process
// id and a counter, e.g. "T_sharedmem_12345_7". Only letters, digits and '_'.
std::string UniqueName(const std::string& stem);

// A camera number unique to this test run and process, for controllers whose blocks
// ("Sapera_%02d_SCAN_000") must not meet another test's: 100 + the process id x 100 + a counter
// modulo 100 (so at most 100 controllers of one process at a time).
int UniqueCameraNo();

// Polls pred every millisecond until it returns true (true) or timeoutMs pass (false). For
// conditions that no event announces; prefer a real event where there is one.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs);

// A child process with pipes to its standard input and output, for tests that talk to a helper
// program line by line ("ready", "read 42", ...). Killed and reaped by the destructor. One thread
// at a time per object; UniqueName, WaitUntil and RunProcess may be called from any thread.
class ChildProcess {
public:
    ChildProcess();
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts program with args (not including the program itself); false if it could not start.
    bool Start(const std::string& program, const std::vector<std::string>& args);
    // One line of the child's standard output, without its newline; false at end of output or
    // when timeoutMs pass first.
    bool ReadLine(std::string& line, int timeoutMs);
    // Writes text and a newline to the child's standard input.
    bool WriteLine(const std::string& text);
    // Waits for the child to exit: its exit code, or -1 when timeoutMs pass first (the child
    // keeps running) or it died by a signal.
    int Wait(int timeoutMs);
    // Ends the child at once (SIGKILL on POSIX, TerminateProcess on Windows) and reaps it.
    void Kill();
    bool Running() const;
    // Closes the child's standard input, so that a child reading it sees its end.
    void CloseInput();
    // Whether the child's output has ended (a false ReadLine then came from the end, not a timeout).
    bool OutputEnded() const;

private:
    struct Impl;
    Impl* m_pImpl;
};

// Runs program with args to its end: its exit code, or -1 (start failure, timeout, signal).
// The child's standard output is collected into output when it is not null.
int RunProcess(const std::string& program, const std::vector<std::string>& args, int timeoutMs,
               std::string* output = nullptr);

// Raises this process's limit of open files to at least wanted where the system allows it
// (tests that hold a thousand blocks need more than a default soft limit of 1024); true when
// the limit now is at least wanted.
bool RaiseOpenFileLimit(long wanted);

}  // namespace camctl_test
