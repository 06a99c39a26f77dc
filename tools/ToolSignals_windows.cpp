// The tools' stop requests and waiting for them on Windows: a console handler and an event.
#include <algorithm>
#include <atomic>

#include "ToolSignals.h"
#include "Win32.h"

namespace camctl_tools {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_bStop{false};

// An auto-reset event: set by the console handler, RequestStop and WakeUp, it ends one wait in
// WaitForWakeUp. Null while there is none.
HANDLE g_hWake = nullptr;

void SetWake()
{
    if (g_hWake != nullptr) {
        SetEvent(g_hWake);
    }
}

// Runs on a thread of its own that the system starts for each console event.
BOOL WINAPI OnConsoleEvent(DWORD event)
{
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            g_bStop.store(true, std::memory_order_release);
            SetWake();
            if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
                // The system ends the process as soon as this returns: stay here while the main
                // thread releases the block (its exit ends the process, this thread with it).
                Sleep(10000);
            }
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void InstallStopHandlers()
{
    if (g_hWake == nullptr) {
        g_hWake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool StopRequested() { return g_bStop.load(std::memory_order_acquire); }

void RequestStop()
{
    g_bStop.store(true, std::memory_order_release);
    SetWake();
}

void WakeUp() { SetWake(); }

void WaitForWakeUp(Clock::time_point until)
{
    const Clock::time_point now = Clock::now();
    if (until <= now) {
        return;
    }
    // Whole milliseconds, rounded up, so that the wait does not end just short of until.
    const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    if (g_hWake == nullptr) {
        Sleep(static_cast<DWORD>(std::min<long long>(left, 50)));  // no event: look again every 50 ms
        return;
    }
    const DWORD timeoutMs =
        until == Clock::time_point::max() ? INFINITE : static_cast<DWORD>(std::min<long long>(left, 0x7FFFFFFF));
    WaitForSingleObject(g_hWake, timeoutMs);
}

}  // namespace camctl_tools
