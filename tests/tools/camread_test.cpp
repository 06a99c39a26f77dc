// camread against blocks the test writes itself, with a companion and without: what it prints,
// saved pixels (whole frames only), watching, writers that change or die, and its errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CameraBlock.h"
#include "CameraBuffer.h"
#include "TestSupport.h"
#include "ToolTestSupport.h"
#include "Win32.h"

namespace {

using camctl_test::Contains;
using camctl_test::CScratchFolder;
using tools_test::CToolFailure;
using tools_test::CToolProcess;
using tools_test::CToolResult;
using tools_test::ExpectFailure;
using tools_test::RunTool;

// Runs the camread executable as a child process against shared frame blocks made in the test
// process, then checks its exit status, its printed text and the images it saves. CBareBlock lays
// out header and slots by hand, while CWrittenBlock goes through CCameraBuffer and so has a
// companion and a writer. Both fill slots from SlotBytes, so ExpectSlotPixels can tell from the
// pixels which slot was saved. A test checks Created() before it uses a block, and passes the
// block's Name() on the command line. The watch tests wait for each expected line before they
// change the block again.
const char* const kCamread = CAMCTL_CAMREAD;
using camctl_test::kDeadlineMs;

// The byte at offset i of slot k: different in every slot and every position.
unsigned char SlotByte(int slot, int i) { return static_cast<unsigned char>(slot * 37 + i * 7 + 1); }

// Builds the pattern of one whole slot; both block classes write it and ExpectSlotPixels computes
// the same values. Slot 1 begins 38, 45, 52, since 1 * 37 + 0 * 7 + 1 = 38 and each further byte
// adds 7, wrapping at 256.
std::vector<unsigned char> SlotBytes(int slot, int bytes)
{
    std::vector<unsigned char> data(static_cast<std::size_t>(bytes));
    for (int i = 0; i < bytes; ++i) {
        data[static_cast<std::size_t>(i)] = SlotByte(slot, i);
    }
    return data;
}

// A block as a writer without a companion leaves it: the header and the slots, nothing else,
// every slot filled with SlotByte.
class CBareBlock {
public:
    // A failure of either call leaves m_pView null, which Created() reports.
    CBareBlock(int width, int height, int channels, int frames)
        : m_strName(camctl_test::UniqueName("camread") + "_SCAN_000"), m_nFrameBytes(width * height * channels)
    {
        // 5 x 3 pixels of 2 bytes in 3 slots take 16 + 3 * 30 = 106 bytes.
        const DWORD size = static_cast<DWORD>(16 + frames * m_nFrameBytes);
        // INVALID_HANDLE_VALUE asks for named shared memory with no file on disk behind it; the
        // name is how camread finds it.
        m_hMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, m_strName.c_str());
        if (m_hMapping != nullptr) {
            m_pView = static_cast<unsigned char*>(MapViewOfFile(m_hMapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        }
        // The test of m_pView in the loop condition skips the filling when the mapping failed.
        for (int k = 0; m_pView != nullptr && k < frames; ++k) {
            const std::vector<unsigned char> bytes = SlotBytes(k, m_nFrameBytes);
            // Slots follow the 16-byte header without gaps: with 32-byte frames, slot 2 starts at
            // 16 + 2 * 32 = 80.
            std::copy(bytes.begin(), bytes.end(), m_pView + 16 + k * m_nFrameBytes);
        }
    }
    // Releases only what the constructor managed to make, so a half-built block is cleaned up as
    // well.
    ~CBareBlock()
    {
        if (m_pView != nullptr) {
            UnmapViewOfFile(m_pView);
        }
        if (m_hMapping != nullptr) {
            CloseHandle(m_hMapping);
        }
    }
    // A copy would unmap the same view and close the same handle a second time.
    CBareBlock(const CBareBlock&) = delete;
    CBareBlock& operator=(const CBareBlock&) = delete;

    bool Created() const { return m_pView != nullptr; }
    const std::string& Name() const { return m_strName; }
    // Needs a block for which Created() is true, because m_pView is not checked here. Frame number
    // n names slot n - 1 as the newest, and 0 says that no frame is stored.
    void SetHeader(short camera, short scan, int frameNumber)
    {
        StoreHeader(reinterpret_cast<CCameraBufferInfo*>(m_pView), camera, scan, frameNumber);
    }

private:
    std::string m_strName;
    // Size of one slot, and so also the distance from one slot to the next.
    int m_nFrameBytes;
    HANDLE m_hMapping = nullptr;
    unsigned char* m_pView = nullptr;
};

// A block with a companion and this process as its writer, publishing frames as the controller
// does: frame n (from 1) goes to slot (n - 1) mod slots and is filled with SlotByte of its slot.
class CWrittenBlock {
public:
    // base: the base name of a block to take over (a writer that restarts); empty for a new one.
    CWrittenBlock(int width, int height, int channels, int frames, const char* format = "mono8",
                  const std::string& base = std::string())
        : m_strBase(base.empty() ? camctl_test::UniqueName("camread") : base),
          m_nFrameBytes(width * height * channels),
          m_nFrames(frames)
    {
        m_bCreated = m_Buffer.CreateBuffer(width, height, channels, frames, CString(m_strBase.c_str()), 1) == 1 &&
                     m_Buffer.ClaimWriter(0, format) == 1;
        if (m_bCreated) {
            m_Buffer.BeginAcquisition(0, 7, 3);
        }
    }
    bool Created() const { return m_bCreated; }
    const std::string& Base() const { return m_strBase; }
    std::string Name() const { return m_strBase + "_SCAN_000"; }
    CCameraBuffer& Buffer() { return m_Buffer; }

    // Publishes count frames; returns the slot of the last.
    int Publish(int count)
    {
        // Stays -1 when count is 0 and nothing is published.
        int slot = -1;
        for (int i = 0; i < count; ++i) {
            // The slot comes from the count before the increment, the frame id below from the
            // count after it. For the sixth frame in 4 slots, 5 % 4 gives slot 1 and the id is 6.
            slot = static_cast<int>(m_nPublished++ % m_nFrames);
            // The pixels are written between BeginFrame and PublishFrame, the span in which a
            // reader must not take the slot as whole.
            unsigned char* data = m_Buffer.BeginFrame(0, slot);
            const std::vector<unsigned char> bytes = SlotBytes(slot, m_nFrameBytes);
            std::copy(bytes.begin(), bytes.end(), data);
            CCameraFrameStamp stamp;
            // A fixed time, so that the printed date can be compared as exact text.
            stamp.m_nReceiveTime = 1766493296789000000ull;  // 2025-12-23 12:34:56.789 UTC
            stamp.m_nCameraFrameId = m_nPublished;
            m_Buffer.PublishFrame(0, slot, 7, 3, stamp);
            m_Buffer.WakeReaders(0);
        }
        return slot;
    }
    // Starts a new acquisition in the same block. The count goes back to 0 with it, so that the
    // next Publish begins at slot 0 with frame id 1 again.
    void Restart()
    {
        m_nPublished = 0;
        m_Buffer.BeginAcquisition(0, 7, 3);
    }

private:
    CCameraBuffer m_Buffer;
    std::string m_strBase;
    int m_nFrameBytes;
    int m_nFrames;
    // Frames published since the acquisition began; it picks the next slot and supplies the frame
    // id.
    long long m_nPublished = 0;
    bool m_bCreated = false;
};

// A block's companion mapped for writing, to make of it what a broken or hostile writer would.
class CCompanionView {
public:
    explicit CCompanionView(const std::string& block)
    {
        m_hMapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, CameraCompanionName(block).c_str());
        if (m_hMapping != nullptr) {
            m_pCompanion =
                static_cast<CCameraCompanion*>(MapViewOfFile(m_hMapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        }
    }
    ~CCompanionView()
    {
        if (m_pCompanion != nullptr) {
            UnmapViewOfFile(m_pCompanion);
        }
        if (m_hMapping != nullptr) {
            CloseHandle(m_hMapping);
        }
    }
    CCompanionView(const CCompanionView&) = delete;
    CCompanionView& operator=(const CCompanionView&) = delete;

    bool Mapped() const { return m_pCompanion != nullptr; }
    CCameraCompanion* operator->() const { return m_pCompanion; }

private:
    HANDLE m_hMapping = nullptr;
    CCameraCompanion* m_pCompanion = nullptr;
};

// The id of a process that has ended and been reaped: a writer that is gone.
std::uint32_t EndedProcessId()
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return child > 0 ? static_cast<std::uint32_t>(child) : 0;
}

// camread started directly (no shell between), so that the test knows its process and can see
// what it is doing: its standard output and error go to one pipe, which may be full before it
// starts, so that camread stops at its first flush of its output (after it has opened the block
// and printed what it holds, before it reads the frame to save) until the test reads the pipe.
// Killed and reaped by the destructor when it still runs.
class CCamreadChild {
public:
    CCamreadChild() = default;
    ~CCamreadChild()
    {
        if (m_nPid > 0 && !m_bReaped) {
            ::kill(m_nPid, SIGKILL);
            int status = 0;
            while (::waitpid(m_nPid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (m_nOutput >= 0) {
            ::close(m_nOutput);
        }
    }
    CCamreadChild(const CCamreadChild&) = delete;
    CCamreadChild& operator=(const CCamreadChild&) = delete;

    bool Start(const std::vector<std::string>& args, bool fullOutput)
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return false;
        }
        m_nOutput = ends[0];
        if (fullOutput && !Fill(ends[1])) {
            ::close(ends[1]);
            return false;
        }
        std::vector<char*> argv = {const_cast<char*>(kCamread)};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        m_nPid = ::fork();
        if (m_nPid == 0) {
            // Only async-signal-safe calls until the exec; the child dies with the test.
            const int input = ::open("/dev/null", O_RDONLY);
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent && input >= 0 &&
                ::dup2(input, STDIN_FILENO) >= 0 && ::dup2(ends[1], STDOUT_FILENO) >= 0 &&
                ::dup2(ends[1], STDERR_FILENO) >= 0) {
                ::execv(kCamread, argv.data());
            }
            ::_exit(127);
        }
        ::close(ends[1]);
        m_bReaped = m_nPid < 0;
        return m_nPid > 0;
    }

    // Waits until camread itself (not yet the forked test) sleeps in the system (state S): true,
    // or false when timeoutMs pass first. With syscall >= 0, only while it waits in that call on
    // that descriptor (as /proc/PID/syscall tells: a write to its full output, say).
    bool WaitUntilAsleep(int timeoutMs, long syscall = -1, int descriptor = -1)
    {
        const std::string proc = "/proc/" + std::to_string(m_nPid) + "/";
        char call[64];
        std::snprintf(call, sizeof call, "%ld 0x%x ", syscall, static_cast<unsigned>(descriptor));
        return camctl_test::WaitUntil(
            [&] {
                const std::string stat = camctl_test::ReadFileText(proc + "stat");
                const std::string::size_type close = stat.rfind(')');
                return stat.find("(camread)") != std::string::npos && close != std::string::npos &&
                       close + 2 < stat.size() && stat[close + 2] == 'S' &&
                       (syscall < 0 || camctl_test::ReadFileText(proc + "syscall").rfind(call, 0) == 0);
            },
            timeoutMs);
    }

    bool Signal(int signal) const { return m_nPid > 0 && ::kill(m_nPid, signal) == 0; }

    // Reads the output until camread ends (it closes it) and reaps camread, within timeoutMs:
    // true when it ended. GetOutput then holds what it wrote (after the filler, when the output
    // was full), ExitCode its exit code (-1 after a signal), EndSignal the signal that ended it.
    bool Finish(int timeoutMs)
    {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        const auto left = [&] {
            return static_cast<int>(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
        };
        char bytes[4096];
        for (;;) {
            struct pollfd ready = {m_nOutput, POLLIN, 0};
            if (::poll(&ready, 1, left()) <= 0) {
                return false;
            }
            const ssize_t got = ::read(m_nOutput, bytes, sizeof bytes);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            m_strOutput.append(bytes, static_cast<std::size_t>(got));
        }
        const bool ended = camctl_test::WaitUntil(
            [&] {
                int status = 0;
                if (::waitpid(m_nPid, &status, WNOHANG) != m_nPid) {
                    return false;
                }
                m_bReaped = true;
                m_nExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                m_nSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                return true;
            },
            left());
        const std::string::size_type start = m_strOutput.find_first_not_of(kFiller);
        m_strOutput.erase(0, start == std::string::npos ? m_strOutput.size() : start);
        return ended;
    }
    const std::string& GetOutput() const { return m_strOutput; }
    int ExitCode() const { return m_nExit; }
    int EndSignal() const { return m_nSignal; }
    int Pid() const { return m_nPid; }

private:
    static constexpr char kFiller = '~';

    // Fills the pipe's write end until it takes no more byte.
    static bool Fill(int end)
    {
        const int flags = ::fcntl(end, F_GETFL);
        if (flags < 0 || ::fcntl(end, F_SETFL, flags | O_NONBLOCK) != 0) {
            return false;
        }
        const std::string chunk(4096, kFiller);
        for (std::size_t size = chunk.size(); size > 0; size /= 2) {
            while (::write(end, chunk.data(), size) > 0) {
            }
            if (errno != EAGAIN) {
                return false;
            }
        }
        return ::fcntl(end, F_SETFL, flags) == 0;  // camread's writes block again
    }

    pid_t m_nPid = -1;
    bool m_bReaped = true;
    int m_nOutput = -1;
    int m_nExit = -1;
    int m_nSignal = 0;
    std::string m_strOutput;
};

// A block that another process holds exclusively and does not let go of (as a holder that is
// letting go holds it for a moment): the object made directly, without the holder lock a block
// of the library takes, then locked for writing. Removed with the object.
class CExclusivelyHeldBlock {
public:
    CExclusivelyHeldBlock() : m_strName(camctl_test::UniqueName("camread_held") + "_SCAN_000")
    {
        m_nFd = ::shm_open(("/" + m_strName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        m_bHeld = m_nFd >= 0 && ::ftruncate(m_nFd, 4096) == 0 && ::fcntl(m_nFd, F_OFD_SETLK, &lock) == 0;
    }
    ~CExclusivelyHeldBlock()
    {
        if (m_nFd >= 0) {
            ::close(m_nFd);
            ::shm_unlink(("/" + m_strName).c_str());
        }
    }
    CExclusivelyHeldBlock(const CExclusivelyHeldBlock&) = delete;
    CExclusivelyHeldBlock& operator=(const CExclusivelyHeldBlock&) = delete;

    bool Held() const { return m_bHeld; }
    const std::string& Name() const { return m_strName; }

private:
    std::string m_strName;
    int m_nFd = -1;
    bool m_bHeld = false;
};

// The samples of a PGM image equal the slot's bytes (2-byte pixels as little-endian samples).
void ExpectSlotPixels(const std::string& image, int width, int height, int channels, int slot)
{
    tools_test::CPgmImage pgm;
    // A failed ASSERT leaves only this helper and marks the test as failed; the calling test goes
    // on.
    ASSERT_TRUE(tools_test::ReadPgm(image, pgm));
    ASSERT_EQ(width, pgm.m_nWidth);
    ASSERT_EQ(height, pgm.m_nHeight);
    // The number of samples must be right before the loop below indexes them.
    ASSERT_EQ(static_cast<std::size_t>(width * height), pgm.m_Samples.size());
    for (int p = 0; p < width * height; ++p) {
        // Pixel p of a 2-byte image takes bytes 2p and 2p + 1, low byte first: pixel 0 of slot 1
        // is 38 + 256 * 45 = 11558.
        const int expected =
            channels == 2 ? SlotByte(slot, 2 * p) + 256 * SlotByte(slot, 2 * p + 1) : SlotByte(slot, p);
        ASSERT_EQ(expected, pgm.m_Samples[static_cast<std::size_t>(p)]) << "pixel " << p;
    }
}

// Six frames go into four slots, so frames 5 and 6 replace frames 1 and 2 in slots 0 and 1. The
// newest is then in slot 1, while slots 2 and 3 still hold frames 3 and 4; this lets the test tell
// the header's frame number, the slot and the sequence apart.
TEST(CamreadTest, ABlockWithACompanionNeedsNoGeometryAndTellsWhatItHolds)
{
    CScratchFolder folder;
    CWrittenBlock block(5, 3, 2, 4, "mono16");
    ASSERT_TRUE(block.Created());
    const int slot = block.Publish(6);  // the sixth frame, in slot 1
    ASSERT_EQ(slot, 1);
    const std::string image = folder.Path("frame.pgm");
    const CToolResult result = RunTool(kCamread, {block.Name(), "--save", image});
    ASSERT_EQ(0, result.m_nExit) << result.m_strOutput;
    for (const std::string& expected : std::vector<std::string>{
             "camera index 7, scan index 3, frame number 2", "5 x 3, 2 bytes per pixel (mono16), 4 slots",
             "writer process " + std::to_string(::getpid()) + " (running)", "6 stored, 0 dropped",
             "newest frame: slot 1, sequence 6, received 2025-12-23 12:34:56.789 UTC, camera frame id 6",
             "saved slot 1 (frame number 2, sequence 6)"}) {
        EXPECT_NE(std::string::npos, result.m_strOutput.find(expected)) << expected << "\n" << result.m_strOutput;
    }
    ExpectSlotPixels(image, 5, 3, 2, 1);

    // A slot of its own choosing, and geometry options that are not needed.
    const CToolResult named =
        RunTool(kCamread, {block.Name(), "--save", image, "--slot", "3", "--width", "9", "--height", "9"});
    ASSERT_EQ(0, named.m_nExit) << named.m_strOutput;
    // The 9 x 9 on the command line contradicts the block on purpose: the geometry from the
    // companion must win, and camread must say so.
    EXPECT_NE(std::string::npos, named.m_strOutput.find("describes itself (5 x 3 x 2, 4 slots)")) << named.m_strOutput;
    // Slot 3 was filled once, by the fourth frame, hence sequence 4; the frame number is still the
    // header's 2, which names the newest slot and not the saved one.
    EXPECT_NE(std::string::npos, named.m_strOutput.find("saved slot 3 (frame number 2, sequence 4)"))
        << named.m_strOutput;
    ExpectSlotPixels(image, 5, 3, 2, 3);
}

TEST(CamreadTest, SavesOnlyWholeFrames)
{
    CScratchFolder folder;
    CWrittenBlock block(4, 2, 1, 2);
    ASSERT_TRUE(block.Created());
    block.Publish(2);
    // The writer has begun to write slot 0 again and not finished: no copy of it is whole.
    ASSERT_NE(block.Buffer().BeginFrame(0, 0), nullptr);
    const std::string image = folder.Path("frame.pgm");
    const CToolResult torn = RunTool(kCamread, {block.Name(), "--slot", "0", "--save", image});
    EXPECT_EQ(1, torn.m_nExit) << torn.m_strOutput;
    EXPECT_TRUE(Contains(torn.m_strOutput, "slot 0 is marked as being written")) << torn.m_strOutput;
    EXPECT_FALSE(std::filesystem::exists(image));
    // The newest frame, in slot 1, is whole.
    const CToolResult newest = RunTool(kCamread, {block.Name(), "--save", image});
    EXPECT_EQ(0, newest.m_nExit) << newest.m_strOutput;
    EXPECT_NE(std::string::npos, newest.m_strOutput.find("saved slot 1 (frame number 2, sequence 2)"))
        << newest.m_strOutput;
}

// Without a companion the geometry comes from the command line and the newest slot from the frame
// number in the header. Each case has its own block and folder, so no image can be left over from
// the case before.
TEST(CamreadTest, ABlockWithoutACompanionReadsWithTheGeometryGiven)
{
    struct Case {
        const char* what;
        int width, height, channels, frames;
        int frameNumber;
        int slotOption;  // -1: the newest
        bool like;       // the geometry from a camera file instead of --width/--height/--channels
        int expectedSlot;
    };
    // The newest slot is the frame number minus 1: 3 gives slot 2, and 5 of 5 gives slot 4. A
    // named slot takes precedence, so frame number 3 with slot 4 named saves slot 4, and a named
    // slot can be read even while the frame number is 0.
    const Case cases[] = {
        {"newest, 8-bit", 8, 4, 1, 5, 3, -1, false, 2},
        {"newest in slot 0", 8, 4, 1, 5, 1, -1, false, 0},
        {"newest in the last slot", 8, 4, 1, 5, 5, -1, false, 4},
        {"named slot", 8, 4, 1, 5, 3, 4, false, 4},
        {"named slot while no frame is stored", 8, 4, 1, 5, 0, 1, false, 1},
        {"16-bit samples", 5, 3, 2, 3, 2, -1, false, 1},
        {"geometry from a camera file", 6, 2, 1, 2, 2, -1, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CScratchFolder folder;
        CBareBlock block(c.width, c.height, c.channels, c.frames);
        ASSERT_TRUE(block.Created());
        block.SetHeader(7, 3, c.frameNumber);

        const std::string image = folder.Path("frame.pgm");
        // The number of slots is passed in every case, also with a camera file, which here gives
        // width, height and bytes per pixel but no slots.
        std::vector<std::string> args = {block.Name(), "--slots", std::to_string(c.frames), "--save", image};
        if (c.like) {
            args.push_back("--like");
            args.push_back(folder.Write("camera.cfg", "# a small camera\nwidth = " + std::to_string(c.width) +
                                                          "\nheight = " + std::to_string(c.height) +
                                                          "\nbytes_per_pixel = " + std::to_string(c.channels) +
                                                          "\npattern = bars\n"));
        } else {
            args.insert(args.end(), {"--width", std::to_string(c.width), "--height", std::to_string(c.height),
                                     "--channels", std::to_string(c.channels)});
        }
        if (c.slotOption >= 0) {
            args.insert(args.end(), {"--slot", std::to_string(c.slotOption)});
        }
        const CToolResult result = RunTool(kCamread, args);
        ASSERT_EQ(0, result.m_nExit) << result.m_strOutput;
        EXPECT_NE(std::string::npos, result.m_strOutput.find("camera index 7, scan index 3, frame number " +
                                                             std::to_string(c.frameNumber)))
            << result.m_strOutput;
        EXPECT_NE(std::string::npos, result.m_strOutput.find("saved slot " + std::to_string(c.expectedSlot)))
            << result.m_strOutput;
        ExpectSlotPixels(image, c.width, c.height, c.channels, c.expectedSlot);
    }
}

// Each case expects an exit status, a part of the message and no image. One block has no frame
// stored, one has a frame number beyond its slots, and one has a companion but no frame yet.
TEST(CamreadTest, RefusesWhatItCannotReadWithAMessage)
{
    CScratchFolder folder;
    CBareBlock block(8, 4, 1, 5);  // 16 + 5 x 32 = 176 bytes, one page as mapped
    ASSERT_TRUE(block.Created());
    block.SetHeader(0, 0, 0);
    CBareBlock stored(8, 4, 1, 5);
    ASSERT_TRUE(stored.Created());
    stored.SetHeader(0, 0, 9);  // names no slot of 5
    CWrittenBlock empty(8, 4, 1, 5);
    ASSERT_TRUE(empty.Created());
    const std::string missing = camctl_test::UniqueName("camread_missing") + "_SCAN_000";
    const std::string badCamera = folder.Write("bad.cfg", "width = 8\nheight = 0\n");
    const std::string image = folder.Path("out.pgm");
    const std::vector<std::string> geometry = {"--width", "8", "--height", "4", "--slots", "5"};
    // Takes the arguments by value and returns them with the 8 x 4, 5 slot geometry appended, so
    // the shared geometry list is not changed.
    auto with = [&](std::vector<std::string> args, bool addGeometry = true) {
        if (addGeometry) {
            args.insert(args.end(), geometry.begin(), geometry.end());
        }
        return args;
    };

    // Status 2 goes with options or names that are lacking, doubled, unknown or out of range,
    // status 1 with failures on a block, slot or file. The geometry that is too large needs 16 + 6
    // * 64 * 64 = 24592 bytes; it is far above the 176 bytes asked for because the mapped size may
    // be rounded up to whole pages.
    const CToolFailure cases[] = {
        {"missing block", with({missing}), 1, "no shared frame block named " + missing},
        {"block smaller than the geometry",
         {block.Name(), "--width", "64", "--height", "64", "--slots", "6"},
         1,
         "fewer than the 24592 that 6 slots of 64 x 64 x 1 bytes need"},
        {"no frame stored yet", with({block.Name(), "--save", image}), 1, "no frame in " + block.Name() + " yet"},
        {"no frame stored yet, with a companion", {empty.Name(), "--save", image}, 1, "no frame in " + empty.Name()},
        {"frame number beyond the slots", with({stored.Name(), "--save", image}), 1, "names no slot of 5"},
        {"unknown image format", with({stored.Name(), "--slot", "1", "--save", folder.Path("out.xyz")}), 1,
         "could not save slot 1"},
        {"camera file missing", {block.Name(), "--like", folder.Path("none.cfg")}, 1, "cannot open configuration"},
        {"camera file with a bad value", {block.Name(), "--like", badCamera}, 1, "line 2: height must be 1 to 65535"},
        {"no name", with({}), 2, "give the name of a block"},
        {"no geometry for a block without a companion", {block.Name()}, 2, "has no companion that tells its geometry"},
        {"slot outside the slots", with({block.Name(), "--save", image, "--slot", "5"}), 1, "lies outside the 5 slots"},
        {"channels out of range", with({block.Name(), "--channels", "9"}), 2, "--channels wants a number of bytes"},
        {"geometry twice", {block.Name(), "--like", badCamera, "--width", "8"}, 2, "not both"},
        {"unknown option", with({block.Name(), "--bogus"}), 2, "unknown option --bogus"},
    };
    for (const CToolFailure& c : cases) {
        SCOPED_TRACE(c.m_szWhat);
        ExpectFailure(RunTool(kCamread, c.m_Args), c);
        // The cases share one image path, so a file written by any of them would show here.
        EXPECT_FALSE(std::filesystem::exists(image));
    }
}

// Follows one watcher through single frames, a gap, a restart, the loss of its writer and a new
// writer, then compares the totals it prints at the end.
TEST(CamreadTest, WatchShowsEachFrameMissedFramesAndWhatHappensToTheWriter)
{
    // Held by pointer so that the writer can be destroyed in the middle of the test.
    auto block = std::make_unique<CWrittenBlock>(4, 2, 1, 3);
    ASSERT_TRUE(block->Created());
    const std::string name = block->Name();
    CToolProcess watch;
    ASSERT_TRUE(watch.Start(kCamread, {name, "--watch"}));
    // These first lines prove that the watcher is running before a frame is published; otherwise
    // it could start late and miss frame 1.
    ASSERT_TRUE(watch.WaitForLine("frame number 0", kDeadlineMs)) << watch.GetOutput();
    ASSERT_TRUE(watch.WaitForLine("acquisition", kDeadlineMs)) << watch.GetOutput();

    // Each frame once the one before has shown; then three at once, two of which it misses.
    for (int sequence = 1; sequence <= 2; ++sequence) {
        block->Publish(1);
        const std::string expected = "frame number " + std::to_string(sequence) + " | slot " +
                                     std::to_string(sequence - 1) + " | sequence " + std::to_string(sequence);
        ASSERT_TRUE(watch.WaitForLine(expected, kDeadlineMs)) << watch.GetOutput();
    }
    // Three frames while the watcher is stopped: when it goes on it finds the newest, and says it
    // missed the two before.
    ASSERT_TRUE(watch.Pause());
    // These are sequences 3, 4 and 5 in slots 2, 0 and 1. The stopped watcher sees none of them
    // arrive and finds only 5 when it goes on.
    block->Publish(3);
    ASSERT_TRUE(watch.Signal(SIGCONT));
    std::string line;
    ASSERT_TRUE(watch.WaitForLine("sequence 5", kDeadlineMs, &line)) << watch.GetOutput();
    EXPECT_NE(std::string::npos, line.find("missed 2")) << line;

    block->Restart();
    ASSERT_TRUE(watch.WaitForLine("a new acquisition started", kDeadlineMs)) << watch.GetOutput();

    // The writer goes; the watcher holds the block, so a new writer comes into the same block
    // and the watcher follows it.
    block.reset();
    ASSERT_TRUE(watch.WaitForLine("has gone", kDeadlineMs)) << watch.GetOutput();
    CCameraBuffer next;
    // CreateBuffer takes the base name, so the suffix is cut off again to arrive at the same block
    // name.
    const std::string base = name.substr(0, name.size() - std::string("_SCAN_000").size());
    // The geometry repeats that of the first writer, since the block is still the one the watcher
    // has mapped.
    ASSERT_EQ(next.CreateBuffer(4, 2, 1, 3, CString(base.c_str()), 1), 1);
    ASSERT_EQ(next.ClaimWriter(0, "mono8"), 1);
    ASSERT_TRUE(watch.WaitForLine("writes the block", kDeadlineMs)) << watch.GetOutput();
    next.BeginAcquisition(0, 1, 0);
    unsigned char* data = next.BeginFrame(0, 0);
    ASSERT_NE(data, nullptr);
    next.PublishFrame(0, 0, 1, 0, CCameraFrameStamp());
    next.WakeReaders(0);
    ASSERT_TRUE(watch.WaitForLine("frame number 1 | slot 0 | sequence 1", kDeadlineMs)) << watch.GetOutput();

    ASSERT_TRUE(watch.Signal(SIGINT));
    EXPECT_EQ(0, watch.Wait(kDeadlineMs)) << watch.GetOutput();
    // The four seen are sequences 1, 2 and 5 of the first writer and 1 of the second; the two
    // missed are 3 and 4.
    EXPECT_NE(std::string::npos, watch.GetOutput().find("camread: 4 new frames seen")) << watch.GetOutput();
    EXPECT_NE(std::string::npos, watch.GetOutput().find("2 missed")) << watch.GetOutput();
}

// With no companion there is no sequence to follow, so a change of the header's frame number is
// the sign of a new frame.
TEST(CamreadTest, WatchOfABlockWithoutACompanionFollowsTheFrameNumber)
{
    CBareBlock block(4, 2, 1, 3);
    ASSERT_TRUE(block.Created());
    block.SetHeader(0, 0, 0);
    CToolProcess watch;
    ASSERT_TRUE(watch.Start(kCamread, {block.Name(), "--width", "4", "--height", "2", "--slots", "3", "--watch"}));
    ASSERT_TRUE(watch.WaitForLine("frame number 0", kDeadlineMs)) << watch.GetOutput();
    // After 3, the last of 3 slots, the number wraps to 1. Waiting for each line keeps a number
    // from being replaced before the watcher has seen it.
    for (int number : {1, 2, 3, 1}) {
        block.SetHeader(0, 0, number);
        const std::string expected = "frame number " + std::to_string(number) + " | slot " + std::to_string(number - 1);
        ASSERT_TRUE(watch.WaitForLine(expected, kDeadlineMs)) << watch.GetOutput();
    }
    // A frame number that falls back to 0 is reported as a new acquisition and is not counted
    // among the 4 frames.
    block.SetHeader(0, 0, 0);
    ASSERT_TRUE(watch.WaitForLine("a new acquisition started", kDeadlineMs)) << watch.GetOutput();
    ASSERT_TRUE(watch.Signal(SIGINT));
    EXPECT_EQ(0, watch.Wait(kDeadlineMs)) << watch.GetOutput();
    EXPECT_NE(std::string::npos, watch.GetOutput().find("camread: 4 new frames seen")) << watch.GetOutput();
}

// A companion whose geometry no block can have: factors whose product wraps, to 2^64 - 1 (which
// as 32 bits is the -1 it states) and to 2^66 (0, as stated), in a companion that is otherwise
// sound (one slot, five frames stored, its record whole, a writer). camread says why it cannot
// open the block, in each of its modes, and sizes nothing by that geometry.
TEST(CamreadTest, ACompanionWhoseGeometryWrapsIsRefusedWithTheReason)
{
    struct Case {
        const char* what;
        std::int32_t width, height, channels, frameBytes;
    };
    const Case cases[] = {
        {"2^64 - 1 bytes, stated as -1", 65535, 42009217, 6700417, -1},
        {"2^66 bytes, stated as 0", 1 << 30, 1 << 30, 64, 0},
    };
    CScratchFolder folder;
    const std::string image = folder.Path("frame.pgm");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CWrittenBlock block(4, 2, 1, 1);
        ASSERT_TRUE(block.Created());
        block.Publish(5);
        CCompanionView companion(block.Name());
        ASSERT_TRUE(companion.Mapped());
        companion->m_nWidth = c.width;
        companion->m_nHeight = c.height;
        companion->m_nBytesPerPixel = c.channels;
        companion->m_nFrameBytes = c.frameBytes;
        companion->m_nWriterProcess = 1;
        for (const std::vector<std::string>& mode :
             std::vector<std::vector<std::string>>{{}, {"--watch"}, {"--save", image}}) {
            std::vector<std::string> args = {block.Name()};
            args.insert(args.end(), mode.begin(), mode.end());
            SCOPED_TRACE(mode.empty() ? std::string("no option") : mode[0]);
            const CToolResult result = RunTool(kCamread, args, kDeadlineMs);
            EXPECT_EQ(1, result.m_nExit) << result.m_strOutput;
            EXPECT_TRUE(Contains(result.m_strOutput, "camread: cannot open the shared frame block " + block.Name() +
                                                         ": its companion describes frames of " +
                                                         std::to_string(c.width) + " x " + std::to_string(c.height)))
                << result.m_strOutput;
            EXPECT_FALSE(std::filesystem::exists(image));
        }
    }
}

// The companion's format comes from whatever wrote the block: the bytes a terminal would take as
// commands (set its title, clear the screen) or as parts of characters are shown as \xNN.
TEST(CamreadTest, ShowsTheCompanionsTextEscaped)
{
    CWrittenBlock block(4, 2, 1, 2, "\x1b]0;owned\x07\x1b[2J\xc3");
    ASSERT_TRUE(block.Created());
    block.Publish(1);
    const CToolResult result = RunTool(kCamread, {block.Name()});
    ASSERT_EQ(0, result.m_nExit) << result.m_strOutput;
    EXPECT_TRUE(Contains(result.m_strOutput, "1 byte per pixel (\\x1B]0;owned\\x07\\x1B[2J\\xC3), 2 slots"))
        << result.m_strOutput;
    for (const char c : result.m_strOutput) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7F)) << "byte " << static_cast<int>(byte);
    }
}

// The writer stops and a writer of smaller frames in fewer slots, and another format, takes the
// block that camread --watch holds: camread says the new geometry and follows the new frames.
TEST(CamreadTest, WatchFollowsAWriterOfAnotherGeometry)
{
    auto first = std::make_unique<CWrittenBlock>(8, 4, 1, 3);
    ASSERT_TRUE(first->Created());
    const std::string base = first->Base();
    CToolProcess watch;
    ASSERT_TRUE(watch.Start(kCamread, {first->Name(), "--watch"}));
    ASSERT_TRUE(watch.WaitForLine("8 x 4, 1 byte per pixel (mono8), 3 slots", kDeadlineMs)) << watch.GetOutput();
    first->Publish(1);
    ASSERT_TRUE(watch.WaitForLine("frame number 1 | slot 0 | sequence 1", kDeadlineMs)) << watch.GetOutput();
    first.reset();
    ASSERT_TRUE(watch.WaitForLine("has gone", kDeadlineMs)) << watch.GetOutput();

    CWrittenBlock second(4, 2, 2, 2, "mono16\x1b[2J", base);
    ASSERT_TRUE(second.Created());
    ASSERT_TRUE(watch.WaitForLine(
        "the writer changed the block's geometry: 4 x 2, 2 bytes per pixel (mono16\\x1B[2J), 2 slots", kDeadlineMs))
        << watch.GetOutput();
    for (int sequence = 1; sequence <= 3; ++sequence) {
        second.Publish(1);
        const int slot = (sequence - 1) % 2;
        const std::string expected = "frame number " + std::to_string(slot + 1) + " | slot " + std::to_string(slot) +
                                     " | sequence " + std::to_string(sequence);
        ASSERT_TRUE(watch.WaitForLine(expected, kDeadlineMs)) << watch.GetOutput();
    }
    ASSERT_TRUE(watch.Signal(SIGINT));
    EXPECT_EQ(0, watch.Wait(kDeadlineMs)) << watch.GetOutput();
    EXPECT_TRUE(Contains(watch.GetOutput(), "camread: 4 new frames seen")) << watch.GetOutput();
}

// camread --save has taken the block's geometry and printed what the block holds; before it
// copies the frame (it waits for its full output to be read), a writer of another geometry takes
// the block: camread saves the new writer's frame by the new geometry.
TEST(CamreadTest, SaveFollowsAWriterOfAnotherGeometry)
{
    CScratchFolder folder;
    auto first = std::make_unique<CWrittenBlock>(8, 4, 1, 3);
    ASSERT_TRUE(first->Created());
    first->Publish(2);
    const std::string base = first->Base();
    const std::string image = folder.Path("frame.pgm");
    CCamreadChild read;
    ASSERT_TRUE(read.Start({first->Name(), "--save", image}, true));
    if (camctl_test::ReadFileText("/proc/" + std::to_string(read.Pid()) + "/syscall").empty()) {
        GTEST_SKIP() << "/proc/PID/syscall cannot be read here: nothing tells when camread waits for its output";
    }
    ASSERT_TRUE(read.WaitUntilAsleep(kDeadlineMs, SYS_write, STDOUT_FILENO));

    first.reset();
    CWrittenBlock second(3, 2, 2, 2, "mono16", base);
    ASSERT_TRUE(second.Created());
    ASSERT_EQ(1, second.Publish(2));
    ASSERT_TRUE(read.Finish(kDeadlineMs)) << read.GetOutput();
    EXPECT_EQ(0, read.ExitCode()) << read.GetOutput();
    EXPECT_TRUE(Contains(read.GetOutput(), "8 x 4, 1 byte per pixel (mono8), 3 slots")) << read.GetOutput();
    EXPECT_TRUE(Contains(read.GetOutput(),
                         "the writer changed the block's geometry: 3 x 2, 2 bytes per pixel (mono16), 2 slots"))
        << read.GetOutput();
    EXPECT_TRUE(Contains(read.GetOutput(), "saved slot 1 (frame number 2, sequence 2)")) << read.GetOutput();
    ExpectSlotPixels(image, 3, 2, 2, 1);
}

// A writer process killed with SIGKILL wakes no reader: camread --watch looks at its writer while
// it waits and says that it has gone.
TEST(CamreadTest, WatchSaysWhenItsWriterIsKilled)
{
    CScratchFolder folder;
    const std::string camera =
        folder.Write("camera.cfg",
                     "# a small camera\nwidth = 8\nheight = 4\nbytes_per_pixel = 1\nframe_rate = 50\npattern = bars\n");
    const int number = camctl_test::UniqueCameraNo(tools_test::kToolCameraNos);
    const std::string block = tools_test::BlockOfCamera(number);
    CToolProcess grab;
    ASSERT_TRUE(
        grab.Start(CAMCTL_CAMGRAB, {"--config", camera, "--camera", std::to_string(number), "--seconds", "120"}));
    ASSERT_TRUE(grab.WaitForLine("fps | slot", kDeadlineMs)) << grab.GetOutput();
    CToolProcess watch;
    ASSERT_TRUE(watch.Start(kCamread, {block, "--watch"}));
    ASSERT_TRUE(watch.WaitForLine("(running)", kDeadlineMs)) << watch.GetOutput();
    ASSERT_TRUE(watch.WaitForLine("| sequence", kDeadlineMs)) << watch.GetOutput();

    ASSERT_TRUE(grab.Signal(SIGKILL));
    EXPECT_EQ(-1, grab.Wait(kDeadlineMs));
    EXPECT_TRUE(watch.WaitForLine("has gone; waiting for a new one", kDeadlineMs)) << watch.GetOutput();
    ASSERT_TRUE(watch.Signal(SIGINT));
    EXPECT_EQ(0, watch.Wait(kDeadlineMs)) << watch.GetOutput();
    tools_test::RemoveBlock(block);  // what the killed writer left, should camread not be its last holder
    tools_test::RemoveBlock(CameraCompanionName(block));
}

// Every slot marked as being written (odd versions), as a writer that died in the middle of a
// copy leaves them: nothing is saved, and camread says that the slot will not be finished and
// why, instead of blaming a writer that overwrites it.
TEST(CamreadTest, SaveOfASlotLeftBeingWrittenSaysWhy)
{
    enum Writer { kNone, kGone, kStuck };
    struct Case {
        const char* what;
        Writer writer;
        std::vector<std::string> slot;
        std::string message;
    };
    const std::uint32_t gone = EndedProcessId();
    ASSERT_NE(0u, gone);
    const std::string self = std::to_string(::getpid());
    const Case cases[] = {
        {"no writer, the newest", kNone, {}, "slot 1 is marked as being written, and no writer has the block"},
        {"no writer, a slot named", kNone, {"--slot", "0"}, "slot 0 is marked as being written, and no writer"},
        {"a writer that has gone", kGone, {}, "its writer (process " + std::to_string(gone) + ") has gone"},
        {"a writer that stores nothing", kStuck, {"--slot", "0"}, "its writer (process " + self + ") has stored no"},
    };
    CScratchFolder folder;
    const std::string image = folder.Path("frame.pgm");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CWrittenBlock block(4, 2, 1, 2);
        ASSERT_TRUE(block.Created());
        block.Publish(2);
        ASSERT_NE(block.Buffer().BeginFrame(0, 0), nullptr);
        ASSERT_NE(block.Buffer().BeginFrame(0, 1), nullptr);
        CCompanionView companion(block.Name());
        ASSERT_TRUE(companion.Mapped());
        if (c.writer != kStuck) {
            companion->m_nWriterProcess = c.writer == kGone ? gone : 0;
        }
        std::vector<std::string> args = {block.Name(), "--save", image};
        args.insert(args.end(), c.slot.begin(), c.slot.end());
        const CToolResult result = RunTool(kCamread, args);
        EXPECT_EQ(1, result.m_nExit) << result.m_strOutput;
        EXPECT_TRUE(Contains(result.m_strOutput, c.message)) << result.m_strOutput;
        EXPECT_TRUE(Contains(result.m_strOutput, ": nothing saved")) << result.m_strOutput;
        EXPECT_FALSE(Contains(result.m_strOutput, "overwrote")) << result.m_strOutput;
        EXPECT_FALSE(std::filesystem::exists(image));
    }
}

// Another process holds the block exclusively and does not let go. Open waits for it a bounded
// time (about a second), then camread says why it cannot open the block.
// NOTE: this test passes once the POSIX layer bounds that wait; where it waits as long as the
// lock is held, camread never ends and the test fails at its deadline.
TEST(CamreadTest, ABlockHeldExclusivelyIsRefusedAfterABoundedWait)
{
    CExclusivelyHeldBlock block;
    ASSERT_TRUE(block.Held());
    const std::vector<std::string> geometry = {"--width", "4", "--height", "2", "--slots", "1"};
    for (const std::vector<std::string>& mode : std::vector<std::vector<std::string>>{{}, {"--watch"}}) {
        SCOPED_TRACE(mode.empty() ? "no option" : mode[0]);
        std::vector<std::string> args = {block.Name()};
        args.insert(args.end(), mode.begin(), mode.end());
        args.insert(args.end(), geometry.begin(), geometry.end());
        const CToolResult result = RunTool(kCamread, args, kDeadlineMs);
        ASSERT_NE(-1, result.m_nExit) << "camread still waited for the block after " << kDeadlineMs << " ms\n"
                                      << result.m_strOutput;
        EXPECT_EQ(1, result.m_nExit) << result.m_strOutput;
        EXPECT_TRUE(Contains(result.m_strOutput, "camread: cannot open the shared frame block " + block.Name() + ": "))
            << result.m_strOutput;
    }
}

// A stop signal while camread waits to open a block that another process holds exclusively ends
// camread then, as it would any other program, not once the wait has run its course.
TEST(CamreadTest, AStopSignalEndsTheWaitForABlockHeldExclusively)
{
    CExclusivelyHeldBlock block;
    ASSERT_TRUE(block.Held());
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        CCamreadChild read;
        ASSERT_TRUE(read.Start({block.Name(), "--watch", "--width", "4", "--height", "2", "--slots", "1"}, false));
        ASSERT_TRUE(read.WaitUntilAsleep(kDeadlineMs));
        ASSERT_TRUE(read.Signal(signal));
        ASSERT_TRUE(read.Finish(kDeadlineMs)) << read.GetOutput();
        EXPECT_EQ(signal, read.EndSignal()) << read.GetOutput();
        EXPECT_FALSE(Contains(read.GetOutput(), "cannot open")) << read.GetOutput();
    }
}

}  // namespace
