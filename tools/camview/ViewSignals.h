// camview's end: the stop signals (SIGINT, SIGTERM, SIGHUP) taken by one waiting thread.
#pragma once

#include <functional>

namespace camview {

// Blocks the stop signals in the calling thread and in every thread it starts afterwards, and
// ignores SIGPIPE (a write to a closed connection fails instead); call it first in main, before
// any thread is started. True on success.
bool BlockStopSignals();

// Waits until a stop signal arrives (its number) or keepWaiting answers false (0), looking at
// keepWaiting a few times a second.
int WaitForStopSignal(const std::function<bool()>& keepWaiting);

// The name of a stop signal ("SIGTERM").
const char* StopSignalName(int signal);

}  // namespace camview
