// The watchdog of every test program: a test that runs far longer than any test may is reported by
// its name and the program ended, rather than left for CTest's timeout to kill without a word.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Seconds a single test may run: CAMCTL_TEST_WATCHDOG_SECONDS, 240 by default. Every wait of a
// test has a deadline of its own (camctl_test::kDeadlineMs); this catches what has none.
int WatchdogSeconds()
{
    const char* text = std::getenv("CAMCTL_TEST_WATCHDOG_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 240;
}

// Threads: gtest's listener calls come from the thread that runs the tests; the watchdog's own
// thread waits for their deadline. Both share the state under m_Mutex.
class CWatchdog : public ::testing::EmptyTestEventListener {
public:
    void OnTestProgramStart(const ::testing::UnitTest&) override
    {
        m_Thread = std::thread([this] { Watch(); });
    }
    void OnTestProgramEnd(const ::testing::UnitTest&) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_bEnded = true;
        }
        m_Changed.notify_all();
        if (m_Thread.joinable()) {
            m_Thread.join();
        }
    }
    void OnTestStart(const ::testing::TestInfo& test) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_strTest = std::string(test.test_suite_name()) + "." + test.name();
        m_Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(WatchdogSeconds());
        m_bArmed = true;
        m_Changed.notify_all();
    }
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bArmed = false;
        m_Changed.notify_all();
    }

private:
    void Watch()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        while (!m_bEnded) {
            if (!m_bArmed) {
                m_Changed.wait(lock);
                continue;
            }
            const auto deadline = m_Deadline;
            if (m_Changed.wait_until(lock, deadline) == std::cv_status::timeout && m_bArmed && m_Deadline == deadline) {
                std::fprintf(stderr,
                             "[ WATCHDOG ] %s has run for %d s, longer than any test may: it hangs. Ending the "
                             "program.\n",
                             m_strTest.c_str(), WatchdogSeconds());
                std::fflush(stderr);
                std::abort();
            }
        }
    }

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::thread m_Thread;
    std::string m_strTest;
    std::chrono::steady_clock::time_point m_Deadline;
    bool m_bArmed = false;
    bool m_bEnded = false;
};

// Installed before main runs, in every test program that links the watchdog.
const bool g_bInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new CWatchdog);
    return true;
}();

}  // namespace
