// camview on POSIX systems: its peers' users, large allocations and the stop signals.
#include <malloc.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "ToolPeer.h"
#include "ViewMemory.h"
#include "ViewSignals.h"
#include "ViewUser.h"

namespace camview {

namespace {

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

bool IsPeerOfThisUser(int sock)
{
    unsigned int uid = 0;
    return camctl_tools::FindPeerUser(sock, uid) && uid == ::geteuid();
}

void ReturnLargeAllocations()
{
    // A fixed threshold also ends glibc's habit of raising it to the size of every large block
    // freed, after which blocks of that size come from the heap and stay with the process.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

bool BlockStopSignals()
{
    const sigset_t set = StopSignals();
    // A write to a connection its client has closed fails; it must not end camview (TLS writes
    // with write(), which raises SIGPIPE).
    return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR && ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

int WaitForStopSignal(const std::function<bool()>& keepWaiting)
{
    const sigset_t set = StopSignals();
    const struct timespec slice = {0, 250 * 1000 * 1000};
    while (keepWaiting()) {
        const int signal = ::sigtimedwait(&set, nullptr, &slice);
        if (signal > 0) {
            return signal;
        }
    }
    return 0;
}

const char* StopSignalName(int signal)
{
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

}  // namespace camview
