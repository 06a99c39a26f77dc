// Child processes for the tests on POSIX: fork and exec with pipes, poll, waitpid and kill.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "TestSupport.h"
#include "TestSupportPlatform.h"

extern char** environ;

namespace camctl_test {

namespace detail {

unsigned long CurrentProcessId() { return static_cast<unsigned long>(::getpid()); }

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline for poll: -1 without a deadline, 0 once it has passed.
int RemainingMs(bool limited, Clock::time_point deadline)
{
    if (!limited) {
        return -1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
        return 0;
    }
    return left > 1000000 ? 1000000 : static_cast<int>(left);
}

void CloseFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// One child process and our ends of its standard input and output.
class Process final : public ChildProcess::Impl {
public:
    Process() = default;
    ~Process() override
    {
        Kill();
        CloseAll();
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Start(const std::string& program, const std::vector<std::string>& args) override
    {
        if (Running()) {
            return false;
        }
        CloseAll();

        int inputPair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inputPair) != 0) {
            return false;
        }
        int outputPipe[2];
        if (::pipe2(outputPipe, O_CLOEXEC) != 0) {
            ::close(inputPair[0]);
            ::close(inputPair[1]);
            return false;
        }

        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);

        // The child dies with the test (PR_SET_PDEATHSIG): a test that crashes must not leave a
        // helper running that holds the test's output open, which would keep CTest waiting for it
        // until the test's timeout. Spawning threads must outlive their children: every test
        // starts its helpers from its own main thread. An exec that fails tells its errno through
        // errorPipe, which the exec closes otherwise.
        int errorPipe[2];
        if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
            CloseFd(inputPair[0]);
            CloseFd(inputPair[1]);
            CloseFd(outputPipe[0]);
            CloseFd(outputPipe[1]);
            return false;
        }
        const bool onPath = program.find('/') == std::string::npos;  // "python3": looked up on PATH
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here to the exec.
            int error = 0;
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
                error = ECHILD;
            } else if (::dup2(inputPair[1], STDIN_FILENO) < 0 || ::dup2(outputPipe[1], STDOUT_FILENO) < 0) {
                error = errno;
            } else {
                if (onPath) {
                    ::execvp(program.c_str(), argv.data());
                } else {
                    ::execv(program.c_str(), argv.data());
                }
                error = errno;
            }
            [[maybe_unused]] const ssize_t written = ::write(errorPipe[1], &error, sizeof(error));
            ::_exit(127);
        }
        CloseFd(errorPipe[1]);
        CloseFd(inputPair[1]);
        CloseFd(outputPipe[1]);
        int error = pid < 0 ? errno : 0;
        if (pid > 0) {
            ssize_t got;
            do {
                got = ::read(errorPipe[0], &error, sizeof(error));
            } while (got < 0 && errno == EINTR);
            if (got == static_cast<ssize_t>(sizeof(error))) {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            } else {
                error = 0;  // the exec closed the pipe: the program runs
            }
        }
        CloseFd(errorPipe[0]);
        if (error != 0) {
            CloseFd(inputPair[0]);
            CloseFd(outputPipe[0]);
            return false;
        }
        m_pid = pid;
        m_reaped = false;
        m_status = 0;
        m_input = inputPair[0];
        m_output = outputPipe[0];
        return true;
    }

    bool ReadLine(std::string& line, int timeoutMs) override
    {
        bool limited = timeoutMs >= 0;
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
        for (;;) {
            std::string::size_type end = m_buffer.find('\n');
            if (end != std::string::npos) {
                line.assign(m_buffer, 0, end);
                m_buffer.erase(0, end + 1);
                return true;
            }
            if (m_outputEnded || m_output < 0) {
                if (m_buffer.empty()) {
                    return false;
                }
                line.swap(m_buffer);  // a last line without its newline
                m_buffer.clear();
                return true;
            }
            struct pollfd ready = {m_output, POLLIN, 0};
            int polled = ::poll(&ready, 1, RemainingMs(limited, deadline));
            if (polled < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            if (polled == 0) {
                return false;  // timed out; what was read stays for the next call
            }
            char chunk[4096];
            ssize_t got = ::read(m_output, chunk, sizeof chunk);
            if (got > 0) {
                m_buffer.append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                m_outputEnded = true;
            }
        }
    }

    bool WriteLine(const std::string& text) override
    {
        if (m_input < 0) {
            return false;
        }
        std::string data = text + "\n";
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t sent = ::send(m_input, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            done += static_cast<std::size_t>(sent);
        }
        return true;
    }

    int Wait(int timeoutMs) override
    {
        if (m_pid < 0) {
            return -1;
        }
        if (timeoutMs < 0) {
            Reap(true);
            return ExitCode();
        }
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // A process descriptor becomes readable when the child ends; without one (old kernels),
        // look again every millisecond.
        int pidfd = Reap(false) ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        while (!Reap(false)) {
            int left = RemainingMs(true, deadline);
            if (left == 0) {
                break;
            }
            if (pidfd >= 0) {
                struct pollfd ready = {pidfd, POLLIN, 0};
                ::poll(&ready, 1, left);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        CloseFd(pidfd);
        return m_reaped ? ExitCode() : -1;
    }

    void Kill() override
    {
        if (m_pid < 0 || m_reaped) {
            return;
        }
        ::kill(m_pid, SIGKILL);
        Reap(true);
    }

    bool Running() override { return m_pid >= 0 && !Reap(false); }

    // Ends the child's standard input: a program that reads it sees end of input.
    void CloseInput() override { CloseFd(m_input); }

    bool OutputEnded() const override { return m_outputEnded; }

private:
    // Reaps the child if it has ended (or waits for it when block is set); true once reaped.
    bool Reap(bool block)
    {
        if (m_reaped) {
            return true;
        }
        int status = 0;
        pid_t result;
        do {
            result = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
        } while (result < 0 && errno == EINTR);
        if (result == m_pid) {
            m_status = status;
            m_reaped = true;
        } else if (result < 0) {
            m_status = -1;  // not our child any more: nothing left to wait for
            m_reaped = true;
        }
        return m_reaped;
    }

    int ExitCode() const { return m_status != -1 && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1; }

    void CloseAll()
    {
        CloseFd(m_input);
        CloseFd(m_output);
        m_buffer.clear();
        m_outputEnded = false;
    }

    pid_t m_pid = -1;
    int m_input = -1;   // our end of the child's standard input: a socket, so that a write to a
                        // child that is gone fails with EPIPE instead of raising SIGPIPE
    int m_output = -1;  // our end of the child's standard output
    int m_status = 0;
    bool m_reaped = true;
    bool m_outputEnded = false;
    std::string m_buffer;  // output read but not yet handed out as lines
};

}  // namespace

ChildProcess::Impl* ChildProcess::Impl::New() { return new Process; }

bool RaiseOpenFileLimit(long wanted)
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    const rlim_t target = static_cast<rlim_t>(wanted);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
        limit.rlim_cur = (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= target) ? target : limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return false;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target;
}

long OpenHandleCount()
{
    std::error_code error;
    long count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    return error ? -1 : count;
}

}  // namespace camctl_test
