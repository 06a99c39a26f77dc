// Test helpers that are the same on every platform: unique names and camera numbers, scratch
// folders, bytes, files and frames, waiting for a condition and running a program to its end.
#include "TestSupport.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>
#include <thread>

#include "TestSupportPlatform.h"

namespace camctl_test {

// Characters other than letters and digits turn into '_', so stem "shared-mem" in process 12345
// gives "T_shared_mem_12345_0" on the first call. One counter serves all stems, so two stems that
// come out alike still get different names.
std::string UniqueName(const std::string& stem)
{
    static std::atomic<unsigned long> counter{0};
    std::string name = "T_";
    for (char c : stem) {
        // The cast is needed because isalnum is undefined for a negative char, which a non-ASCII
        // byte can be.
        name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    }
    name += '_';
    name += std::to_string(detail::CurrentProcessId());
    name += '_';
    name += std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    return name;
}

int UniqueCameraNo(CameraNoRange range)
{
    static std::atomic<unsigned long> counter{0};
    const unsigned long perProcess = static_cast<unsigned long>(range.perProcess);
    // Counts the whole ranges that fit between 100 and most; a partial range at the top is
    // dropped, which keeps results within most. With most 999 and perProcess 100 there are 900 /
    // 100 = 9 ranges, and process 12345 gets range 6, the numbers 700 to 799. perProcess must be
    // positive and most at least 99 + perProcess, or the divisions here and below meet a zero.
    const unsigned long ranges = (static_cast<unsigned long>(range.most) - 99) / perProcess;
    const unsigned long process = detail::CurrentProcessId() % ranges;
    return static_cast<int>(100 + process * perProcess + counter.fetch_add(1, std::memory_order_relaxed) % perProcess);
}

CScratchFolder::CScratchFolder(const std::string& stem)
{
    std::random_device random;
    // Process ids come round again, so the random number keeps a new folder apart from one that an
    // earlier, killed run left behind.
    m_Dir = std::filesystem::temp_directory_path() / (UniqueName(stem) + "_" + std::to_string(random()));
    std::filesystem::create_directories(m_Dir);
}

CScratchFolder::~CScratchFolder()
{
    // With an error code remove_all reports failure without throwing a filesystem error, which
    // would end the program if it left a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_Dir, ignored);
}

std::string CScratchFolder::Path(const std::string& name) const { return (m_Dir / name).string(); }

std::string CScratchFolder::Write(const std::string& name, const std::string& bytes) const
{
    const std::string path = Path(name);
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the caller gets the path. Binary mode keeps '\n' from becoming "\r\n" on Windows.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string CScratchFolder::WriteCamera(const std::string& text)
{
    return Write("camera" + std::to_string(m_nCameraFiles++) + ".cfg", text);
}

std::set<std::string> CScratchFolder::Entries() const
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_Dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

bool AllBytesAre(const unsigned char* bytes, std::size_t length, unsigned char value)
{
    // True for a length of 0.
    return std::all_of(bytes, bytes + length, [value](unsigned char byte) { return byte == value; });
}

std::string ToHex(const unsigned char* bytes, std::size_t length)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

std::vector<unsigned char> ReadFileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators take every byte, whitespace included. A stream that failed to open
    // is at its end at once, which gives the empty result.
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadFileText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<unsigned char> Flipped(int mode, const unsigned char* frame, int width, int height, int bytesPerPixel)
{
    const std::size_t pixel = static_cast<std::size_t>(bytesPerPixel);
    std::vector<unsigned char> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * pixel);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Pixel (x, y) of the result is pixel (fromX, fromY) of the frame.
            const int fromX = mode == 2 || mode == 3 ? width - 1 - x : x;
            const int fromY = mode == 1 || mode == 3 ? height - 1 - y : y;
            // Rows have no padding, so a pixel's offset is (row * width + column) * pixel. In a 4
            // by 3 frame of 3-byte pixels, mode 3 fills pixel (0, 0) from (3, 2): index 2 * 4 + 3
            // = 11, offset 33.
            std::copy_n(frame + (static_cast<std::size_t>(fromY) * width + fromX) * pixel, pixel,
                        out.begin() + static_cast<std::ptrdiff_t>((static_cast<std::size_t>(y) * width + x) * pixel));
        }
    }
    return out;
}

bool WaitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Tested before the deadline, so pred runs at least once even with a timeout of 0, and a
        // condition met during the last sleep still counts.
        if (pred()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void CEvent::Set()
{
    // Changing the flag under the mutex keeps a waiter from missing the notification between its
    // test of the flag and its sleep. Nothing clears the flag, so later waits return at once.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bSet = true;
    m_Changed.notify_all();
}

bool CEvent::Wait(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_bSet; });
}

ChildProcess::ChildProcess() : m_pImpl(Impl::New()) {}

ChildProcess::~ChildProcess() { delete m_pImpl; }

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args)
{
    return m_pImpl->Start(program, args);
}

bool ChildProcess::ReadLine(std::string& line, int timeoutMs) { return m_pImpl->ReadLine(line, timeoutMs); }

bool ChildProcess::WriteLine(const std::string& text) { return m_pImpl->WriteLine(text); }

int ChildProcess::Wait(int timeoutMs) { return m_pImpl->Wait(timeoutMs); }

void ChildProcess::Kill() { m_pImpl->Kill(); }

// Const here although Impl's Running is not: on POSIX the query may reap a child that has ended
// and store its status.
bool ChildProcess::Running() const { return m_pImpl->Running(); }

void ChildProcess::CloseInput() { m_pImpl->CloseInput(); }

bool ChildProcess::OutputEnded() const { return m_pImpl->OutputEnded(); }

std::string StartHelper(ChildProcess& child, const std::string& program, const std::vector<std::string>& args)
{
    // Failures come back as text in angle brackets, so a test that compares the result with the
    // expected first line shows the cause when it fails.
    if (!child.Start(program, args)) {
        return "<" + program + " did not start>";
    }
    std::string line;
    if (!child.ReadLine(line, kDeadlineMs)) {
        return "<" + program + " said nothing within " + std::to_string(kDeadlineMs) + " ms>";
    }
    return line;
}

std::string Ask(ChildProcess& child, const std::string& request)
{
    std::string line;
    // Requests and answers are paired by order alone, so the helper must write exactly one line
    // per request.
    if (!child.WriteLine(request) || !child.ReadLine(line, kDeadlineMs)) {
        return "<no answer to \"" + request + "\">";
    }
    return line;
}

bool ReadRequest(std::istream& in, std::string& line)
{
    if (!std::getline(in, line)) {
        return false;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return true;
}

int RunProcess(const std::string& program, const std::vector<std::string>& args, int timeoutMs, std::string* output)
{
    using Clock = std::chrono::steady_clock;
    const bool limited = timeoutMs >= 0;
    // One deadline covers reading and exiting together: with 5000 ms, a child whose output ends
    // after 4200 ms has 800 ms left to exit.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    // Milliseconds left for a wait: -1 (no limit) without a deadline, 0 once it has passed.
    const auto remaining = [&]() -> int {
        if (!limited) {
            return -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The lower bound matters because a negative timeout would mean waiting without limit.
        return static_cast<int>(std::clamp<long long>(left, 0, 1000000));
    };

    ChildProcess child;
    if (!child.Start(program, args)) {
        return -1;
    }
    // A child that reads its standard input sees the end at once instead of waiting for text that
    // never comes.
    child.CloseInput();
    std::string line;
    // Output is drained before the wait for the exit, even when the caller does not want it: a
    // child blocked on a full pipe would never end.
    while (child.ReadLine(line, remaining())) {
        if (output != nullptr) {
            *output += line;
            *output += '\n';
        }
    }
    // ReadLine returns false both at the end of output and on timeout; only this call tells them
    // apart.
    if (!child.OutputEnded()) {
        child.Kill();  // timed out
        return -1;
    }
    const int code = child.Wait(remaining());
    // Wait gives -1 for a timeout and for death by signal alike. A child still running here has
    // timed out and must be ended; otherwise code stands as it is.
    if (child.Running()) {
        child.Kill();
        return -1;
    }
    return code;
}

}  // namespace camctl_test
