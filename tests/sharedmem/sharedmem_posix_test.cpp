// Tests of CCameraBuffer that look at the POSIX shared-memory objects behind the blocks: their
// exact sizes, the largest block allowed, and which objects a refused or failed creation leaves.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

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

}  // namespace
