// The tools' stop requests: the signals that would end a tool, turned into a request it can wait for.
#pragma once

#include <chrono>

namespace camctl_tools {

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

}  // namespace camctl_tools
