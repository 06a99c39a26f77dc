// camread against blocks the test writes itself: header, saved pixels, watching, and its errors.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CameraBuffer.h"
#include "ToolTestSupport.h"

namespace {

using tools_test::CTempFolder;
using tools_test::CToolProcess;
using tools_test::CToolResult;
using tools_test::RunTool;

const char* const kCamread = CAMCTL_CAMREAD;

// The byte at offset i of slot k: different in every slot and every position.
unsigned char SlotByte(int slot, int i) { return static_cast<unsigned char>(slot * 37 + i * 7 + 1); }

// A block of its own, its slots filled with SlotByte and a header of the test's choosing.
class CTestBlock {
public:
    CTestBlock(int width, int height, int channels, int frames)
        : m_nFrameBytes(width * height * channels), m_strBase(camctl_test::UniqueName("camread"))
    {
        m_nCreated = m_Buffer.CreateBuffer(width, height, channels, frames, CString(m_strBase.c_str()), 1);
        for (int k = 0; m_nCreated == 1 && k < frames; ++k) {
            std::vector<unsigned char> bytes(static_cast<std::size_t>(m_nFrameBytes));
            for (int i = 0; i < m_nFrameBytes; ++i) bytes[i] = SlotByte(k, i);
            m_Buffer.SetBufferData(0, k, bytes.data(), m_nFrameBytes);
        }
    }

    bool Created() const { return m_nCreated == 1; }
    std::string Name() const { return m_strBase + "_SCAN_000"; }

    void SetHeader(short camera, short scan, int frameNumber)
    {
        CCameraBufferInfo info = {};
        info.m_nCameraIndex = camera;
        info.m_nHeaderScanIndex = scan;
        info.m_nFrameNumber = frameNumber;
        m_Buffer.SetBufferInfo(0, &info);
    }

private:
    CCameraBuffer m_Buffer;
    int m_nFrameBytes;
    std::string m_strBase;
    int m_nCreated = 0;
};

TEST(CamreadTest, SavesTheNewestFrameOrTheNamedSlotWithItsPixels)
{
    struct Case {
        const char* what;
        int width, height, channels, frames;
        int frameNumber;
        int slotOption;  // -1: the newest
        bool like;       // the geometry from a camera file instead of --width/--height/--channels
        int expectedSlot;
    };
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
        CTempFolder folder;
        CTestBlock block(c.width, c.height, c.channels, c.frames);
        ASSERT_TRUE(block.Created());
        block.SetHeader(7, 3, c.frameNumber);

        const std::string image = folder.Path("frame.pgm");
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
        if (c.slotOption >= 0) args.insert(args.end(), {"--slot", std::to_string(c.slotOption)});

        const CToolResult result = RunTool(kCamread, args);
        ASSERT_EQ(0, result.m_nExit) << result.m_strOutput;
        EXPECT_NE(std::string::npos, result.m_strOutput.find("camera index 7, scan index 3, frame number " +
                                                             std::to_string(c.frameNumber)))
            << result.m_strOutput;
        EXPECT_NE(std::string::npos, result.m_strOutput.find("saved slot " + std::to_string(c.expectedSlot)))
            << result.m_strOutput;

        tools_test::CPgmImage pgm;
        ASSERT_TRUE(tools_test::ReadPgm(image, pgm));
        ASSERT_EQ(c.width, pgm.m_nWidth);
        ASSERT_EQ(c.height, pgm.m_nHeight);
        ASSERT_EQ(static_cast<std::size_t>(c.width * c.height), pgm.m_Samples.size());
        for (int p = 0; p < c.width * c.height; ++p) {
            // A 2-byte pixel is one little-endian sample in the block.
            const int expected = c.channels == 2
                                     ? SlotByte(c.expectedSlot, 2 * p) + 256 * SlotByte(c.expectedSlot, 2 * p + 1)
                                     : SlotByte(c.expectedSlot, p);
            ASSERT_EQ(expected, pgm.m_Samples[p]) << "pixel " << p;
        }
    }
}

TEST(CamreadTest, PrintsTheHeaderAlone)
{
    CTestBlock block(4, 2, 1, 3);
    ASSERT_TRUE(block.Created());
    block.SetHeader(-2, 300, 2);
    const CToolResult result = RunTool(kCamread, {block.Name(), "--width", "4", "--height", "2", "--slots", "3"});
    EXPECT_EQ(0, result.m_nExit);
    EXPECT_NE(std::string::npos,
              result.m_strOutput.find("block " + block.Name() + ": camera index -2, scan index 300, frame number 2"))
        << result.m_strOutput;
}

TEST(CamreadTest, RefusesWhatItCannotReadWithAMessage)
{
    CTempFolder folder;
    CTestBlock block(8, 4, 1, 5);  // 16 + 5 x 32 = 176 bytes
    ASSERT_TRUE(block.Created());
    block.SetHeader(0, 0, 0);
    CTestBlock stored(8, 4, 1, 5);
    ASSERT_TRUE(stored.Created());
    stored.SetHeader(0, 0, 9);  // names no slot of 5
    const std::string missing = camctl_test::UniqueName("camread_missing") + "_SCAN_000";
    const std::string badCamera = folder.Write("bad.cfg", "width = 8\nheight = 0\n");
    const std::string image = folder.Path("out.pgm");
    const std::vector<std::string> geometry = {"--width", "8", "--height", "4", "--slots", "5"};
    auto with = [&](std::vector<std::string> args, bool addGeometry = true) {
        if (addGeometry) args.insert(args.end(), geometry.begin(), geometry.end());
        return args;
    };

    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exit;
        std::string message;
    };
    const Case cases[] = {
        {"missing block", with({missing}), 1, "no shared frame block named " + missing},
        {"block smaller than the geometry",
         {block.Name(), "--width", "8", "--height", "4", "--slots", "6"},
         1,
         "holds 176 bytes, fewer than the 208"},
        {"no frame stored yet", with({block.Name(), "--save", image}), 1, "no frame in " + block.Name() + " yet"},
        {"frame number beyond the slots", with({stored.Name(), "--save", image}), 1, "names no slot of 5"},
        {"unknown image format", with({stored.Name(), "--slot", "1", "--save", folder.Path("out.xyz")}), 1,
         "could not save slot 1"},
        {"camera file missing", {block.Name(), "--like", folder.Path("none.cfg")}, 1, "cannot read"},
        {"camera file with a bad value", {block.Name(), "--like", badCamera}, 1, "line 2: height must be 1 to 65535"},
        {"no name", with({}), 2, "give the name of a block"},
        {"no geometry", {block.Name()}, 2, "give the frame geometry"},
        {"slot outside the slots", with({block.Name(), "--save", image, "--slot", "5"}), 2, "lies outside the 5 slots"},
        {"channels out of range", with({block.Name(), "--channels", "5"}), 2, "--channels wants 1, 2, 3 or 4"},
        {"geometry twice", {block.Name(), "--like", badCamera, "--width", "8"}, 2, "not both"},
        {"unknown option", with({block.Name(), "--bogus"}), 2, "unknown option --bogus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CToolResult result = RunTool(kCamread, c.args);
        EXPECT_EQ(c.exit, result.m_nExit) << result.m_strOutput;
        EXPECT_NE(std::string::npos, result.m_strOutput.find(c.message)) << result.m_strOutput;
        EXPECT_FALSE(std::filesystem::exists(image));
    }
}

TEST(CamreadTest, WatchPrintsEachNewFrameNumberUntilInterrupted)
{
    CTestBlock block(4, 2, 1, 3);
    ASSERT_TRUE(block.Created());
    block.SetHeader(0, 0, 0);
    CToolProcess watch;
    ASSERT_TRUE(watch.Start(kCamread, {block.Name(), "--width", "4", "--height", "2", "--slots", "3", "--watch"}));
    ASSERT_TRUE(watch.WaitForLine("frame number 0", 10000)) << watch.GetOutput();

    // Each frame number is written once the one before has shown, as frames of a ring of 3 go.
    for (int number : {1, 2, 3, 1}) {
        block.SetHeader(0, 0, number);
        const std::string expected = "frame number " + std::to_string(number) + " | slot " + std::to_string(number - 1);
        ASSERT_TRUE(watch.WaitForLine(expected, 10000)) << watch.GetOutput();
    }
    block.SetHeader(0, 0, 0);
    ASSERT_TRUE(watch.WaitForLine("a new acquisition started", 10000)) << watch.GetOutput();

    ASSERT_TRUE(watch.Signal(SIGINT));
    EXPECT_EQ(0, watch.Wait(10000)) << watch.GetOutput();
    EXPECT_NE(std::string::npos, watch.GetOutput().find("camread: 4 new frames seen")) << watch.GetOutput();
}

}  // namespace
