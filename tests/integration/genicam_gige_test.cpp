// The back end with a GenICam camera over the network: Aravis's fake GigE Vision camera, run by
// the test in its own network namespace, driven through the controller as a host drives it.
// Stored frames against the camera's pattern, the camera's own settings, the software trigger,
// a missing, a held and a killed camera, and incomplete frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "GenICamTestSupport.h"
#include "GrabberTestSupport.h"
#include "SapParameterIds.h"

namespace {

using genicam_test::FakeGigECamera;
using genicam_test::GigECameraFile;
using grabber_test::kDeadlineMs;
using grabber_test::MakeInfo;
using grabber_test::Notification;
using grabber_test::Recorder;
using grabber_test::UniqueCameraNo;
using SapParameterId::kExposureTime;
using SapParameterId::kTriggerSignal;
using SapParameterId::kTriggerSource;

// Whether the back end's transfer runs, as the frame grabber says (the interface's const
// GetGrabbing answers the flag the last start or stop left).
int Grabbing(CCameraControl& controller) { return static_cast<CCameraControl_Sapera&>(controller).GetGrabbing(); }

// The keys every test relies on: the fake keeps its settings between connections. 100 frames a
// second and 16 grabber buffers leave a slow (sanitizer) build 160 ms before a frame is lost.
const std::string kPlain = "gain = 0\nexposure_us = 10000\nframe_rate = 100\n";

// Aravis's fake camera (measured from its frames): pixel (x, y) of the frame with id f is
// (x + y + f) mod 255 in Mono8 at gain 0 and 10 ms, and (x + y + f) mod 65535 in Mono16 (sent
// big-endian, stored little-endian). A stored frame shows f through its first pixel.
std::uint32_t Sample(const std::vector<unsigned char>& frame, std::size_t index, int bytes)
{
    return bytes == 1 ? frame[index] : static_cast<std::uint32_t>(frame[2 * index] | frame[2 * index + 1] << 8);
}

// The first pixel of a stored frame that does not follow the pattern from its first pixel, or "".
std::string PatternDifference(const std::vector<unsigned char>& frame, int width, int height, int bytes)
{
    const std::uint32_t modulus = bytes == 1 ? 255 : 65535;
    const std::uint32_t base = Sample(frame, 0, bytes);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint32_t stored = Sample(frame, static_cast<std::size_t>(y) * width + x, bytes);
            const std::uint32_t wanted = (base + static_cast<std::uint32_t>(x + y)) % modulus;
            if (stored != wanted) {
                return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is " + std::to_string(stored) +
                       ", not " + std::to_string(wanted);
            }
        }
    }
    return "";
}

class GigEFake : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!m_Camera.Start({}, why)) {
            GTEST_SKIP() << why;
        }
    }

    std::string File(const std::string& text) { return m_Folder.WriteCamera(text); }

    // A controller connected to a camera file; null (with the failure reported) otherwise.
    std::unique_ptr<CCameraControl> Connect(const std::string& path, int slots = 16, int buffers = 16)
    {
        std::unique_ptr<CCameraControl> controller(CameraControlNew(0));
        if (!controller) {
            ADD_FAILURE() << "no controller";
            return nullptr;
        }
        const int connected = controller->Connect(MakeInfo(path, UniqueCameraNo(), slots, buffers));
        if (connected != 1) {
            ADD_FAILURE() << "Connect gave " << connected << ": " << SapSimulator::GetLastError();
            return nullptr;
        }
        return controller;
    }

    FakeGigECamera m_Camera;
    camctl_test::CScratchFolder m_Folder{"genicam_gige"};
};

// Copies every stored slot inside its notification, where the slot cannot change.
class SlotCopier : public Recorder {
public:
    explicit SlotCopier(CCameraControl& controller) : m_Controller(controller)
    {
        OnEvent = [this](const Notification& event) {
            if (event.kind != Notification::kFrame) {
                return;
            }
            const auto* slot = static_cast<const unsigned char*>(m_Controller.GetImageAddress(event.value));
            const std::size_t bytes = static_cast<std::size_t>(m_Controller.GetWidth()) * m_Controller.GetHeight() *
                                      m_Controller.GetChannels();
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Slots.emplace_back(slot, slot + (slot != nullptr ? bytes : 0));
        };
    }
    std::vector<std::vector<unsigned char>> Slots()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Slots;
    }

private:
    CCameraControl& m_Controller;
    std::mutex m_Mutex;
    std::vector<std::vector<unsigned char>> m_Slots;
};

TEST_F(GigEFake, SnapStoresExactlyTheFramesAsTheCameraSentThem)
{
    struct Case {
        const char* keys;
        int width, height, bytes;
    };
    const Case cases[] = {
        {"width = 512\nheight = 512\npixel_format = Mono8\n", 512, 512, 1},
        {"width = 320\nheight = 96\npixel_format = Mono16\nmono16_endian = big\n", 320, 96, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        std::unique_ptr<CCameraControl> controller = Connect(File(GigECameraFile(kPlain + c.keys)));
        ASSERT_NE(controller, nullptr);
        EXPECT_EQ(controller->GetWidth(), c.width);
        EXPECT_EQ(controller->GetHeight(), c.height);
        EXPECT_EQ(controller->GetChannels(), c.bytes);
        EXPECT_EQ(controller->GetDepth(), 8 * c.bytes);
        SlotCopier copier(*controller);
        controller->SetCC2P(&copier);

        ASSERT_EQ(controller->Snap(12, kDeadlineMs), 1);
        EXPECT_EQ(Grabbing(*controller), 0);
        const std::vector<std::vector<unsigned char>> slots = copier.Slots();
        ASSERT_EQ(slots.size(), 12u);
        ASSERT_EQ(copier.Completions().size(), 1u);
        EXPECT_EQ(copier.Completions()[0].value, 12);
        const std::uint32_t modulus = c.bytes == 1 ? 255 : 65535;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "frame " << i);
            EXPECT_EQ(copier.Frames()[i].value, static_cast<int>(i));
            EXPECT_EQ(PatternDifference(slots[i], c.width, c.height, c.bytes), "");
            if (i > 0) {  // one frame after another: none lost, none failed
                EXPECT_EQ(Sample(slots[i], 0, c.bytes), (Sample(slots[i - 1], 0, c.bytes) + 1) % modulus);
            }
        }
        controller->SetCC2P(nullptr);
        EXPECT_EQ(controller->Disconnect(), 1);
    }
}

TEST_F(GigEFake, ExposureAndTriggerSettingsAreTheCamerasOwn)
{
    const std::string path = File(GigECameraFile(kPlain + "width = 64\nheight = 64\npixel_format = Mono8\n"));
    {
        std::unique_ptr<CCameraControl> controller = Connect(path);
        ASSERT_NE(controller, nullptr);
        EXPECT_EQ(controller->SetExposureTime(12345.0), 1) << SapSimulator::GetLastError();
        double exposure = 0.0;
        EXPECT_EQ(controller->GetExposureTime(exposure), 1);
        EXPECT_EQ(exposure, 12345.0);
        controller->SetTriggerMode(2, 1);
        controller->SetTriggerSource(0);
        EXPECT_EQ(controller->Disconnect(), 1);
    }
    // A new acquisition, whose file sets nothing, knows nothing of them but what the camera tells.
    SapAcquisition acquisition(SapLocation(0, 0), File(GigECameraFile("")).c_str());
    ASSERT_TRUE(acquisition.Create()) << SapSimulator::GetLastError();
    std::int32_t value = 0;
    ASSERT_TRUE(acquisition.GetParameter(kExposureTime, &value));
    EXPECT_EQ(value, 12345);
    ASSERT_TRUE(acquisition.GetParameter(kTriggerSignal, &value));
    EXPECT_EQ(value, 8);
    ASSERT_TRUE(acquisition.GetParameter(kTriggerSource, &value));
    EXPECT_EQ(value, 0);
    // A source the camera does not have is refused with what it has.
    EXPECT_FALSE(acquisition.SetParameter(kTriggerSource, 4));
    EXPECT_EQ(SapSimulator::GetLastError(),
              "SapAcquisition::SetParameter 0x08620004: the camera has no trigger source Line3 (it has Line0, "
              "Software)");
}

TEST_F(GigEFake, SoftwareTriggerGivesOneFramePerTriggerAndStopsEndTheWait)
{
    std::unique_ptr<CCameraControl> controller =
        Connect(File(GigECameraFile(kPlain + "width = 128\nheight = 64\npixel_format = Mono8\n")));
    ASSERT_NE(controller, nullptr);
    SlotCopier copier(*controller);
    controller->SetCC2P(&copier);
    controller->SetTriggerMode(2, 1);
    controller->SetTriggerSource(0);

    // Abort while the camera waits for a trigger that never comes ends the transfer at once, and
    // so does Freeze: the transfer's wait for the next frame wakes for them.
    for (const bool abort : {true, false}) {
        SCOPED_TRACE(abort ? "Abort" : "Freeze");
        const std::size_t before = copier.Frames().size();
        ASSERT_EQ(controller->Grab(), 1) << SapSimulator::GetLastError();
        for (std::size_t i = 1; i <= 3; ++i) {
            EXPECT_EQ(SapSimulator::FireSoftwareTrigger(), 1) << SapSimulator::GetLastError();
            ASSERT_TRUE(copier.WaitForFrames(before + i));
        }
        std::future<int> stopped =
            std::async(std::launch::async, [&] { return abort ? controller->Abort() : controller->Freeze(); });
        ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(kDeadlineMs)), std::future_status::ready)
            << "the transfer did not end while the camera waited for a trigger";
        EXPECT_EQ(stopped.get(), 1);
        EXPECT_EQ(Grabbing(*controller), 0);
        // A free-running camera would have sent dozens by now.
        EXPECT_EQ(copier.Frames().size(), before + 3);
    }
    for (const std::vector<unsigned char>& slot : copier.Slots()) {
        EXPECT_EQ(PatternDifference(slot, 128, 64, 1), "");
    }
    controller->SetCC2P(nullptr);
}

TEST_F(GigEFake, MissingOrHeldCameraIsRefusedWithTheReason)
{
    const std::string path = File(GigECameraFile(kPlain + "width = 64\nheight = 64\npixel_format = Mono8\n"));
    std::unique_ptr<CCameraControl> holder = Connect(path);
    ASSERT_NE(holder, nullptr);
    std::unique_ptr<CCameraControl> second(CameraControlNew(1));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Connect(MakeInfo(path, UniqueCameraNo(), 4)), -2);
    EXPECT_EQ(SapSimulator::GetLastError(),
              "SapAcquisition::Create: the camera at device = 127.0.0.1 is held by another host (it refused control "
              "access)");
    second->Disconnect();
    // The holder goes on undisturbed.
    EXPECT_EQ(holder->Snap(2, kDeadlineMs), 1);
    EXPECT_NE(holder->GetImageAddress(), nullptr);

    std::unique_ptr<CCameraControl> missing(CameraControlNew(2));
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->Connect(MakeInfo(File("source = genicam\ndevice = 127.0.0.2\n"), UniqueCameraNo(), 4)), -2);
    EXPECT_EQ(SapSimulator::GetLastError(),
              "SapAcquisition::Create: no GenICam camera answers at device = 127.0.0.2 (GigEVision read_memory "
              "timeout)");
}

TEST_F(GigEFake, CameraKilledMidGrabEndsTheTransfer)
{
    const std::string path = File(GigECameraFile(kPlain + "width = 256\nheight = 256\npixel_format = Mono8\n"));
    std::unique_ptr<CCameraControl> controller = Connect(path);
    ASSERT_NE(controller, nullptr);
    Recorder recorder;
    controller->SetCC2P(&recorder);
    ASSERT_EQ(controller->Grab(), 1);
    ASSERT_TRUE(recorder.WaitForFrames(5));

    m_Camera.Kill();
    // Aravis notices the lost control channel within about six seconds; then the transfer ends.
    ASSERT_TRUE(camctl_test::WaitUntil([&] { return Grabbing(*controller) == 0; }, kDeadlineMs));
    EXPECT_EQ(SapSimulator::GetLastError(),
              "SapTransfer: the camera ended the transfer: the camera stopped answering: control lost");
    const std::size_t frames = recorder.Frames().size();
    EXPECT_EQ(controller->Grab(), -2);  // refused with the reason: the camera is gone
    EXPECT_EQ(SapSimulator::GetLastError(), "SapTransfer::Grab: the camera stopped answering: control lost");

    std::future<int> disconnected = std::async(std::launch::async, [&] { return controller->Disconnect(); });
    ASSERT_EQ(disconnected.wait_for(std::chrono::milliseconds(kDeadlineMs)), std::future_status::ready);
    EXPECT_EQ(disconnected.get(), 1);
    EXPECT_EQ(recorder.Frames().size(), frames);

    controller->SetConnected(0);
    EXPECT_EQ(controller->Connect(MakeInfo(path, UniqueCameraNo(), 16)), -2);
    EXPECT_EQ(SapSimulator::GetLastError(),
              "SapAcquisition::Create: no GenICam camera answers at device = 127.0.0.1 (GigEVision read_memory "
              "timeout)");
    controller->SetCC2P(nullptr);
}

// The stand-in's own objects: frames that lose packets on the way arrive flagged as trash, each
// in its buffer; the others are whole.
TEST_F(GigEFake, IncompleteFramesAreDeliveredAsTrash)
{
    m_Camera.Kill();
    std::string why;
    ASSERT_TRUE(m_Camera.Start({"-r", "10"}, why)) << why;  // loses 10 packets in a thousand
    const std::string path = File(GigECameraFile(kPlain + "width = 256\nheight = 256\npixel_format = Mono8\n"
                                                          "packet_size = 1400\nframe_rate = 250\n"));
    struct Seen {
        bool trash;
        int index;
        std::uint64_t frameId;
        std::uint64_t lost;  // frames lost since the start, as the buffer object tells with this one
        std::vector<unsigned char> bytes;
    };
    struct Context {
        SapBuffer* buffer;
        std::mutex mutex;
        std::vector<Seen> frames;
    } context;
    SapAcquisition acquisition(SapLocation(0, 0), path.c_str());
    SapBuffer buffer(4, &acquisition);
    context.buffer = &buffer;
    SapAcqToBuf transfer(
        &acquisition, &buffer,
        [](SapXferCallbackInfo* info) {
            auto& ctx = *static_cast<Context*>(info->GetContext());
            Seen seen{info->IsTrash() != FALSE, ctx.buffer->GetIndex(), 0, 0, {}};
            SapFrameInfo frame{};
            if (ctx.buffer->GetFrameInfo(&frame)) {
                seen.frameId = frame.m_nFrameId;
                seen.lost = frame.m_nDropped;
            }
            void* address = nullptr;
            if (ctx.buffer->GetAddress(&address)) {
                const auto* bytes = static_cast<const unsigned char*>(address);
                seen.bytes.assign(bytes, bytes + 256 * 256);
                ctx.buffer->ReleaseAddress(address);
            }
            std::lock_guard<std::mutex> lock(ctx.mutex);
            ctx.frames.push_back(std::move(seen));
        },
        &context);
    ASSERT_TRUE(acquisition.Create() && buffer.Create() && transfer.Create()) << SapSimulator::GetLastError();
    ASSERT_TRUE(transfer.Snap(40));
    ASSERT_TRUE(transfer.Wait(kDeadlineMs)) << SapSimulator::GetLastError();
    ASSERT_TRUE(transfer.Destroy());

    std::lock_guard<std::mutex> lock(context.mutex);
    ASSERT_EQ(context.frames.size(), 40u);
    int trash = 0;
    for (const Seen& seen : context.frames) {
        EXPECT_GE(seen.index, 0);
        EXPECT_LT(seen.index, 4);
        if (seen.trash) {
            ++trash;
        } else {
            EXPECT_EQ(seen.bytes[0], seen.frameId % 255);
            EXPECT_EQ(PatternDifference(seen.bytes, 256, 256, 1), "");
        }
    }
    // Each frame of 47 packets loses one with a chance of about 38 %.
    EXPECT_GT(trash, 0);
    EXPECT_LT(trash, 40);

    // Frames lost are the camera's ids after the first that never came, also when a failed frame
    // comes after later ones or twice (both happen at this rate). The fake's 16-bit ids run 1 to
    // 65535 and round again: an id is taken as the nearest one on that circle to the one before.
    // The count starts at the first frame whose id is known: a failed frame may come without one.
    std::vector<std::int64_t> ids;
    std::string sequence;
    const auto known =
        std::find_if(context.frames.begin(), context.frames.end(), [](const Seen& seen) { return seen.frameId != 0; });
    ASSERT_NE(known, context.frames.end()) << "no frame came with its camera's id";
    const std::int64_t first = static_cast<std::int64_t>(known->frameId);
    std::int64_t id = first;
    std::uint64_t before = known->frameId;
    for (const Seen& seen : context.frames) {
        sequence += std::to_string(seen.frameId) + (seen.trash ? "t " : " ");
        if (seen.frameId == 0) {
            continue;  // an id not known counts for nothing
        }
        std::int64_t step = static_cast<std::int64_t>((seen.frameId + 0xFFFF - before) % 0xFFFF);
        if (step >= 0x8000) {
            step -= 0xFFFF;
        }
        id += step;
        before = seen.frameId;
        if (id >= first) {
            ids.push_back(id);
        }
    }
    ASSERT_FALSE(ids.empty()) << "no frame came with its camera's id: " << sequence;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(context.frames.back().lost, static_cast<std::uint64_t>(ids.back() - ids.front() + 1) - ids.size())
        << "frame ids: " << sequence;
}

// The camera's value of a feature, through the acquisition created last; "?" and the reason
// when it cannot be read.
std::string CameraValue(const char* name)
{
    std::string value;
    return SapSimulator::ReadFeature(name, &value) ? value : "? " + SapSimulator::GetLastError();
}

TEST_F(GigEFake, FeatureLinesAreTheCamerasAndTheSavedFileRestoresThem)
{
    // Two states of every type, the region's among them; the camera keeps each between
    // connections.
    struct Setting {
        const char* name;
        const char* first;
        const char* second;
    };
    const Setting settings[] = {
        {"GainRaw", "4", "1"},
        {"ExposureTimeAbs", "12345", "20000"},
        {"PixelFormat", "Mono16", "Mono8"},
        {"Width", "2000", "256"},
        {"Height", "200", "1024"},
        {"OffsetX", "16", "1792"},
        {"OffsetY", "8", "0"},
        {"TestBoolean", "true", "false"},
        {"AcquisitionMode", "MultiFrame", "SingleFrame"},
        {"TriggerSource", "Software", "Line0"},
    };
    std::string first;
    std::string second;
    for (const Setting& setting : settings) {
        first += std::string("feature.") + setting.name + " = " + setting.first + "\n";
        second += std::string("feature.") + setting.name + " = " + setting.second + "\n";
    }
    std::string saved;
    {
        SapAcquisition acquisition(SapLocation(0, 0), File(GigECameraFile(first)).c_str());
        ASSERT_TRUE(acquisition.Create()) << SapSimulator::GetLastError();
        ASSERT_TRUE(SapSimulator::SaveFeatures(&saved)) << SapSimulator::GetLastError();
    }
    EXPECT_NE(saved.find("\nsource = genicam\ndevice = 127.0.0.1\n"), std::string::npos) << saved;
    {
        SapAcquisition acquisition(SapLocation(0, 0), File(GigECameraFile(second)).c_str());
        ASSERT_TRUE(acquisition.Create()) << SapSimulator::GetLastError();
        for (const Setting& setting : settings) {
            EXPECT_EQ(CameraValue(setting.name), setting.second) << setting.name;
        }
    }
    // The saved file brings the first state back over the second.
    SapAcquisition restored(SapLocation(0, 0), File(saved).c_str());
    ASSERT_TRUE(restored.Create()) << SapSimulator::GetLastError();
    for (const Setting& setting : settings) {
        EXPECT_EQ(CameraValue(setting.name), setting.first) << setting.name;
    }
    // Frames flow in the restored state.
    restored.Destroy();
    std::unique_ptr<CCameraControl> controller = Connect(File(saved));
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->GetWidth(), 2000);
    EXPECT_EQ(controller->GetHeight(), 200);
    EXPECT_EQ(controller->Snap(2, kDeadlineMs), 1) << SapSimulator::GetLastError();
}

}  // namespace
