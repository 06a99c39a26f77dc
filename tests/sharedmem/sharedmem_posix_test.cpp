// Tests of CCameraBuffer and CCameraBlockReader that look at the POSIX shared-memory objects behind
// the blocks: their exact sizes, the largest block allowed, which objects a refused or failed
// creation leaves, and objects that another program keeps locked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <string>

#include "CameraBlock.h"
#include "CameraBuffer.h"
#include "PosixObjectSupport.h"
#include "SharedMemTestSupport.h"
#include "TestSupport.h"

namespace {

using camctl_test::ObjectSize;
using camctl_test::UniqueName;

TEST(CameraBufferPosix, BlockObjectHasExactlyTheBlockSize)
{
    struct Case {
        int width, height, channels, frames, scans;
        long long blockSize;
    };
    const Case cases[] = {
        {8, 4, 2, 10, 1, 656},
        {8, 4, 2, 5, 3, 336},
        {8, 4, 2, 0, 1, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames, " + std::to_string(c.scans) + " scans");
        const std::string base = UniqueName("Sapera_00");
        CCameraBuffer buffer;
        ASSERT_EQ(buffer.CreateBuffer(c.width, c.height, c.channels, c.frames, CString(base.c_str()), c.scans), 1);
        for (int scan = 0; scan < c.scans; ++scan) {
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, "_SCAN_%03d", scan);
            EXPECT_EQ(ObjectSize(base + suffix), c.blockSize) << suffix;
        }
        buffer.DeleteBuffer();
        EXPECT_EQ(ObjectSize(FirstBlockName(base)), -1) << "the last holder's release removes the name";
    }
}

// 2 frames of 2,147,483,639 bytes: a block of 4,294,967,294 bytes, the largest allowed. The
// object is sparse; the test touches only the pages of the first and the last byte.
TEST(CameraBufferPosix, BlockOfTheLargestSizeAllowedIsCreated)
{
    const std::string base = UniqueName("largest");
    CCameraBuffer buffer;
    ASSERT_EQ(buffer.CreateBuffer(2147483639, 1, 1, 2, CString(base.c_str()), 1), 1);
    EXPECT_EQ(ObjectSize(FirstBlockName(base)), 4294967294LL);
    unsigned char* last = buffer.GetBufferData(0, 1) + 2147483638;
    EXPECT_EQ(last - reinterpret_cast<unsigned char*>(buffer.GetBufferInfo(0)), 4294967293LL);
    *last = 0x42;
    buffer.GetBufferData(0, 0)[0] = 0x24;
    EXPECT_EQ(*last, 0x42);
    buffer.DeleteBuffer();
    EXPECT_EQ(ObjectSize(FirstBlockName(base)), -1);
}

TEST(CameraBufferPosix, RefusedAndEmptyCreationsCreateNoObject)
{
    struct Case {
        const char* what;
        int width, height, channels, frames, scans, result;
    };
    const Case cases[] = {
        {"block of 4,294,967,296 bytes", 2147483640, 1, 1, 2, 1, 0},
        {"frame of 2^32 bytes", 65536, 65536, 1, 1, 1, 0},
        {"negative scan count", 8, 4, 2, 10, -1, 0},
        {"no scans", 8, 4, 2, 10, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = UniqueName("nothing");
        CCameraBuffer buffer;
        EXPECT_EQ(buffer.CreateBuffer(c.width, c.height, c.channels, c.frames, CString(base.c_str()), c.scans),
                  c.result);
        EXPECT_EQ(ObjectSize(FirstBlockName(base)), -1);
    }
}

// A block held under scan 1's name that is smaller than the size asked for: opening it fails,
// and the creation lets go of scan 0 again and never reaches scan 2.
TEST(CameraBufferPosix, FailedMappingOfOneScanLetsGoOfTheOthers)
{
    const std::string base = UniqueName("partial");
    CRawBlock smaller;
    ASSERT_TRUE(smaller.Open(base + "_SCAN_001", 16));

    CCameraBuffer buffer;
    EXPECT_EQ(buffer.CreateBuffer(8, 4, 2, 10, CString(base.c_str()), 3), 0);
    EXPECT_EQ(buffer.GetScanCount(), 3);
    EXPECT_EQ(buffer.GetBufferCount(), 10);
    for (int scan = 0; scan < 3; ++scan) {
        EXPECT_EQ(buffer.GetBufferInfo(scan), nullptr) << "scan " << scan;
        EXPECT_FALSE(buffer.Lock(scan)) << "scan " << scan;
    }
    EXPECT_EQ(ObjectSize(base + "_SCAN_000"), -1);
    EXPECT_EQ(ObjectSize(base + "_SCAN_001"), 16);
    EXPECT_EQ(ObjectSize(base + "_SCAN_002"), -1);

    // Once the smaller block is gone the same creation succeeds.
    smaller.Close();
    EXPECT_EQ(buffer.CreateBuffer(8, 4, 2, 10, CString(base.c_str()), 3), 1);
    EXPECT_EQ(ObjectSize(base + "_SCAN_001"), 656);
}

// An exclusive lock on all of the object /dev/shm/NAME (made with size bytes when there is none),
// kept as another program of the same user might: a descriptor of its own with an open-file-
// description lock, which conflicts with this process's holders as with anyone's. Threads: one.
class CExclusiveLock {
public:
    CExclusiveLock(const std::string& name, off_t size)
        : m_Path("/dev/shm/" + name), m_nFd(::open(m_Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        struct flock exclusive = {};
        exclusive.l_type = F_WRLCK;
        exclusive.l_whence = SEEK_SET;
        m_bHeld = m_nFd >= 0 && ::ftruncate(m_nFd, size) == 0 && ::fcntl(m_nFd, F_OFD_SETLK, &exclusive) == 0;
    }
    ~CExclusiveLock()
    {
        Release();
        ::unlink(m_Path.c_str());
    }
    CExclusiveLock(const CExclusiveLock&) = delete;
    CExclusiveLock& operator=(const CExclusiveLock&) = delete;

    bool Held() const { return m_bHeld; }
    void Release()
    {
        if (m_nFd >= 0) {
            ::close(m_nFd);
            m_nFd = -1;
        }
    }

private:
    std::string m_Path;
    int m_nFd;
    bool m_bHeld = false;
};

// Runs call on a thread of its own while lock is kept: whether it returned within a bound far
// beyond the layer's wait of about a second. A call still waiting then waits without end; the
// lock is let go so that it returns and the test can end.
template <typename T>
bool ReturnsWhileLocked(CExclusiveLock& lock, const std::function<T()>& call, T& result)
{
    constexpr int kBoundMs = 10000;
    std::future<T> done = std::async(std::launch::async, call);
    const bool returned = done.wait_for(std::chrono::milliseconds(kBoundMs)) == std::future_status::ready;
    if (!returned) {
        lock.Release();
    }
    result = done.get();
    return returned;
}

// A block or companion that another program keeps locked: the reader's Open and the frame
// buffer's creation give up with the reason instead of waiting for the lock without end.
TEST(CameraBufferPosix, ABlockLockedByAnotherProgramIsRefusedWithTheReason)
{
    for (bool companion : {false, true}) {
        SCOPED_TRACE(companion ? "the companion locked" : "the block locked");
        const std::string base = UniqueName("locked");
        const std::string block = FirstBlockName(base);
        const std::string locked = companion ? CameraCompanionName(block) : block;
        CRawBlock bare;  // for the companion's case: a block to open beside it
        if (companion) {
            ASSERT_TRUE(bare.Open(block, 4096));
        }
        {
            CExclusiveLock lock(locked, 4096);
            ASSERT_TRUE(lock.Held());
            CCameraBlockReader reader;
            int opened = 0;
            ASSERT_TRUE(ReturnsWhileLocked<int>(
                lock, [&] { return reader.Open(block.c_str()); }, opened))
                << "Open waited for the lock without end";
            EXPECT_EQ(opened, -1);
            EXPECT_NE(std::string(reader.GetReason()).find("locked by another process"), std::string::npos)
                << reader.GetReason();
            EXPECT_FALSE(reader.IsOpen());
        }
        bare.Close();
        CExclusiveLock lock(locked, 4096);
        ASSERT_TRUE(lock.Held());
        CCameraBuffer buffer;
        int created = 0;
        ASSERT_TRUE(ReturnsWhileLocked<int>(
            lock, [&] { return buffer.CreateBuffer(8, 4, 2, 10, CString(base.c_str()), 1); }, created))
            << "CreateBuffer waited for the lock without end";
        EXPECT_EQ(created, 0);
        const std::string expected =
            (companion ? "the companion " : "the block ") + locked + " is locked by another process";
        EXPECT_NE(std::string(buffer.GetCreateReason()).find(expected), std::string::npos) << buffer.GetCreateReason();
        EXPECT_EQ(buffer.GetBufferInfo(0), nullptr);
    }
}

}  // namespace
