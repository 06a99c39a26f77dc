// The GenICam frame source against Aravis's in-process fake camera: camera files, geometry and
// every stored pixel of each pixel format, counted and stopped transfers, parameters read back
// from the camera, and the software trigger.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SapClassBasic.h"
#include "SapParameterIds.h"
#include "SapTestSupport.h"
#include "TestSupport.h"

namespace {

using camctl_test::CScratchFolder;
using camctl_test::kDeadlineMs;
using sap_test::CRecordingCamera;
using sap_test::Frame;
using SapParameterId::kExposureTime;
using SapParameterId::kTriggerEnable;
using SapParameterId::kTriggerSignal;
using SapParameterId::kTriggerSource;

// The grabber buffers of a camera where a test asks for no other number.
constexpr int kBuffers = 4;

// What Aravis's fake camera sends (measured from its frames): pixel (x, y) of the frame with id f
// has the level v = (x + y + f) mod 255. Mono8 sends v times 1 + gain + log10(exposure / 10 ms),
// truncated to 0 ... 255; Mono16 sends (x + y + f) mod 65535, big-endian. The colour formats map
// v through a colour ramp from dark blue through cyan and yellow to dark red, whose channel c
// (blue, green, red at shifts 0, 64, 128) is 4 (v - shift) + 132 rising and 636 - 4 (v - shift)
// falling, clamped to 0 ... 255: RGB8 sends red, green, blue; the Bayer formats one channel per
// pixel, in a two-by-two tile of their own (the fake's BayerRG8 starts with blue, its BayerBG8
// with red).
constexpr int kBlue = 0;
constexpr int kGreen = 64;
constexpr int kRed = 128;

int Level(int x, int y, std::uint64_t frameId)
{
    return static_cast<int>((static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(y) + frameId) % 255);
}

int Ramp(int level, int shift)
{
    const int t = level - shift;
    return std::max(0, std::min(255, std::min(4 * t + 132, 636 - 4 * t)));
}

int Mono8(int x, int y, std::uint64_t frameId, double gain, double exposureUs)
{
    const double scale = 1.0 + gain + std::log10(exposureUs / 10000.0);
    const double value = Level(x, y, frameId) * scale;
    return value < 0.0 ? 0 : value > 255.0 ? 255 : static_cast<int>(value);
}

// Byte k of pixel (x, y) as the grabber buffers must hold it.
using Expected = std::function<int(int x, int y, int k, std::uint64_t frameId)>;

Expected StoredMono8(double gain, double exposureUs)
{
    return [=](int x, int y, int, std::uint64_t id) { return Mono8(x, y, id, gain, exposureUs); };
}

Expected StoredMono16(bool swapped)
{
    return [=](int x, int y, int k, std::uint64_t id) {
        const std::uint64_t value = (static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(y) + id) % 65535;
        const bool low = swapped ? k == 0 : k == 1;  // little-endian once swapped, as sent otherwise
        return static_cast<int>(low ? value & 0xFF : value >> 8);
    };
}

Expected StoredBgr8()
{
    return [](int x, int y, int k, std::uint64_t id) {
        const int shifts[3] = {kBlue, kGreen, kRed};
        return Ramp(Level(x, y, id), shifts[k]);
    };
}

Expected StoredBayer(int topLeft, int topRight, int bottomLeft, int bottomRight)
{
    return [=](int x, int y, int, std::uint64_t id) {
        const int tile[2][2] = {{topLeft, topRight}, {bottomLeft, bottomRight}};
        return Ramp(Level(x, y, id), tile[y % 2][x % 2]);
    };
}

// The in-process fake camera with the keys every test relies on set (it starts as 512 x 512
// Mono8 at 25 frames per second), then extra.
std::string FakeCamera(const std::string& extra = "")
{
    return "source = genicam\ndevice = fake\nframe_rate = 500\ngain = 0\nexposure_us = 10000\n" + extra;
}

// The first pixel (x, y, byte k) of frame whose stored byte differs from expected, or "".
std::string FirstDifference(const Frame& frame, int width, int height, int bytesPerPixel, const Expected& expected)
{
    if (frame.bytes.size() != static_cast<std::size_t>(width) * height * bytesPerPixel) {
        return "a frame of " + std::to_string(frame.bytes.size()) + " bytes";
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int k = 0; k < bytesPerPixel; ++k) {
                const int stored = frame.bytes[(static_cast<std::size_t>(y) * width + x) * bytesPerPixel + k];
                const int wanted = expected(x, y, k, frame.info.m_nFrameId);
                if (stored != wanted) {
                    return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") byte " + std::to_string(k) +
                           " is " + std::to_string(stored) + ", not " + std::to_string(wanted) + " (frame id " +
                           std::to_string(frame.info.m_nFrameId) + ")";
                }
            }
        }
    }
    return "";
}

// --- Camera files ------------------------------------------------------------------------------

TEST(GenICamFake, GeometryAndEveryPixelOfEachFormat)
{
    struct Case {
        const char* keys;
        int width, height, bytesPerPixel, pixelDepth;
        const char* format;
        Expected expected;
    };
    const Case cases[] = {
        {"pixel_format = Mono8\nwidth = 640\nheight = 480", 640, 480, 1, 8, "mono8", StoredMono8(0, 10000)},
        // Offsets move the region on the sensor; the fake's pattern starts at the region's corner.
        {"pixel_format = Mono8\nwidth = 33\nheight = 17\noffset_x = 5\noffset_y = 3", 33, 17, 1, 8, "mono8",
         StoredMono8(0, 10000)},
        {"pixel_format = Mono8\nwidth = 64\nheight = 48\ngain = 1\nexposure_us = 20000", 64, 48, 1, 8, "mono8",
         StoredMono8(1, 20000)},
        {"pixel_format = Mono16\nwidth = 300\nheight = 200\nmono16_endian = big", 300, 200, 2, 16, "mono16",
         StoredMono16(true)},
        {"pixel_format = Mono16\nwidth = 300\nheight = 200", 300, 200, 2, 16, "mono16", StoredMono16(false)},
        {"pixel_format = RGB8\nwidth = 257\nheight = 31", 257, 31, 3, 24, "bgr8", StoredBgr8()},
        {"pixel_format = BayerRG8\nwidth = 256\nheight = 32", 256, 32, 1, 8, "bayer_rg8",
         StoredBayer(kBlue, kGreen, kGreen, kRed)},
        {"pixel_format = BayerGR8\nwidth = 256\nheight = 32", 256, 32, 1, 8, "bayer_gr8",
         StoredBayer(kGreen, kRed, kBlue, kGreen)},
        {"pixel_format = BayerGB8\nwidth = 256\nheight = 32", 256, 32, 1, 8, "bayer_gb8",
         StoredBayer(kGreen, kBlue, kRed, kGreen)},
        {"pixel_format = BayerBG8\nwidth = 256\nheight = 32", 256, 32, 1, 8, "bayer_bg8",
         StoredBayer(kRed, kGreen, kGreen, kBlue)},
    };
    CScratchFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        CRecordingCamera camera;
        ASSERT_TRUE(camera.Open(dir.WriteCamera(FakeCamera(c.keys)), kBuffers)) << SapSimulator::GetLastError();
        EXPECT_EQ(camera.buf->GetWidth(), c.width);
        EXPECT_EQ(camera.buf->GetHeight(), c.height);
        EXPECT_EQ(camera.buf->GetBytesPerPixel(), c.bytesPerPixel);
        EXPECT_EQ(camera.buf->GetPixelDepth(), c.pixelDepth);
        EXPECT_EQ(camera.buf->GetPitch(), c.width * c.bytesPerPixel);
        EXPECT_STREQ(camera.buf->GetFormatName(), c.format);

        ASSERT_TRUE(camera.xfer->Snap(3));
        ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs)) << SapSimulator::GetLastError();
        const std::vector<Frame> frames = camera.Frames();
        ASSERT_EQ(frames.size(), 3u);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "frame " << i);
            EXPECT_FALSE(frames[i].trash);
            EXPECT_NE(frames[i].info.m_nTimestamp, 0u);
            EXPECT_EQ(FirstDifference(frames[i], c.width, c.height, c.bytesPerPixel, c.expected), "");
        }
    }
}

TEST(GenICamFake, RefusesBadFilesWithTheReason)
{
    struct Case {
        std::string text;
        std::string error;  // the whole reason, or its start when it ends in "..."
    };
    const Case cases[] = {
        {"source = genicam",
         "no device given: source = genicam needs device = fake, an IPv4 address or an Aravis device id"},
        {"source = genicam\ndevice =", "line 2: device must be fake, an IPv4 address or an Aravis device id"},
        {FakeCamera("width = 0"), "line 6: width must be 1 to 65535"},
        {FakeCamera("offset_y = -1"), "line 6: offset_y must be 0 to 65535"},
        {FakeCamera("pixel_format = Mono12"),
         "line 6: pixel_format must be one of Mono8, Mono16, RGB8, BGR8, BayerRG8, BayerGR8, BayerGB8, BayerBG8"},
        {FakeCamera("frame_rate = 0"), "line 6: frame_rate must be a number of frames per second above 0"},
        {FakeCamera("exposure_us = -5"), "line 6: exposure_us must be a number of microseconds above 0"},
        {FakeCamera("gain = loud"), "line 6: gain must be a number"},
        {FakeCamera("packet_size = 70000"), "line 6: packet_size must be 1 to 65535 bytes"},
        {FakeCamera("mono16_endian = middle"), "line 6: mono16_endian must be little or big"},
        {FakeCamera("bytes_per_pixel = 2"), "line 6: unknown key 'bytes_per_pixel'"},
        // The camera's own refusals name the line and give the camera's reason.
        {FakeCamera("packet_size = 1500"), "line 6: packet_size applies to GigE Vision cameras only"},
        {FakeCamera("pixel_format = BGR8"),
         "line 6: pixel_format BGR8: the camera offers BayerBG8, BayerGB8, BayerGR8, BayerRG8, Mono8, RGB8, Mono16"},
        {FakeCamera("width = 4096"), "line 6: the region 4096 x 512 at (0, 0) refused by the camera: ..."},
        {FakeCamera("frame_rate = 5000"), "line 6: frame_rate 5000: the camera takes 0.1 to 1000 frames per second"},
        {FakeCamera("exposure_us = 1"), "line 6: exposure_us refused by the camera: ..."},
        {FakeCamera("gain = 11"), "line 6: gain refused by the camera: ..."},
    };
    CScratchFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SapAcquisition acq(SapLocation(0, 0), dir.WriteCamera(c.text).c_str());
        EXPECT_FALSE(acq.Create());
        EXPECT_FALSE(acq);
        const std::string error = SapSimulator::GetLastError();
        if (c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0) {
            const std::string start = c.error.substr(0, c.error.size() - 3);
            EXPECT_EQ(error.substr(0, start.size()), start);
            EXPECT_GT(error.size(), start.size()) << "the camera's reason is missing";
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
    // A camera file names one camera, at server 0, resource 0.
    SapAcquisition elsewhere(SapLocation(1, 0), dir.WriteCamera(FakeCamera()).c_str());
    EXPECT_FALSE(elsewhere.Create());
    EXPECT_EQ(SapSimulator::GetLastError(),
              "SapAcquisition::Create: no camera at server 1, resource 0 (a GenICam camera file names one camera, "
              "at server 0, resource 0)");
}

TEST(GenICamFake, GeometryOfAFileThatFixesIt)
{
    CScratchFolder dir;
    int width = 0;
    int height = 0;
    int channels = 0;
    std::string error;
    ASSERT_TRUE(SapSimulator::ReadCameraGeometry(
        dir.WriteCamera(FakeCamera("width = 320\nheight = 200\npixel_format = RGB8")).c_str(), &width, &height,
        &channels, &error))
        << error;
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 200);
    EXPECT_EQ(channels, 3);
    EXPECT_FALSE(SapSimulator::ReadCameraGeometry(dir.WriteCamera(FakeCamera("width = 320")).c_str(), &width, &height,
                                                  &channels, &error));
    EXPECT_EQ(error,
              "the camera of this file (source = genicam) gives its own geometry: connect to it to learn it, or give "
              "width, height and pixel_format in the file");
    EXPECT_FALSE(SapSimulator::ReadCameraGeometry(dir.WriteCamera(FakeCamera("width = 0")).c_str(), &width, &height,
                                                  &channels, &error));
    EXPECT_EQ(error, "line 6: width must be 1 to 65535");
}

// --- Transfers ---------------------------------------------------------------------------------

TEST(GenICamFake, SnapDeliversExactlyTheCountAndCompletes)
{
    CScratchFolder dir;
    CRecordingCamera camera;
    // 8 buffers at 200 frames a second: 40 ms before the fake camera would lose one, even in a slow
    // sanitizer build.
    ASSERT_TRUE(camera.Open(dir.WriteCamera(FakeCamera("width = 64\nheight = 64\nframe_rate = 200")), 8))
        << SapSimulator::GetLastError();
    for (const int count : {5, 1, 3}) {
        SCOPED_TRACE(count);
        const std::size_t before = camera.FrameCount();
        ASSERT_TRUE(camera.xfer->Snap(count));
        ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs)) << SapSimulator::GetLastError();
        EXPECT_FALSE(camera.xfer->IsGrabbing());
        const std::vector<Frame> frames = camera.Frames();
        ASSERT_EQ(frames.size(), before + static_cast<std::size_t>(count));
        for (std::size_t i = before; i < frames.size(); ++i) {
            EXPECT_FALSE(frames[i].trash);
            EXPECT_GE(frames[i].index, 0);
            EXPECT_LT(frames[i].index, 8);
            EXPECT_EQ(frames[i].info.m_nDropped, 0u);
            EXPECT_EQ(FirstDifference(frames[i], 64, 64, 1, StoredMono8(0, 10000)), "");
            if (i > before) {
                EXPECT_EQ(frames[i].info.m_nFrameId,
                          frames[i - 1].info.m_nFrameId + 1);  // one after another, none lost
            } else if (before > 0) {
                EXPECT_GT(frames[i].info.m_nFrameId,
                          frames[i - 1].info.m_nFrameId);  // never a frame of an earlier transfer
            }
        }
    }
    // Destroy joins the transfer's thread: a late callback would show up by now.
    const std::size_t count = camera.FrameCount();
    ASSERT_TRUE(camera.xfer->Destroy());
    EXPECT_EQ(camera.FrameCount(), count);
}

TEST(GenICamFake, GrabRunsUntilFreezeOrAbortWithNoCallbackAfterwards)
{
    enum Stop { kFreeze, kAbort, kFreezeInCallback, kDestroy, kDelete };
    CScratchFolder dir;
    const std::string path = dir.WriteCamera(FakeCamera("width = 256\nheight = 256\nframe_rate = 1000"));
    for (const Stop stop : {kFreeze, kAbort, kFreezeInCallback, kDestroy, kDelete}) {
        SCOPED_TRACE(testing::Message() << "stop " << stop);
        CRecordingCamera camera;
        ASSERT_TRUE(camera.Open(path, 3)) << SapSimulator::GetLastError();
        std::atomic<bool> returned{false};
        std::atomic<int> late{0};
        camera.OnFrame = [&](const Frame&) {
            if (returned.load(std::memory_order_acquire)) {
                late.fetch_add(1, std::memory_order_acq_rel);
            }
            if (stop == kFreezeInCallback && camera.FrameCount() == 4) {
                EXPECT_TRUE(camera.xfer->Freeze());
                EXPECT_FALSE(camera.xfer->IsGrabbing());  // inside the callback: no frame is to come
            }
        };
        ASSERT_TRUE(camera.xfer->Grab());
        EXPECT_TRUE(camera.xfer->IsGrabbing());
        ASSERT_TRUE(camera.WaitForFrames(4));
        switch (stop) {
            case kFreeze:
                EXPECT_TRUE(camera.xfer->Freeze());
                EXPECT_TRUE(camera.xfer->Wait(kDeadlineMs));
                break;
            case kAbort:
                EXPECT_TRUE(camera.xfer->Abort());
                break;
            case kFreezeInCallback:
                EXPECT_TRUE(camera.xfer->Wait(kDeadlineMs));
                EXPECT_EQ(camera.FrameCount(), 4u);
                break;
            case kDestroy:
                EXPECT_TRUE(camera.xfer->Destroy());
                break;
            case kDelete:
                camera.xfer.reset();
                break;
        }
        returned.store(true, std::memory_order_release);
        if (camera.xfer) {
            EXPECT_FALSE(camera.xfer->IsGrabbing());
        }
        const std::size_t count = camera.FrameCount();
        camera.xfer.reset();  // joins whatever could still run
        EXPECT_EQ(late.load(std::memory_order_acquire), 0);
        EXPECT_EQ(camera.FrameCount(), count);
        for (const Frame& frame : camera.Frames()) {
            EXPECT_EQ(FirstDifference(frame, 256, 256, 1, StoredMono8(0, 10000)), "");
        }
    }
}

TEST(GenICamFake, RestartedOrDeletedFromInsideTheCallback)
{
    CScratchFolder dir;
    const std::string path = dir.WriteCamera(FakeCamera("width = 32\nheight = 32"));
    {
        // A Snap started from inside the last callback of another goes on at once, in the same
        // acquisition of the camera.
        CRecordingCamera camera;
        ASSERT_TRUE(camera.Open(path, 2)) << SapSimulator::GetLastError();
        std::atomic<bool> restarted{false};
        camera.OnFrame = [&](const Frame&) {
            if (camera.FrameCount() == 2 && !restarted.exchange(true, std::memory_order_acq_rel)) {
                EXPECT_TRUE(camera.xfer->Snap(3));
            }
        };
        ASSERT_TRUE(camera.xfer->Snap(2));
        ASSERT_TRUE(camera.WaitForFrames(5));
        ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs));
        EXPECT_EQ(camera.FrameCount(), 5u);
        for (const Frame& frame : camera.Frames()) {
            EXPECT_EQ(FirstDifference(frame, 32, 32, 1, StoredMono8(0, 10000)), "");
        }
    }
    {
        // A transfer deleted from inside its callback leaves the camera and buffers to the
        // objects' own destruction, the buffer it held included.
        CRecordingCamera camera;
        ASSERT_TRUE(camera.Open(path, 2)) << SapSimulator::GetLastError();
        camctl_test::CEvent deleted;
        camera.OnFrame = [&](const Frame&) {
            if (camera.FrameCount() == 3) {
                camera.xfer.reset();
                deleted.Set();
            }
        };
        ASSERT_TRUE(camera.xfer->Grab());
        ASSERT_TRUE(deleted.Wait());
        // The camera goes with its objects; a new transfer on the same buffers streams again.
        SapAcqToBuf again(camera.acq.get(), camera.buf.get());
        ASSERT_TRUE(again.Create()) << SapSimulator::GetLastError();
        ASSERT_TRUE(again.Snap(2));
        EXPECT_TRUE(again.Wait(kDeadlineMs)) << SapSimulator::GetLastError();
    }
}

// --- Parameters and the software trigger -------------------------------------------------------

TEST(GenICamFake, ParametersAreTheCamerasAndReadBackFromIt)
{
    CScratchFolder dir;
    CRecordingCamera camera;
    ASSERT_TRUE(camera.Open(dir.WriteCamera(FakeCamera("width = 64\nheight = 64\nexposure_us = 20000")), kBuffers))
        << SapSimulator::GetLastError();
    // The file's exposure, as the camera has it (the simulated camera starts at 10000).
    EXPECT_EQ(camera.Parameter(kExposureTime), 20000);
    ASSERT_TRUE(camera.acq->SetParameter(kExposureTime, 5000)) << SapSimulator::GetLastError();
    EXPECT_EQ(camera.Parameter(kExposureTime), 5000);
    EXPECT_FALSE(camera.acq->SetParameter(kExposureTime, 1));  // below the camera's 10 us
    EXPECT_NE(SapSimulator::GetLastError().find("SapAcquisition::SetParameter 0x08250004: the camera refused an "
                                                "exposure time of 1 us: "),
              std::string::npos)
        << SapSimulator::GetLastError();
    EXPECT_EQ(camera.Parameter(kExposureTime), 5000);

    // The new exposure reaches the frames.
    ASSERT_TRUE(camera.xfer->Snap(1));
    ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs));
    ASSERT_EQ(camera.FrameCount(), 1u);
    EXPECT_EQ(FirstDifference(camera.Frames()[0], 64, 64, 1, StoredMono8(0, 5000)), "");

    // Trigger signal 8 waits for triggers; anything else runs free and reads back as written.
    EXPECT_EQ(camera.Parameter(kTriggerSignal), 1);
    ASSERT_TRUE(camera.acq->SetParameter(kTriggerSignal, 8)) << SapSimulator::GetLastError();
    EXPECT_EQ(camera.Parameter(kTriggerSignal), 8);
    ASSERT_TRUE(camera.acq->SetParameter(kTriggerSignal, 3)) << SapSimulator::GetLastError();
    EXPECT_EQ(camera.Parameter(kTriggerSignal), 3);
    ASSERT_TRUE(camera.acq->SetParameter(kTriggerEnable, 1));
    EXPECT_EQ(camera.Parameter(kTriggerEnable), 1);

    // Trigger source 0 is Software, n is Line(n - 1); the fake has Line0 and Software.
    ASSERT_TRUE(camera.acq->SetParameter(kTriggerSource, 0)) << SapSimulator::GetLastError();
    EXPECT_EQ(camera.Parameter(kTriggerSource), 0);
    ASSERT_TRUE(camera.acq->SetParameter(kTriggerSource, 1)) << SapSimulator::GetLastError();
    EXPECT_EQ(camera.Parameter(kTriggerSource), 1);
    EXPECT_FALSE(camera.acq->SetParameter(kTriggerSource, 2));
    EXPECT_EQ(SapSimulator::GetLastError(),
              "SapAcquisition::SetParameter 0x08620004: the camera has no trigger source Line1 (it has Line0, "
              "Software)");
    EXPECT_FALSE(camera.acq->SetParameter(kTriggerSource, -1));
    EXPECT_EQ(camera.Parameter(kTriggerSource), 1);
}

TEST(GenICamFake, SoftwareTriggerReachesEveryCameraThatHasOne)
{
    EXPECT_EQ(SapSimulator::FireSoftwareTrigger(), 0);
    EXPECT_EQ(SapSimulator::GetLastError(), "SapSimulator::FireSoftwareTrigger: no acquisition is created");
    CScratchFolder dir;
    SapAcquisition simulated(SapLocation(0, 0), dir.WriteCamera("width = 8\nheight = 8").c_str());
    ASSERT_TRUE(simulated.Create()) << SapSimulator::GetLastError();
    EXPECT_EQ(SapSimulator::FireSoftwareTrigger(), 0);
    EXPECT_EQ(SapSimulator::GetLastError(),
              "SapSimulator::FireSoftwareTrigger: the simulated camera takes a software trigger in trigger mode 2 "
              "with trigger source 0 (software) only");
    {
        SapAcquisition first(SapLocation(0, 0), dir.WriteCamera(FakeCamera()).c_str());
        SapAcquisition second(SapLocation(0, 0), dir.WriteCamera(FakeCamera()).c_str());
        ASSERT_TRUE(first.Create()) << SapSimulator::GetLastError();
        EXPECT_EQ(SapSimulator::FireSoftwareTrigger(), 1);
        ASSERT_TRUE(second.Create()) << SapSimulator::GetLastError();
        EXPECT_EQ(SapSimulator::FireSoftwareTrigger(), 2);
        ASSERT_TRUE(first.Destroy());
        EXPECT_EQ(SapSimulator::FireSoftwareTrigger(), 1);
    }
    // Destroyed without Destroy: gone from the process's cameras all the same.
    EXPECT_EQ(SapSimulator::FireSoftwareTrigger(), 0);
}

// --- Features by name --------------------------------------------------------------------------

// The camera's value of a feature, as SapSimulator::ReadFeature tells it; "?" and the reason when
// it cannot.
std::string CameraValue(const char* name)
{
    std::string value;
    return SapSimulator::ReadFeature(name, &value) ? value : "? " + SapSimulator::GetLastError();
}

// Ends the settings for one run, whatever the test did.
struct RunFeaturesCleared {
    ~RunFeaturesCleared() { SapSimulator::SetFeatures({}); }
};

TEST(GenICamFeatures, EachTypeIsWrittenInFileOrderAndTheCameraTellsItBack)
{
    CScratchFolder dir;
    // After the fixed keys (gain = 0 of FakeCamera), in file order: the boolean sets the register
    // it is made of, which a later line changes again, so TestBoolean reads false in the end.
    SapAcquisition acq(SapLocation(0, 0), dir.WriteCamera(FakeCamera("feature.GainRaw = 3\n"
                                                                     "feature.ExposureTimeAbs = 20000\n"
                                                                     "feature.AcquisitionMode = SingleFrame\n"
                                                                     "feature.TestBoolean = true\n"
                                                                     "feature.TestStringReg = camera one\n"
                                                                     "feature.BinningHorizontal = 0x2\n"))
                                              .c_str());
    ASSERT_TRUE(acq.Create()) << SapSimulator::GetLastError();
    const std::pair<const char*, const char*> expected[] = {
        {"GainRaw", "3"},                    // integer
        {"ExposureTimeAbs", "20000"},        // float
        {"AcquisitionMode", "SingleFrame"},  // enumeration
        {"TestBoolean", "true"},             // boolean
        {"TestRegister", "321"},             // ... its OnValue, in the register it is made of
        {"TestStringReg", "camera one"},     // string
        {"BinningHorizontal", "2"},          // hexadecimal
    };
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(CameraValue(name), value) << name;
    }
    EXPECT_EQ(CameraValue("NoSuchFeature"), "? SapSimulator::ReadFeature: the camera has no feature NoSuchFeature");
    acq.Destroy();

    // A name may come again; the settings of one run come after the file's lines.
    RunFeaturesCleared cleared;
    ASSERT_TRUE(SapSimulator::SetFeatures({"TestRegister=123", "GainRaw=7"}));
    SapAcquisition again(SapLocation(0, 0),
                         dir.WriteCamera(FakeCamera("feature.GainRaw = 3\nfeature.TestBoolean = true\n"
                                                    "feature.GainRaw = 5\n"))
                             .c_str());
    ASSERT_TRUE(again.Create()) << SapSimulator::GetLastError();
    EXPECT_EQ(CameraValue("GainRaw"), "7");
    EXPECT_EQ(CameraValue("TestBoolean"), "false");
}

TEST(GenICamFeatures, RefusedWithTheLineAndTheCamerasReason)
{
    struct Case {
        std::string text;
        std::string error;  // the whole reason, or its start when it ends in "..."
    };
    const Case cases[] = {
        {FakeCamera("feature.NoSuchFeature = 1"), "line 6: the camera has no feature NoSuchFeature"},
        {FakeCamera("feature.ImageFormatControl = 1"), "line 6: the camera has no feature ImageFormatControl"},
        {FakeCamera("feature.SensorWidth = 100"), "line 6: SensorWidth is read-only now"},
        {FakeCamera("feature.GainRaw = 11"), "line 6: GainRaw takes 0 to 10, not 11"},
        {FakeCamera("feature.ExposureTimeAbs = 5"), "line 6: ExposureTimeAbs takes 10 to 10000000, not 5"},
        {FakeCamera("feature.PixelFormat = Mono12"), "line 6: PixelFormat has no entry Mono12 now (it offers ..."},
        {FakeCamera("feature.TestBoolean = yes"), "line 6: TestBoolean is a boolean: true or false, not yes"},
        {FakeCamera("feature.GainRaw = three"),
         "line 6: GainRaw is an integer: decimal digits or 0x and hexadecimal ones, not three"},
        {FakeCamera("feature.ExposureTimeAbs = long"), "line 6: ExposureTimeAbs is a float: a number, not long"},
        {FakeCamera("feature.TriggerSoftware = 1"), "line 6: TriggerSoftware is a command: its value is execute"},
        {FakeCamera("feature.Gain Raw = 1"), "line 6: feature.Gain Raw: not a feature name (letters, digits and _)"},
        {FakeCamera("feature. = 1"), "line 6: feature.: not a feature name (letters, digits and _)"},
        // The first refusal ends the file: the lines after it are not written.
        {FakeCamera("feature.GainRaw = 2\nfeature.GainRaw = -1\nfeature.Nothing = 0"),
         "line 7: GainRaw takes 0 to 10, not -1"},
        // Feature settings belong to GenICam cameras.
        {"width = 64\nfeature.GainRaw = 1",
         "line 2: feature.GainRaw: feature settings are for GenICam cameras (source = genicam)"},
        {"source = gstreamer\npipeline = videotestsrc\nfeature.GainRaw = 1",
         "line 3: feature.GainRaw: feature settings are for GenICam cameras (source = genicam)"},
    };
    CScratchFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SapAcquisition acq(SapLocation(0, 0), dir.WriteCamera(c.text).c_str());
        EXPECT_FALSE(acq.Create());
        const std::string error = SapSimulator::GetLastError();
        if (c.error.size() > 3 && c.error.compare(c.error.size() - 3, 3, "...") == 0) {
            const std::string start = c.error.substr(0, c.error.size() - 3);
            EXPECT_EQ(error.substr(0, start.size()), start);
            EXPECT_GT(error.size(), start.size()) << "the camera's entries are missing";
        } else {
            EXPECT_EQ(error, c.error);
        }
    }

    // The settings of one run: refused as a whole when one is not NAME=VALUE, and at Create with
    // the setting's own words.
    RunFeaturesCleared cleared;
    EXPECT_FALSE(SapSimulator::SetFeatures({"GainRaw=1", "GainRaw"}));
    EXPECT_EQ(SapSimulator::GetLastError(),
              "SapSimulator::SetFeatures: not NAME=VALUE with a feature name (letters, digits and _): GainRaw");
    ASSERT_TRUE(SapSimulator::SetFeatures({"GainRaw=11"}));
    SapAcquisition genicam(SapLocation(0, 0), dir.WriteCamera(FakeCamera()).c_str());
    EXPECT_FALSE(genicam.Create());
    EXPECT_EQ(SapSimulator::GetLastError(), "set GainRaw=11: GainRaw takes 0 to 10, not 11");
    SapAcquisition simulated(SapLocation(0, 0), dir.WriteCamera("width = 64").c_str());
    EXPECT_FALSE(simulated.Create());
    EXPECT_EQ(SapSimulator::GetLastError(),
              "features set for this run: feature settings are for GenICam cameras (source = genicam)");
    ASSERT_TRUE(SapSimulator::SetFeatures({}));
    EXPECT_TRUE(simulated.Create()) << SapSimulator::GetLastError();
    // A simulated camera has no features to describe, read or save.
    std::string text;
    EXPECT_FALSE(SapSimulator::DescribeFeatures("", &text));
    EXPECT_EQ(SapSimulator::GetLastError(),
              "SapSimulator::DescribeFeatures: the camera has no features by name "
              "(GenICam cameras have: source = genicam)");
    simulated.Destroy();
    EXPECT_FALSE(SapSimulator::SaveFeatures(&text));
    EXPECT_EQ(SapSimulator::GetLastError(), "SapSimulator::SaveFeatures: no acquisition is created");
}

TEST(GenICamFeatures, FramesFollowTheGainAndExposureFeatures)
{
    CScratchFolder dir;
    CRecordingCamera camera;
    ASSERT_TRUE(camera.Open(dir.WriteCamera(FakeCamera("pixel_format = Mono8\nwidth = 64\nheight = 48\n"
                                                       "feature.GainRaw = 1\nfeature.ExposureTimeAbs = 5000\n")),
                            kBuffers))
        << SapSimulator::GetLastError();
    ASSERT_TRUE(camera.xfer->Snap(2));
    ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs)) << SapSimulator::GetLastError();
    const std::vector<Frame> frames = camera.Frames();
    ASSERT_EQ(frames.size(), 2u);
    for (const Frame& frame : frames) {
        EXPECT_EQ(FirstDifference(frame, 64, 48, 1, StoredMono8(1, 5000)), "");
    }
}

TEST(GenICamFeatures, DescribedAsTheNodeMapHasThem)
{
    CScratchFolder dir;
    SapAcquisition acq(SapLocation(0, 0), dir.WriteCamera(FakeCamera("feature.GainRaw = 3")).c_str());
    ASSERT_TRUE(acq.Create()) << SapSimulator::GetLastError();
    std::string text;
    ASSERT_TRUE(SapSimulator::DescribeFeatures("gAIN", &text)) << SapSimulator::GetLastError();
    EXPECT_EQ(text,
              "AnalogControl\n"
              "  GainRaw  Integer  RW  3  (0 to 10, increment 1)\n"
              "  GainAuto  Enumeration  RW  Off  {Off, Once, Continuous}\n");
    ASSERT_TRUE(SapSimulator::DescribeFeatures(nullptr, &text));
    for (const char* line :
         {"DeviceControl\n  DeviceVendorName  StringReg  RO  Aravis\n", "  SensorWidth  Integer  RO  2048  (",
          "  TriggerSoftware  Command  WO\n", "  ExposureTimeAbs  Float  RW  10000  (10 to 10000000)\n",
          "(no category)\n  AcquisitionFrameRate  Float  RW  500  (0.1 to 1000)\n", "  TestBoolean  Boolean  RW  "}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " is not in\n" << text;
    }
    ASSERT_TRUE(SapSimulator::DescribeFeatures("NothingIsCalledThis", &text));
    EXPECT_EQ(text, "");
}

// Changes of every type away from the fake camera's first state, the region's among them.
const std::pair<const char*, const char*> kChanged[] = {
    {"GainRaw", "4"},
    {"ExposureTimeAbs", "12345"},
    {"PixelFormat", "Mono16"},
    {"Width", "320"},
    {"Height", "200"},
    {"OffsetX", "16"},
    {"OffsetY", "8"},
    {"TestBoolean", "true"},
    {"AcquisitionMode", "MultiFrame"},
    {"TriggerSource", "Software"},
    {"TestStringReg", "saved"},
};

std::string ChangedLines()
{
    std::string lines;
    for (const auto& [name, value] : kChanged) {
        lines += std::string("feature.") + name + " = " + value + "\n";
    }
    return lines;
}

TEST(GenICamFeatures, SavedFileRestoresTheCamera)
{
    CScratchFolder dir;
    std::string saved;
    {
        SapAcquisition acq(
            SapLocation(0, 0),
            dir.WriteCamera("source = genicam\ndevice = fake\nmono16_endian = big\n" + ChangedLines()).c_str());
        ASSERT_TRUE(acq.Create()) << SapSimulator::GetLastError();
        ASSERT_TRUE(SapSimulator::SaveFeatures(&saved)) << SapSimulator::GetLastError();
    }
    // A camera file of the same camera, whose lines write back: selectors first, what bounds the
    // region before it, the offsets zeroed before the size and set after it; no commands, nothing
    // read-only.
    EXPECT_EQ(saved.find("source = genicam\ndevice = fake\nmono16_endian = big\n"), saved.find('\n') + 1) << saved;
    const auto at = [&](const std::string& line) { return saved.find(line + "\n"); };
    EXPECT_LT(at("feature.TriggerSelector = FrameStart"), at("feature.TriggerMode = Off"));
    EXPECT_LT(at("feature.PixelFormat = Mono16"), at("feature.Width = 320"));
    EXPECT_LT(at("feature.OffsetX = 0"), at("feature.Width = 320"));
    EXPECT_LT(at("feature.Height = 200"), at("feature.OffsetX = 16"));
    EXPECT_NE(at("feature.OffsetY = 8"), std::string::npos);
    for (const char* absent : {"TriggerSoftware", "AcquisitionStart", "SensorWidth", "PayloadSize", "DeviceID"}) {
        EXPECT_EQ(saved.find(std::string("feature.") + absent + " "), std::string::npos) << absent << " in\n" << saved;
    }
    // The in-process fake starts afresh at each Create: the saved file brings the changes back.
    SapAcquisition restored(SapLocation(0, 0), dir.Write("saved.cfg", saved).c_str());
    ASSERT_TRUE(restored.Create()) << SapSimulator::GetLastError();
    for (const auto& [name, value] : kChanged) {
        EXPECT_EQ(CameraValue(name), value) << name;
    }
}

}  // namespace
