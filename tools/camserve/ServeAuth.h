// camserve's authentication: RTSP digest against the password file, with failed logins logged and
// rate-limited per client address.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ServeUsers.h"

namespace camserve {

// The role of every user of the password file in the media factories' permissions: it may open
// every stream.
constexpr char kUserRole[] = "user";

// Counts failed logins per client address. After kMaxFailures failures within kWindow an address
// is locked out for kLockout: every request of it is then refused without a look at its
// credentials. Each failure and each lockout is written to standard error (the user name the
// client gave, never what it sent as proof). Threads: the server's client threads, any number at
// once (a mutex guards the counts).
class CLoginLimiter {
public:
    static constexpr int kMaxFailures = 5;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr std::chrono::seconds kLockout{30};
    // Addresses remembered at most; the oldest are forgotten first, so many addresses cost no
    // more than this.
    static constexpr std::size_t kMaxAddresses = 4096;

    using CClock = std::chrono::steady_clock;

    // Whether address is locked out at now.
    bool IsLockedOut(const std::string& address, CClock::time_point now);
    // A failed login of address, as user (as the client named itself), for path.
    void Failed(const std::string& address, const std::string& user, const std::string& path, CClock::time_point now);
    // A login that succeeded: the address's failures are forgotten.
    void Succeeded(const std::string& address);

private:
    struct CRecord {
        int m_nFailures = 0;
        CClock::time_point m_FirstFailure;
        CClock::time_point m_LockedUntil;
        CClock::time_point m_LastSeen;
    };
    void ForgetOldest();

    std::mutex m_Mutex;
    std::map<std::string, CRecord> m_Records;
};

// The user name in an RTSP Authorization header as it may be logged: a digest's username, made of
// the characters a user name may have (others become '?'), at most 64 of them; "(basic)" for
// basic credentials, which are not decoded, as they carry the password; "(unknown)" otherwise.
std::string LoggedUserName(const char* authorization);

// A GstRTSPAuth that checks digest credentials of users (their HA1 values, for kRealm) and
// refuses the requests of an address that the limiter has locked out. A client that gives no
// credentials is asked for them (401), and that is not a failure; credentials that do not match
// are. The auth holds a reference to nothing of the caller's: limiter must outlive it. Made on
// the main thread; its checks run on the server's client threads.
GstRTSPAuth* NewDigestAuth(const std::vector<CUserEntry>& users, CLoginLimiter* limiter, std::string& error);

}  // namespace camserve
