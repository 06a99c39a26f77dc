// CToolLoginThrottle: failed logins counted per client address, and how long a client must wait before it tries again.
#include "ToolLoginThrottle.h"

#include <algorithm>

namespace camctl_tools {

namespace {

// Keeps a count and the time of the last failure for each address, and derives the wait from these
// two whenever it is asked. A caller asks MayTry before it checks a login, then reports the
// outcome with Failed or Succeeded; MayTry itself records nothing. Old entries are dropped only
// when a new failure comes in.
constexpr int kFreeFailures = 5;
constexpr auto kLongestWait = std::chrono::minutes(5);
constexpr auto kForgottenAfter = std::chrono::minutes(15);
constexpr std::size_t kMostClients = 10000;

}  // namespace

CToolLoginThrottle::Clock::time_point CToolLoginThrottle::NextTry(const CFailures& failures)
{
    if (failures.m_nCount < kFreeFailures) {
        return failures.m_Last;
    }
    // The fifth failure brings a wait of 1 second, the sixth 2, the thirteenth 256; the fourteenth
    // would bring 512 and is cut to 300. The limit of 20 keeps the shift in range however high the
    // count goes.
    const int doublings = std::min(failures.m_nCount - kFreeFailures, 20);
    const auto wait = std::min<Clock::duration>(std::chrono::seconds(1LL << doublings), kLongestWait);
    return failures.m_Last + wait;
}

bool CToolLoginThrottle::MayTry(const std::string& address, int& waitSeconds, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    const auto found = m_Clients.find(address);
    if (found == m_Clients.end()) {
        return true;
    }
    const Clock::time_point next = NextTry(found->second);
    if (now >= next) {
        return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    // Rounds up, so that a client is not told to come back too early: 1200 ms left gives 2199 /
    // 1000 = 2 seconds.
    waitSeconds = static_cast<int>((left + 999) / 1000);
    return false;
}

int CToolLoginThrottle::Failed(const std::string& address, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    // Must run before the lookup: it may erase entries, which would leave the reference below
    // dangling. An address quiet for 15 minutes thus starts again at 1.
    Forget(now);
    CFailures& failures = m_Clients[address];
    ++failures.m_nCount;
    failures.m_Last = now;
    return failures.m_nCount;
}

void CToolLoginThrottle::Succeeded(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Clients.erase(address);
}

// The caller must hold m_Lock; taking it again here would deadlock, as std::mutex is not
// recursive.
void CToolLoginThrottle::Forget(Clock::time_point now)
{
    for (auto it = m_Clients.begin(); it != m_Clients.end();) {
        it = now - it->second.m_Last >= kForgottenAfter ? m_Clients.erase(it) : std::next(it);
    }
    // Stops at 9999 entries at most, leaving room for the one Failed may add.
    while (m_Clients.size() >= kMostClients) {
        auto quietest = std::min_element(m_Clients.begin(), m_Clients.end(), [](const auto& a, const auto& b) {
            return a.second.m_Last < b.second.m_Last;
        });
        m_Clients.erase(quietest);
    }
}

}  // namespace camctl_tools
