// Helpers shared by the tests: unique names and camera numbers, scratch folders, child processes,
// deadlines, and small helpers for bytes, files and frames.
#pragma once

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <istream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace camctl_test {

// How long a test waits for anything it expects (an answer, a frame, a process's end) before it
// fails: generous, for the sanitizer builds and a loaded machine. A test that hangs anyway is ended
// by the watchdog (see TestWatchdog.cpp) with its name.
constexpr int kDeadlineMs = 30000;

// A fixture camera file of the suite, copied beside the tests' working directory.
inline std::string Fixture(const std::string& name) { return "fixtures/" + name; }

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

// The camera numbers UniqueCameraNo hands out: from 100 to most, in ranges of perProcess numbers,
// one range to a process.
struct CameraNoRange {
    int most;
    int perProcess;
};
// Any number an int holds, 100 to a process.
constexpr CameraNoRange kAnyCameraNo{INT_MAX, 100};

// A camera number unique to this test run and process, for controllers whose blocks
// ("Sapera_%02d_SCAN_000") must not meet another test's: the process id picks one of the ranges of
// range.perProcess numbers from 100 to range.most, and every call takes the next number of that
// range (so at most perProcess controllers of one process at a time).
int UniqueCameraNo(CameraNoRange range = kAnyCameraNo);

// A folder of its own under the system's temporary folder for the files of one test, empty at the
// start and removed with everything in it when the object goes. Its name is unique to the run
// (stem, the process id, a counter and a random number), so that test programs may run side by
// side. Threads: one thread at a time.
class CScratchFolder {
public:
    explicit CScratchFolder(const std::string& stem = "scratch");
    ~CScratchFolder();
    CScratchFolder(const CScratchFolder&) = delete;
    CScratchFolder& operator=(const CScratchFolder&) = delete;

    // The folder itself.
    const std::filesystem::path& Dir() const { return m_Dir; }
    // The path of file name in the folder (which need not exist).
    std::string Path(const std::string& name) const;
    // Writes bytes to file name in the folder, replacing what was there: its path.
    std::string Write(const std::string& name, const std::string& bytes) const;
    // Writes text to a camera file of its own in the folder (camera0.cfg, camera1.cfg, ...): its path.
    std::string WriteCamera(const std::string& text);
    // The names of everything in the folder.
    std::set<std::string> Entries() const;

private:
    std::filesystem::path m_Dir;
    int m_nCameraFiles = 0;
};

// Whether text contains part.
inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether every one of length bytes is value.
bool AllBytesAre(const unsigned char* bytes, std::size_t length, unsigned char value);

// The bytes as lower-case hex digits, two to a byte.
std::string ToHex(const unsigned char* bytes, std::size_t length);

// The whole content of a file, as bytes or as text; empty when it cannot be read.
std::vector<unsigned char> ReadFileBytes(const std::filesystem::path& path);
std::string ReadFileText(const std::filesystem::path& path);

// A frame of packed rows (height rows of width pixels of bytesPerPixel bytes) flipped as the
// controller's flip modes say, written out plainly: 0 as it is, 1 rows in reverse order, 2 the
// pixels of each row in reverse order, 3 both.
std::vector<unsigned char> Flipped(int mode, const unsigned char* frame, int width, int height, int bytesPerPixel);

// Polls pred every millisecond until it returns true (true) or timeoutMs pass (false). For
// conditions that no event announces; prefer a real event where there is one.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs);

// A flag that one thread sets and another waits for with a deadline. Threads: any thread.
class CEvent {
public:
    void Set();
    // True once the flag is set; false when timeoutMs pass first.
    bool Wait(int timeoutMs = kDeadlineMs);

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_bSet = false;
};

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

    // What each platform implements (TestSupportPlatform.h).
    struct Impl;

private:
    Impl* m_pImpl;
};

// Starts a helper program that talks line by line and returns the first line it says (its
// "ready", or what went wrong), or a text saying that it did not start or said nothing within
// kDeadlineMs.
std::string StartHelper(ChildProcess& child, const std::string& program, const std::vector<std::string>& args);

// Sends one request line to a helper program and returns the line it answers, or a text saying
// that no answer came within kDeadlineMs.
std::string Ask(ChildProcess& child, const std::string& request);

// For helper programs that read requests line by line: the next line of in without its line end
// (a Windows parent's "\r\n" too); false at the end of input.
bool ReadRequest(std::istream& in, std::string& line);

// Runs program with args to its end: its exit code, or -1 (start failure, timeout, signal).
// The child's standard output is collected into output when it is not null.
int RunProcess(const std::string& program, const std::vector<std::string>& args, int timeoutMs,
               std::string* output = nullptr);

// Raises this process's limit of open files to at least wanted where the system allows it
// (tests that hold a thousand blocks need more than a default soft limit of 1024); true when
// the limit now is at least wanted.
bool RaiseOpenFileLimit(long wanted);

// How many descriptors (POSIX) or handles (Windows) this process has open; -1 when unknown, and 0
// where the system does not count them (Wine). For tests that show a path leaks none.
long OpenHandleCount();

}  // namespace camctl_test
