// CToolLoginThrottle: failed logins counted per client address, and how long a client must wait before it tries again.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace camctl_tools {

// A client may fail a few logins in a row freely; after that it must wait before each next try,
// twice as long after every further failure (up to five minutes), so that passwords cannot be
// tried at speed. A right login, or a quarter of an hour without a failure, forgets the address.
// At most a bounded number of addresses are remembered (the longest quiet are forgotten first).
//
// Threads: any; one lock guards everything.
class CToolLoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    CToolLoginThrottle() = default;
    CToolLoginThrottle(const CToolLoginThrottle&) = delete;
    CToolLoginThrottle& operator=(const CToolLoginThrottle&) = delete;

    // Whether a client at address may try a login now: true; false with the whole seconds it must
    // wait (for a Retry-After header).
    bool MayTry(const std::string& address, int& waitSeconds, Clock::time_point now = Clock::now());
    // A failed login from address: the failures in a row so far.
    int Failed(const std::string& address, Clock::time_point now = Clock::now());
    // A right login from address: its failures are forgotten.
    void Succeeded(const std::string& address);

private:
    struct CFailures {
        int m_nCount = 0;
        Clock::time_point m_Last;
    };
    // When a client with these failures may try again.
    static Clock::time_point NextTry(const CFailures& failures);
    void Forget(Clock::time_point now);

    std::mutex m_Lock;
    std::map<std::string, CFailures> m_Clients;
};

}  // namespace camctl_tools
