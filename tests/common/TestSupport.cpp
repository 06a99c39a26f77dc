// Test helpers that are the same on every platform: unique names and waiting for a condition.
#include "TestSupport.h"

#include <atomic>
#include <cctype>

#include "TestSupportPlatform.h"

namespace camctl_test {

std::string UniqueName(const std::string& stem)
{
    static std::atomic<unsigned long> counter{0};
    std::string name = "T_";
    for (char c : stem) {
        name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    }
    name += '_';
    name += std::to_string(detail::CurrentProcessId());
    name += '_';
    name += std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    return name;
}

bool WaitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace camctl_test
