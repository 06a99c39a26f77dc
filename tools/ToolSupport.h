// Helpers shared by the command-line tools: options and numbers, stop signals and waiting for
// them, and the console.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>

namespace camctl_tools {

// Parses the whole of text as a decimal integer within min to max: true and value set; false
// otherwise, with value untouched.
bool ParseInt(const char* text, int min, int max, int& value);
// Parses the whole of text as a finite number within min to max: true and value set; false
// otherwise, with value untouched.
bool ParseDouble(const char* text, double min, double max, double& value);

// One option of a command line: its name and, for an option that takes one, its value.
struct CToolOption {
    std::string m_strName;   // "--slots"
    std::string m_strValue;  // empty for a flag
};

// Reads the option at argv[index]. An argument starting with "--" may carry its value after "="
// ("--slots=8"); an option named in valued otherwise takes the next argument as its value (index
// then moves on to it). A name in flags takes no value. True with option set; false with a
// message in error for an unknown option or a missing value.
bool ReadOption(int argc, char** argv, int& index, std::initializer_list<const char*> flags,
                std::initializer_list<const char*> valued, CToolOption& option, std::string& error);
// The message for an option whose value was refused: "--flip wants 0, 1, 2 or 3, not "7"".
std::string OptionValueError(const CToolOption& option, const std::string& expected);

// Stop requests. InstallStopHandlers turns the signals that would end the tool into a stop
// request, so that it can end as at a normal end and release what it holds: SIGINT (Ctrl-C),
// SIGTERM, SIGHUP (a closed terminal or connection) and SIGPIPE (the reader of its output went
// away; the write that met the closed pipe fails with EPIPE); on Windows Ctrl-C, Ctrl-Break and a
// closed console. Call it once, from the main thread, before the process starts other threads.
// StopRequested then answers true; it and the functions below may be called from any thread.
// Until InstallStopHandlers is called, a stop comes only from RequestStop.
void InstallStopHandlers();
bool StopRequested();
// Requests a stop from within the tool (its output cannot be written any more, say).
void RequestStop();
// Wakes the thread in WaitForWakeUp without requesting a stop (another thread's work is done).
void WakeUp();
// Sleeps until a stop is requested, WakeUp is called or until passes, whichever comes first. A
// request or a WakeUp made since the last wait ended ends the next wait at once, so that none is
// missed between a look at the state and the wait (what a WakeUp announces is set before it is
// called); each ends one wait only. One thread waits at a time.
void WaitForWakeUp(std::chrono::steady_clock::time_point until);

// Whether standard output is a terminal (status lines are then refreshed in place).
bool StdoutIsTerminal();
// The folder of the running executable, without a trailing separator; empty when unknown.
std::string ExecutableDirectory();

}  // namespace camctl_tools
