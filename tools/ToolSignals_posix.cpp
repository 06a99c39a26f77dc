// The tools' stop signals and waiting for them on POSIX systems: a self-pipe that the handlers write.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <thread>

#include "ToolSignals.h"

namespace camctl_tools {

namespace {

using Clock = std::chrono::steady_clock;

// Set by the signal handlers and RequestStop; lock-free, so a handler may set it.
std::atomic<bool> g_bStop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets the stop request");

// The wake-up pipe: a byte written to its write end (by a handler, RequestStop or WakeUp) ends the
// wait in WaitForWakeUp, which empties it. Both ends are non-blocking; -1 while there is none.
int g_nWakeRead = -1;
int g_nWakeWrite = -1;

void WriteWakeByte()
{
    if (g_nWakeWrite < 0) {
        return;
    }
    const int saved = errno;  // a handler must leave errno as it found it
    const char byte = 1;
    // A full pipe already holds a wake-up; a failed write loses nothing.
    while (::write(g_nWakeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
    errno = saved;
}

extern "C" void OnStopSignal(int)
{
    g_bStop.store(true, std::memory_order_release);
    WriteWakeByte();
}

void DrainWakeBytes()
{
    char bytes[64];
    while (::read(g_nWakeRead, bytes, sizeof(bytes)) > 0) {
    }
}

}  // namespace

void InstallStopHandlers()
{
    int ends[2];
    if (g_nWakeRead < 0 && ::pipe(ends) == 0) {
        for (const int end : ends) {
            ::fcntl(end, F_SETFD, FD_CLOEXEC);
            ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
        }
        g_nWakeRead = ends[0];
        g_nWakeWrite = ends[1];
    }
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // the library's threads see no interrupted calls
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        ::sigaction(signal, &action, nullptr);
    }
}

bool StopRequested() { return g_bStop.load(std::memory_order_acquire); }

void RequestStop()
{
    g_bStop.store(true, std::memory_order_release);
    WriteWakeByte();
}

void WakeUp() { WriteWakeByte(); }

void WaitForWakeUp(Clock::time_point until)
{
    const Clock::time_point now = Clock::now();
    if (until <= now) {
        return;
    }
    // Whole milliseconds, rounded up, so that the wait does not end just short of until.
    const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    const int timeoutMs = until == Clock::time_point::max() ? -1 : static_cast<int>(std::min<long long>(left, INT_MAX));
    if (g_nWakeRead < 0) {
        // No pipe could be made: look again at least every 50 ms.
        std::this_thread::sleep_until(std::min(until, now + std::chrono::milliseconds(50)));
        return;
    }
    struct pollfd ready = {g_nWakeRead, POLLIN, 0};
    ::poll(&ready, 1, timeoutMs);  // an interrupting signal has written its byte: the caller looks again
    DrainWakeBytes();
}

}  // namespace camctl_tools
