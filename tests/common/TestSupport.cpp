// Test helpers that are the same on every platform: unique names, waiting for a condition and
// running a program to its end.
#include "TestSupport.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <thread>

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

int UniqueCameraNo()
{
    static std::atomic<unsigned long> counter{0};
    const unsigned long process = detail::CurrentProcessId() % 20000000ul;
    return static_cast<int>(100 + process * 100 + counter.fetch_add(1, std::memory_order_relaxed) % 100);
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

int RunProcess(const std::string& program, const std::vector<std::string>& args, int timeoutMs, std::string* output)
{
    using Clock = std::chrono::steady_clock;
    const bool limited = timeoutMs >= 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    // Milliseconds left for a wait: -1 (no limit) without a deadline, 0 once it has passed.
    const auto remaining = [&]() -> int {
        if (!limited) {
            return -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 1000000));
    };

    ChildProcess child;
    if (!child.Start(program, args)) {
        return -1;
    }
    child.CloseInput();
    std::string line;
    while (child.ReadLine(line, remaining())) {
        if (output != nullptr) {
            *output += line;
            *output += '\n';
        }
    }
    if (!child.OutputEnded()) {
        child.Kill();  // timed out
        return -1;
    }
    const int code = child.Wait(remaining());
    if (child.Running()) {
        child.Kill();
        return -1;
    }
    return code;
}

}  // namespace camctl_test
