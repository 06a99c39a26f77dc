// Child processes for the tests on Windows: CreateProcessA with pipes, a reader thread, TerminateProcess.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "TestSupport.h"
#include "TestSupportPlatform.h"

namespace camctl_test {

namespace detail {

unsigned long CurrentProcessId() { return static_cast<unsigned long>(::GetCurrentProcessId()); }

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline for a wait: INFINITE without a deadline, 0 once it passed.
DWORD RemainingMs(bool limited, Clock::time_point deadline)
{
    if (!limited) {
        return INFINITE;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
        return 0;
    }
    return left > 1000000 ? 1000000u : static_cast<DWORD>(left);
}

void CloseOwned(HANDLE& handle)
{
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
    }
    handle = nullptr;
}

// One argument quoted so that the C runtime of the child splits it back out unchanged.
std::string Quote(const std::string& arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        return arg;
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

// What the reader thread shares with the thread that asks for lines.
struct OutputState {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
    std::string buffer;  // output read but not yet handed out as lines
    bool ended = false;
    HANDLE pipe = nullptr;  // our end of the child's standard output
};

DWORD WINAPI ReadOutput(LPVOID parameter)
{
    auto* state = static_cast<OutputState*>(parameter);
    char chunk[4096];
    for (;;) {
        DWORD got = 0;
        BOOL ok = ::ReadFile(state->pipe, chunk, sizeof chunk, &got, nullptr);
        ::AcquireSRWLockExclusive(&state->lock);
        if (ok && got > 0) {
            state->buffer.append(chunk, got);
        } else if (!ok) {
            state->ended = true;
        }
        bool ended = state->ended;
        ::ReleaseSRWLockExclusive(&state->lock);
        ::WakeAllConditionVariable(&state->changed);
        if (ended) {
            return 0;
        }
    }
}

// One child process and our ends of its standard input and output.
class Process final : public ChildProcess::Impl {
public:
    Process() = default;
    ~Process() override
    {
        Kill();
        Release();
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Start(const std::string& program, const std::vector<std::string>& args) override
    {
        if (Running()) {
            return false;
        }
        Release();

        SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE childInput = nullptr;
        HANDLE childOutput = nullptr;
        HANDLE input = nullptr;
        HANDLE output = nullptr;
        if (!::CreatePipe(&childInput, &input, &inheritable, 0)) {
            return false;
        }
        if (!::CreatePipe(&output, &childOutput, &inheritable, 0)) {
            CloseOwned(childInput);
            CloseOwned(input);
            return false;
        }
        ::SetHandleInformation(input, HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);

        // Only the child's two pipe ends (and our standard error) are inherited, so that two
        // children started at once do not keep each other's pipes open.
        HANDLE errorOutput = ::GetStdHandle(STD_ERROR_HANDLE);
        HANDLE inherited[3] = {childInput, childOutput, errorOutput};
        DWORD inheritedCount = 2;
        if (errorOutput != nullptr && errorOutput != INVALID_HANDLE_VALUE &&
            ::SetHandleInformation(errorOutput, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            inheritedCount = 3;
        } else {
            errorOutput = nullptr;
        }
        SIZE_T attributeSize = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
        std::string attributeStorage(attributeSize, '\0');
        auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.data());
        bool haveAttributes = ::InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize) &&
                              ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                          inheritedCount * sizeof(HANDLE), nullptr, nullptr);

        STARTUPINFOEXA startup;
        ZeroMemory(&startup, sizeof startup);
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = childInput;
        startup.StartupInfo.hStdOutput = childOutput;
        startup.StartupInfo.hStdError = errorOutput;
        startup.lpAttributeList = haveAttributes ? attributes : nullptr;

        std::string commandLine = Quote(program);
        for (const std::string& arg : args) {
            commandLine += ' ';
            commandLine += Quote(arg);
        }
        PROCESS_INFORMATION info;
        ZeroMemory(&info, sizeof info);
        BOOL started = haveAttributes &&
                       ::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                                        EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &info);
        if (haveAttributes) {
            ::DeleteProcThreadAttributeList(attributes);
        }
        CloseOwned(childInput);
        CloseOwned(childOutput);
        if (!started) {
            CloseOwned(input);
            CloseOwned(output);
            return false;
        }
        ::CloseHandle(info.hThread);

        m_state = new OutputState;
        m_state->pipe = output;
        m_reader = ::CreateThread(nullptr, 0, ReadOutput, m_state, 0, nullptr);
        if (m_reader == nullptr) {
            ::TerminateProcess(info.hProcess, 1);
            ::WaitForSingleObject(info.hProcess, INFINITE);
            ::CloseHandle(info.hProcess);
            CloseOwned(input);
            CloseOwned(m_state->pipe);
            delete m_state;
            m_state = nullptr;
            return false;
        }
        m_process = info.hProcess;
        m_input = input;
        m_killed = false;
        return true;
    }

    bool ReadLine(std::string& line, int timeoutMs) override
    {
        if (m_state == nullptr) {
            return false;
        }
        bool limited = timeoutMs >= 0;
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
        ::AcquireSRWLockExclusive(&m_state->lock);
        bool result = false;
        for (;;) {
            std::string::size_type end = m_state->buffer.find('\n');
            if (end != std::string::npos) {
                std::string::size_type length = end > 0 && m_state->buffer[end - 1] == '\r' ? end - 1 : end;
                line.assign(m_state->buffer, 0, length);
                m_state->buffer.erase(0, end + 1);
                result = true;
                break;
            }
            if (m_state->ended) {
                if (!m_state->buffer.empty()) {
                    line.swap(m_state->buffer);  // a last line without its newline
                    m_state->buffer.clear();
                    result = true;
                }
                break;
            }
            DWORD left = RemainingMs(limited, deadline);
            if (left == 0) {
                break;  // timed out; what was read stays for the next call
            }
            // Wakes on new output, at the deadline or spuriously; the loop looks again.
            ::SleepConditionVariableSRW(&m_state->changed, &m_state->lock, left, 0);
        }
        ::ReleaseSRWLockExclusive(&m_state->lock);
        return result;
    }

    bool WriteLine(const std::string& text) override
    {
        if (m_input == nullptr) {
            return false;
        }
        std::string data = text + "\n";
        std::size_t done = 0;
        while (done < data.size()) {
            DWORD written = 0;
            if (!::WriteFile(m_input, data.data() + done, static_cast<DWORD>(data.size() - done), &written, nullptr)) {
                return false;
            }
            done += written;
        }
        return true;
    }

    int Wait(int timeoutMs) override
    {
        if (m_process == nullptr) {
            return -1;
        }
        if (::WaitForSingleObject(m_process, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) !=
            WAIT_OBJECT_0) {
            return -1;
        }
        DWORD code = 0;
        if (m_killed || !::GetExitCodeProcess(m_process, &code)) {
            return -1;
        }
        return static_cast<int>(code);
    }

    void Kill() override
    {
        if (!Running()) {
            return;
        }
        ::TerminateProcess(m_process, 1);
        ::WaitForSingleObject(m_process, INFINITE);
        m_killed = true;
    }

    bool Running() override { return m_process != nullptr && ::WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT; }

    // Ends the child's standard input: a program that reads it sees end of input.
    void CloseInput() override { CloseOwned(m_input); }

    bool OutputEnded() const override
    {
        if (m_state == nullptr) {
            return true;
        }
        ::AcquireSRWLockShared(&m_state->lock);
        bool ended = m_state->ended && m_state->buffer.empty();
        ::ReleaseSRWLockShared(&m_state->lock);
        return ended;
    }

private:
    // Closes our pipe ends and the process handle, and ends the reader thread. Its read ends on
    // its own once the child is gone; a grandchild that holds the pipe open is cut off.
    void Release()
    {
        CloseOwned(m_input);
        if (m_reader != nullptr) {
            while (::WaitForSingleObject(m_reader, 10) == WAIT_TIMEOUT) {
                ::CancelSynchronousIo(m_reader);
            }
            CloseOwned(m_reader);
        }
        if (m_state != nullptr) {
            CloseOwned(m_state->pipe);
            delete m_state;
            m_state = nullptr;
        }
        CloseOwned(m_process);
    }

    HANDLE m_process = nullptr;
    HANDLE m_input = nullptr;  // our end of the child's standard input
    HANDLE m_reader = nullptr;
    OutputState* m_state = nullptr;
    bool m_killed = false;
};

}  // namespace

ChildProcess::Impl* ChildProcess::Impl::New() { return new Process; }

bool RaiseOpenFileLimit(long /*wanted*/)
{
    return true;  // handles are not limited per process the way POSIX descriptors are
}

long OpenHandleCount()
{
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) ? static_cast<long>(count) : -1;
}

}  // namespace camctl_test
