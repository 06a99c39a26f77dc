// The simulated frame grabber: configuration files, faults, frame delivery and its threads,
// parameters, patterns and the journal of calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Runs the simulated frame grabber end to end: a test writes a small camera file to a scratch
// folder, creates an acquisition, a buffer object and a transfer on it in that order, starts
// frames and checks what comes back. Where frames matter, a CRecordingCamera bundles the three
// objects and collects what the transfer's own thread delivers, so a test waits for frames or for
// the end of the transfer before it compares. Refusals are checked by return value and mostly also
// by the text of SapSimulator::GetLastError. Teardown runs the other way round: transfer, buffers,
// acquisition.
std::string FastCamera(const std::string& extra = "")
{
    // extra goes last so that it can also override a line before it, because the last of two equal
    // keys counts. Without extra a frame is 8 x 4 x 1 = 32 bytes.
    return "width = 8\nheight = 4\nframe_rate = 0\npattern = gradient\n" + extra;
}

// The geometry a camera file gives the grabber buffers.
struct Geometry {
    // pixelDepth is in bits per pixel. When the file leaves it out it is 8 times bytesPerPixel, so
    // 3 bytes give 24.
    int width, height, bytesPerPixel, pixelDepth;
};

// Creates the acquisition and a buffer object on a camera file and expects the buffer's geometry,
// with packed rows.
void ExpectGeometry(const std::string& path, const Geometry& expected)
{
    SapAcquisition acq(SapLocation(0, 0), path.c_str());
    // A failed ASSERT returns from this helper but not from the test that called it, so a loop
    // over cases goes on with its next case. That is why the callers set a SCOPED_TRACE first.
    ASSERT_TRUE(acq.Create()) << SapSimulator::GetLastError();
    EXPECT_TRUE(acq);
    // The buffer takes its geometry from the acquisition, so acq has to be created before
    // buf.Create is called.
    SapBuffer buf(1, &acq);
    ASSERT_TRUE(buf.Create()) << SapSimulator::GetLastError();
    EXPECT_EQ(buf.GetWidth(), expected.width);
    EXPECT_EQ(buf.GetHeight(), expected.height);
    EXPECT_EQ(buf.GetBytesPerPixel(), expected.bytesPerPixel);
    EXPECT_EQ(buf.GetPixelDepth(), expected.pixelDepth);
    // Packed means no padding at the end of a row: 1920 pixels of 3 bytes give a pitch of 5760.
    EXPECT_EQ(buf.GetPitch(), expected.width * expected.bytesPerPixel);
}

// --- Configuration files ---------------------------------------------------------------------

TEST(SapSimConfig, AcceptsWellFormedFiles)
{
    struct Case {
        const char* text;
        int width, height, bytesPerPixel, pixelDepth;
    };
    // The empty file shows the defaults, 640 x 480 with one byte per pixel. With pixel_depth = 12
    // ahead of bytes_per_pixel = 2 the depth does not fit the default single byte, so the two may
    // be compared only after the whole file is read. 65535 x 32768 is 2147450880 bytes, just under
    // the limit of 2147483647. A depth of 10 in 2 bytes shows that the depth may be smaller than
    // the bytes could hold.
    const Case cases[] = {
        {"", 640, 480, 1, 8},
        {"# only a comment\n\n   \n", 640, 480, 1, 8},
        {"width=32\nheight=16", 32, 16, 1, 8},
        {"  width   =   32   # pixels\r\n\theight = 16\r\n", 32, 16, 1, 8},
        {"bytes_per_pixel = 3", 640, 480, 3, 24},
        {"bytes_per_pixel = 2\npixel_depth = 10", 640, 480, 2, 10},
        {"pixel_depth = 12\nbytes_per_pixel = 2", 640, 480, 2, 12},
        {"width = 10\nwidth = 20", 20, 480, 1, 8},
        {"width = 65535\nheight = 32768\nbytes_per_pixel = 1", 65535, 32768, 1, 8},
        {"frame_rate = 0.5\npattern = bars\nservers = 2\nresources = 4", 640, 480, 1, 8},
        {"frame_rate = 1e3\npattern = noise\nfail = none", 640, 480, 1, 8},
        {"frame_rate = 0\npattern = black\ntrash =\nno_address = 3 , 1,2", 640, 480, 1, 8},
        {"pattern = checker\ntrash = 7\nbytes_per_pixel = 4", 640, 480, 4, 32},
        {"stamp = blocks\nstamp = bytes", 640, 480, 1, 8},
        {"bytes_per_pixel = 8\npixel_depth = 64", 640, 480, 8, 64},
        {"bytes_per_pixel = 6", 640, 480, 6, 48},
        {"\xEF\xBB\xBFwidth = 32\nsource = simulated", 32, 480, 1, 8},
    };
    CScratchFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case overwrites the same file. That works because the helper's acquisition is gone
        // again before the next case is written.
        ExpectGeometry(dir.Write("camera.cfg", c.text), {c.width, c.height, c.bytesPerPixel, c.pixelDepth});
    }
}

TEST(SapSimConfig, RefusesBadFilesWithTheReason)
{
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"width = 0", "line 1: width must be 1 to 65535"},
        {"# camera\n\nwidth = 65536", "line 3: width must be 1 to 65535"},
        {"width = 12px", "line 1: width must be 1 to 65535"},
        {"width = +12", "line 1: width must be 1 to 65535"},
        {"width =", "line 1: width must be 1 to 65535"},
        {"height = -1", "line 1: height must be 1 to 65535"},
        {"bytes_per_pixel = 9", "line 1: bytes_per_pixel must be 1 to 8"},
        {"pixel_depth = 0", "line 1: pixel_depth must be 1 to 64"},
        {"pixel_depth = 65", "line 1: pixel_depth must be 1 to 64"},
        {"pixel_depth = 33", "line 1: pixel_depth 33 does not fit in 1 byte(s) per pixel"},
        {"width = 4\npixel_depth = 9", "line 2: pixel_depth 9 does not fit in 1 byte(s) per pixel"},
        {"frame_rate = -1", "line 1: frame_rate must be 0 or a number of frames per second from 0.001"},
        {"frame_rate = inf", "line 1: frame_rate must be 0 or a number of frames per second from 0.001"},
        {"frame_rate = nan", "line 1: frame_rate must be 0 or a number of frames per second from 0.001"},
        {"frame_rate = 0.0001", "line 1: frame_rate must be 0 or a number of frames per second from 0.001"},
        {"frame_rate = fast", "line 1: frame_rate must be 0 or a number of frames per second from 0.001"},
        {"pattern = stripes", "line 1: pattern must be gradient, bars, checker, noise or black"},
        {"pattern = Bars", "line 1: pattern must be gradient, bars, checker, noise or black"},
        {"stamp = squares", "line 1: stamp must be bytes or blocks"},
        {"servers = 0", "line 1: servers must be 1 to 2147483647"},
        {"resources = 99999999999", "line 1: resources must be 1 to 2147483647"},
        {"fail = sometimes", "line 1: fail must be none, acquisition, buffer, transfer, start or freeze"},
        {"trash = 0", "line 1: trash must be a comma-separated list of frame numbers from 1"},
        {"trash = 1,,2", "line 1: trash must be a comma-separated list of frame numbers from 1"},
        {"trash = 1 2", "line 1: trash must be a comma-separated list of frame numbers from 1"},
        {"no_address = -3", "line 1: no_address must be a comma-separated list of frame numbers from 1"},
        {"width = 8\nexposure = 100", "line 2: unknown key 'exposure'"},
        {"Width = 8", "line 1: unknown key 'Width'"},
        {"width 8", "line 1: expected key = value"},
        {"= 8", "line 1: expected key = value"},
        {"width = 65535\nheight = 65535", "a frame of 65535 x 65535 x 1 bytes exceeds 2147483647 bytes"},
        {"source = webcam", "line 1: source must be simulated, genicam, gstreamer or recording"},
        {"source = Simulated", "line 1: source must be simulated, genicam, gstreamer or recording"},
        // The byte-order mark is skipped at the start only.
        {"width = 8\n\xEF\xBB\xBFheight = 4", "line 2: unknown key '\xEF\xBB\xBFheight'"},
    };
    CScratchFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The string returned by Write is a temporary that dies at the end of this declaration,
        // while Create reads the path later. This holds only because the constructor copies the
        // path, which PathIsCopiedAtConstruction checks.
        SapAcquisition acq(SapLocation(0, 0), dir.Write("camera.cfg", c.text).c_str());
        EXPECT_FALSE(acq.Create());
        EXPECT_FALSE(acq);
        // The texts are compared whole, so a change of wording in the configuration reader has to
        // be made here as well.
        EXPECT_EQ(SapSimulator::GetLastError(), c.error);
    }
}

TEST(SapSimConfig, RefusesMissingFileAndNoPath)
{
    CScratchFolder dir;
    const std::string missing = dir.Path("missing.cfg");
    SapAcquisition acq(SapLocation(0, 0), missing.c_str());
    EXPECT_FALSE(acq.Create());
    // The reason comes from the C library and its wording differs between platforms, so the test
    // asks strerror for it instead of spelling it out.
    EXPECT_EQ(SapSimulator::GetLastError(),
              "cannot open configuration file '" + missing + "': " + std::strerror(ENOENT));

    // A null path is accepted by the constructor; the refusal comes from Create, with a message of
    // its own.
    SapAcquisition none(SapLocation(0, 0), nullptr);
    EXPECT_FALSE(none.Create());
    EXPECT_EQ(SapSimulator::GetLastError(), "no configuration file given");
}

TEST(SapSimConfig, PathIsCopiedAtConstruction)
{
    CScratchFolder dir;
    std::string path = dir.Write("camera.cfg", "width = 20");
    SapAcquisition acq(SapLocation(0, 0), path.c_str());
    // Assigning the same number of characters overwrites the string's storage in place. Had the
    // acquisition kept the pointer, Create would now look for a file named by a row of x's and
    // fail.
    path.assign(path.size(), 'x');
    ASSERT_TRUE(acq.Create()) << SapSimulator::GetLastError();
}

TEST(SapSimConfig, LocationMustLieWithinServersAndResources)
{
    struct Case {
        int server, resource;
        bool valid;
    };
    // Both numbers count from 0, so 2 servers with 3 resources allow servers 0 to 1 and resources
    // 0 to 2. The pair 1, 2 is the last valid corner, and the refused pairs lie one step outside
    // on each side.
    const Case cases[] = {
        {0, 0, true}, {1, 2, true}, {2, 0, false}, {0, 3, false}, {-1, 0, false}, {0, -1, false},
    };
    CScratchFolder dir;
    const std::string path = dir.Write("camera.cfg", "servers = 2\nresources = 3");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.server << ", " << c.resource);
        SapAcquisition acq(SapLocation(c.server, c.resource), path.c_str());
        // Create returns an integer BOOL; comparing it with FALSE turns it into a bool that can be
        // held against c.valid.
        EXPECT_EQ(acq.Create() != FALSE, c.valid);
        if (!c.valid) {
            EXPECT_EQ(SapSimulator::GetLastError(),
                      "SapAcquisition::Create: no camera at server " + std::to_string(c.server) + ", resource " +
                          std::to_string(c.resource) + " (the configuration has 2 server(s) with 3 resource(s))");
        }
    }
}

// --- Faults ----------------------------------------------------------------------------------

TEST(SapSimFaults, CreateFaultsRefuseTheirObject)
{
    struct Case {
        const char* fail;
        int created;  // how many of acquisition, buffer and transfer are created
        const char* error;
    };
    // created is the number of objects that exist once the chain has stopped. With fail = buffer
    // the acquisition succeeds and the buffer is refused, which leaves 1.
    const Case cases[] = {
        {"acquisition", 0, "SapAcquisition::Create: refused as configured (fail = acquisition)"},
        {"buffer", 1, "SapBuffer::Create: refused as configured (fail = buffer)"},
        {"transfer", 2, "SapTransfer::Create: refused as configured (fail = transfer)"},
        {"none", 3, ""},
    };
    CScratchFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        SapAcquisition acq(SapLocation(0, 0),
                           dir.Write("camera.cfg", FastCamera(std::string("fail = ") + c.fail)).c_str());
        SapBuffer buf(2, &acq);
        SapAcqToBuf xfer(&acq, &buf);
        // The chain stops at the first refusal and its value is the number of objects created
        // before it. Nothing is called after the refusal, so the last error still belongs to the
        // object that was refused.
        const int created = !acq.Create() ? 0 : !buf.Create() ? 1 : !xfer.Create() ? 2 : 3;
        EXPECT_EQ(created, c.created);
        if (created < 3) {
            EXPECT_EQ(SapSimulator::GetLastError(), c.error);
        }
        // An object converts to true while it is created. With created = 1 the acquisition is true
        // and the other two are false, so a refused object must not look half made.
        EXPECT_EQ(static_cast<bool>(acq), c.created > 0);
        EXPECT_EQ(static_cast<bool>(buf), c.created > 1);
        EXPECT_EQ(static_cast<bool>(xfer), c.created > 2);
    }
}

TEST(SapSimFaults, StartFaultRefusesGrabAndSnap)
{
    CScratchFolder dir;
    CRecordingCamera camera;
    // fail = start lets the three objects be created; the refusal waits until Grab or Snap.
    ASSERT_TRUE(camera.Open(dir.Write("camera.cfg", FastCamera("fail = start")))) << SapSimulator::GetLastError();
    EXPECT_FALSE(camera.xfer->Grab());
    EXPECT_EQ(SapSimulator::GetLastError(), "SapTransfer::Grab: refused as configured (fail = start)");
    EXPECT_FALSE(camera.xfer->Snap(3));
    EXPECT_FALSE(camera.xfer->IsGrabbing());
    // A refused start leaves nothing running, so even a wait of 0 ms succeeds at once.
    EXPECT_TRUE(camera.xfer->Wait(0));
    EXPECT_EQ(camera.FrameCount(), 0u);
}

TEST(SapSimFaults, FreezeFaultReportsFailureButStillFreezes)
{
    CScratchFolder dir;
    CRecordingCamera camera;
    ASSERT_TRUE(camera.Open(dir.Write("camera.cfg", FastCamera("fail = freeze")))) << SapSimulator::GetLastError();
    ASSERT_TRUE(camera.xfer->Grab());
    // Waiting for frames first makes sure that Freeze meets a transfer that is really delivering.
    ASSERT_TRUE(camera.WaitForFrames(3));
    // The configured fault concerns the return value alone: the transfer still ends, as Wait and
    // IsGrabbing show next. A host that takes FALSE to mean "still running" would be wrong here.
    EXPECT_FALSE(camera.xfer->Freeze());
    EXPECT_TRUE(camera.xfer->Wait(kDeadlineMs));
    EXPECT_FALSE(camera.xfer->IsGrabbing());
}

TEST(SapSimFaults, TrashAndNoAddressNameFramesOfEachStart)
{
    CScratchFolder dir;
    CRecordingCamera camera;
    ASSERT_TRUE(camera.Open(dir.Write("camera.cfg", FastCamera("trash = 2, 4\nno_address = 3"))))
        << SapSimulator::GetLastError();
    // The second round shows that the frame numbers in trash and no_address are counted from each
    // start and not over the life of the transfer.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        camera.ClearFrames();
        ASSERT_TRUE(camera.xfer->Snap(5));
        ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs));
        const std::vector<Frame> frames = camera.Frames();
        ASSERT_EQ(frames.size(), 5u);
        const bool trash[] = {false, true, false, true, false};
        const bool address[] = {true, true, false, true, true};
        // The file counts frames from 1 and the arrays from 0, so trash = 2, 4 sets entries 1 and
        // 3. A trash frame still has an address and its number can be read. Frame 3 comes without
        // an address, so no number can be read from its pixels and the recorder leaves 0.
        for (std::size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(frames[i].trash, trash[i]);
            EXPECT_EQ(frames[i].address, address[i]);
            EXPECT_EQ(frames[i].number, address[i] ? i + 1 : 0u);
        }
    }
}

// --- Software trigger ------------------------------------------------------------------------

// Trigger mode 2 with the software source: one frame per firing, carrying the firing's number,
// the same in every camera of the process; no frame without a trigger; a trash frame keeps its
// trigger; any other mode refuses the trigger, and a change to free run lets frames flow again.
TEST(SapSimTrigger, OneFramePerSoftwareTriggerCarryingItsNumber)
{
    CScratchFolder dir;
    CRecordingCamera first;
    CRecordingCamera second;
    ASSERT_TRUE(first.Open(dir.Write("first.cfg", "width = 8\nheight = 4\nframe_rate = 1000\n")))
        << SapSimulator::GetLastError();
    // trash = 2 is given to the second camera only, so its frame at index 1 must be marked as
    // trash and still carry the trigger that the first camera saw.
    ASSERT_TRUE(second.Open(dir.Write("second.cfg", "width = 8\nheight = 4\nframe_rate = 1000\ntrash = 2\n")))
        << SapSimulator::GetLastError();

    // The result is the number of cameras that took the trigger. Free-running cameras take none,
    // so the answer is 0 and the last error says why.
    EXPECT_EQ(SapSimulator::FireSoftwareTrigger(), 0);  // both free-running (trigger signal 1)
    EXPECT_EQ(SapSimulator::GetLastError(),
              "SapSimulator::FireSoftwareTrigger: the simulated camera takes a software trigger in trigger mode 2 "
              "with trigger source 0 (software) only");
    for (CRecordingCamera* camera : {&first, &second}) {
        // Signal 8 takes the camera out of free run, which is signal 1. Source 0 is the software
        // source and also the value a new camera starts with.
        ASSERT_TRUE(camera->acq->SetParameter(kTriggerSignal, 8));
        ASSERT_TRUE(camera->acq->SetParameter(kTriggerSource, 0));
    }
    // Before the start a trigger is taken but makes no frame, as a camera that is not acquiring.
    EXPECT_EQ(SapSimulator::FireSoftwareTrigger(), 2);
    ASSERT_TRUE(first.xfer->Grab());
    ASSERT_TRUE(second.xfer->Grab());

    const int kTriggers = 5;
    for (int i = 0; i < kTriggers; ++i) {
        // The triggers are fired without waiting for a frame in between, so a camera has to keep
        // those it has not served yet; dropping one would leave WaitForFrames short.
        EXPECT_EQ(SapSimulator::FireSoftwareTrigger(), 2);
    }
    ASSERT_TRUE(first.WaitForFrames(kTriggers));
    ASSERT_TRUE(second.WaitForFrames(kTriggers));
    // ExpectStop(true) stops by Freeze and ExpectStop(false) by Abort. The frames are copied only
    // after the stop, so an extra frame would show in the counts below.
    first.ExpectStop(true);
    second.ExpectStop(true);
    const std::vector<Frame> a = first.Frames();
    const std::vector<Frame> b = second.Frames();
    ASSERT_EQ(a.size(), static_cast<std::size_t>(kTriggers));  // a frame per trigger, none more
    ASSERT_EQ(b.size(), static_cast<std::size_t>(kTriggers));
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(a[i].info.m_nTrigger, 0u);
        // The trigger number is compared with that of the first frame and not with a fixed value,
        // because a trigger was already fired before the start. The frame id, in contrast, starts
        // at 1 with the transfer.
        EXPECT_EQ(a[i].info.m_nTrigger, a[0].info.m_nTrigger + i);  // consecutive firings
        EXPECT_EQ(b[i].info.m_nTrigger, a[i].info.m_nTrigger);      // the same firing in both
        EXPECT_EQ(a[i].info.m_nFrameId, i + 1);
        EXPECT_EQ(b[i].trash, i == 1);
    }

    // Back to free run while waiting for a trigger: frames flow again, carrying no trigger.
    first.ClearFrames();
    ASSERT_TRUE(first.xfer->Grab());
    // The transfer was started in trigger mode with its five triggers used up, so its thread has
    // nothing to deliver. The change of parameter has to reach it while it runs, otherwise
    // WaitForFrames would run out.
    ASSERT_TRUE(first.acq->SetParameter(kTriggerSignal, 1));
    ASSERT_TRUE(first.WaitForFrames(3));
    first.ExpectStop(false);
    for (const Frame& frame : first.Frames()) {
        EXPECT_EQ(frame.info.m_nTrigger, 0u);
    }
}

// --- Frame delivery --------------------------------------------------------------------------

TEST(SapSimTransfer, SnapDeliversCountedFramesRoundRobin)
{
    CScratchFolder dir;
    CRecordingCamera camera;
    ASSERT_TRUE(camera.Open(dir.Write("camera.cfg", FastCamera()), 3)) << SapSimulator::GetLastError();
    // The index is -1 until a first frame has been filled.
    EXPECT_EQ(camera.buf->GetIndex(), -1);
    ASSERT_TRUE(camera.xfer->Snap(5));
    ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs));
    EXPECT_FALSE(camera.xfer->IsGrabbing());
    EXPECT_EQ(camera.Numbers(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    // Frame n of the first start goes to buffer (n - 1) % 3, so frames 4 and 5 reuse buffers 0 and
    // 1.
    EXPECT_EQ(camera.Indices(), (std::vector<int>{0, 1, 2, 0, 1}));
    EXPECT_EQ(camera.buf->GetIndex(), 1);

    // A new start counts from 1 again; without ResetIndex the buffers go on round robin.
    camera.ClearFrames();
    ASSERT_TRUE(camera.xfer->Snap(2));
    ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs));
    EXPECT_EQ(camera.Numbers(), (std::vector<std::uint32_t>{1, 2}));
    // The last buffer filled was 1, so the next two frames go to 2 and then round to 0, although
    // their numbers begin at 1 again.
    EXPECT_EQ(camera.Indices(), (std::vector<int>{2, 0}));

    ASSERT_TRUE(camera.xfer->Destroy());
    // Destroy joins the thread, so an unchanged count proves that nothing was delivered beyond the
    // two frames.
    EXPECT_EQ(camera.FrameCount(), 2u);
}

TEST(SapSimTransfer, FrameNumberFillsAtMostFourBytes)
{
    struct Case {
        int width, height, bytesPerPixel;
    };
    // The frames are 1, 3, 4 and 6 bytes long: shorter than the four-byte number, exactly as long,
    // and longer.
    const Case cases[] = {{1, 1, 1}, {1, 1, 3}, {2, 1, 2}, {3, 2, 1}};
    CScratchFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.bytesPerPixel);
        CRecordingCamera camera;
        ASSERT_TRUE(camera.Open(dir.Write(
            "camera.cfg", "frame_rate = 0\npattern = checker\nwidth = " + std::to_string(c.width) + "\nheight = " +
                              std::to_string(c.height) + "\nbytes_per_pixel = " + std::to_string(c.bytesPerPixel))))
            << SapSimulator::GetLastError();
        // 258 is 0x102, so both its lowest and its second byte are non-zero and differ. A cut or
        // swapped number is therefore visible.
        ASSERT_TRUE(camera.xfer->Snap(258));
        ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs));
        const std::vector<Frame> frames = camera.Frames();
        ASSERT_EQ(frames.size(), 258u);
        const std::size_t size = static_cast<std::size_t>(c.width) * c.height * c.bytesPerPixel;
        // A frame shorter than four bytes holds the low bytes of the number only: one byte keeps
        // 258 & 255 = 2, three bytes keep 258. The comparison with 4 also avoids a shift by 32 or
        // more bits, which is undefined for a 32-bit value.
        const std::uint32_t expected = 258u & (size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1);
        EXPECT_EQ(frames.back().bytes.size(), size);
        EXPECT_EQ(frames.back().number, expected);
        if (size > 4) {
            // Beyond the count the frame keeps its pattern: squares of one pixel, so pixel (1, 1)
            // is white.
            EXPECT_EQ(frames.back().bytes[4], 255);
        }
    }
}

TEST(SapSimTransfer, SnapBelowOneIsRefused)
{
    CScratchFolder dir;
    CRecordingCamera camera;
    ASSERT_TRUE(camera.Open(dir.Write("camera.cfg", FastCamera()))) << SapSimulator::GetLastError();
    // A refused count must start nothing, so both the running state and the frame count are
    // checked after it.
    EXPECT_FALSE(camera.xfer->Snap(0));
    EXPECT_EQ(SapSimulator::GetLastError(), "SapTransfer::Snap: the frame count must be at least 1, not 0");
    EXPECT_FALSE(camera.xfer->Snap(-3));
    EXPECT_FALSE(camera.xfer->IsGrabbing());
    EXPECT_EQ(camera.FrameCount(), 0u);
}

TEST(SapSimTransfer, GrabRunsUntilFreezeOrAbort)
{
    for (const bool freeze : {true, false}) {
        SCOPED_TRACE(freeze ? "Freeze" : "Abort");
        CScratchFolder dir;
        CRecordingCamera camera;
        ASSERT_TRUE(camera.Open(dir.Write("camera.cfg", FastCamera()))) << SapSimulator::GetLastError();
        ASSERT_TRUE(camera.xfer->Grab());
        EXPECT_TRUE(camera.xfer->IsGrabbing());
        ASSERT_TRUE(camera.WaitForFrames(10));
        camera.ExpectStop(freeze);
        // The numbers are copied after the stop has been checked, so they serve twice: they must
        // run from 1 without a gap, and their count must still hold once Destroy has joined the
        // thread.
        const std::vector<std::uint32_t> numbers = camera.Numbers();
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            ASSERT_EQ(numbers[i], i + 1);
        }
        // The thread is joined by Destroy: any late callback would show up by now.
        ASSERT_TRUE(camera.xfer->Destroy());
        EXPECT_EQ(camera.FrameCount(), numbers.size());
        // A destroyed transfer refuses to be stopped or started.
        EXPECT_FALSE(camera.xfer->Abort());
        EXPECT_FALSE(camera.xfer->Grab());
    }
}

TEST(SapSimTransfer, StartsAndInitAreRefusedWhileRunning)
{
    CScratchFolder dir;
    CRecordingCamera camera;
    ASSERT_TRUE(camera.Open(dir.Write("camera.cfg", FastCamera()))) << SapSimulator::GetLastError();
    ASSERT_TRUE(camera.xfer->Grab());
    EXPECT_FALSE(camera.xfer->Grab());
    EXPECT_EQ(SapSimulator::GetLastError(), "SapTransfer::Grab: a transfer is already running");
    EXPECT_FALSE(camera.xfer->Snap(1));
    EXPECT_FALSE(camera.xfer->Init(TRUE));
    // Stopping is allowed on a transfer that is already at rest: the second Abort and the Freeze
    // after it succeed as well. This differs from a destroyed transfer, whose Abort fails.
    EXPECT_TRUE(camera.xfer->Abort());
    EXPECT_TRUE(camera.xfer->Abort());
    EXPECT_TRUE(camera.xfer->Freeze());
    // The same Init that was refused during the transfer is accepted now, and with TRUE it sets
    // the buffer index back to -1.
    EXPECT_TRUE(camera.xfer->Init(TRUE));
    EXPECT_EQ(camera.buf->GetIndex(), -1);
}

TEST(SapSimTransfer, NoCallbackAfterAbortDestroyOrDeleteHasReturned)
{
    enum Stop { kAbort, kDestroy, kDelete };
    CScratchFolder dir;
    // A frame big enough that generating and copying it keeps the thread busy around the stop.
    const std::string path = dir.Write("camera.cfg", "width = 256\nheight = 64\nframe_rate = 0\npattern = noise");
    for (const Stop stop : {kAbort, kDestroy, kDelete}) {
        // A callback that slips through is a matter of timing, so each way of stopping is tried 20
        // times.
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(testing::Message() << "stop " << stop << ", round " << round);
            CRecordingCamera camera;
            ASSERT_TRUE(camera.Open(path)) << SapSimulator::GetLastError();
            // The callback holds these two by reference and they are destroyed before camera. The
            // transfer therefore has to be gone before the round ends, which the reset below takes
            // care of.
            std::atomic<bool> returned{false};
            std::atomic<int> late{0};
            // The handler is set before Grab, since the transfer's thread reads it as soon as
            // frames arrive.
            camera.OnFrame = [&](const Frame&) {
                if (returned.load(std::memory_order_acquire)) {
                    late.fetch_add(1, std::memory_order_acq_rel);
                }
            };
            ASSERT_TRUE(camera.xfer->Grab());
            // Waiting for 1 to 4 frames in turn moves the stop to different points of the run.
            ASSERT_TRUE(camera.WaitForFrames(static_cast<std::size_t>(round % 4) + 1));
            if (stop == kAbort) {
                EXPECT_TRUE(camera.xfer->Abort());
            } else if (stop == kDestroy) {
                EXPECT_TRUE(camera.xfer->Destroy());
            } else {
                camera.xfer.reset();
            }
            // The release store pairs with the acquire load in the callback: a callback that sees
            // true began its check after the stop call had returned, and counts as late.
            returned.store(true, std::memory_order_release);
            // The count is taken before the last reset, so a frame recorded between the two would
            // make the final comparison fail. After kDelete that reset has nothing left to do.
            const std::size_t count = camera.FrameCount();
            camera.xfer.reset();  // joins whatever could still run
            EXPECT_EQ(late.load(std::memory_order_acquire), 0);
            EXPECT_EQ(camera.FrameCount(), count);
        }
    }
}

TEST(SapSimTransfer, WaitRunsOutOnASlowCamera)
{
    CScratchFolder dir;
    CRecordingCamera camera;
    ASSERT_TRUE(camera.Open(dir.Write("camera.cfg", "width = 8\nheight = 4\nframe_rate = 0.5")))
        << SapSimulator::GetLastError();
    ASSERT_TRUE(camera.xfer->Grab());
    // The first frame comes one period (two seconds) after the start.
    EXPECT_FALSE(camera.xfer->Wait(1000));
    EXPECT_EQ(SapSimulator::GetLastError(), "SapTransfer::Wait: the transfer did not end within 1000 ms");
    EXPECT_TRUE(camera.xfer->IsGrabbing());
    EXPECT_EQ(camera.FrameCount(), 0u);
    // Abort wakes the waiting thread: no frame is delivered.
    EXPECT_TRUE(camera.xfer->Abort());
    EXPECT_FALSE(camera.xfer->IsGrabbing());
    EXPECT_EQ(camera.FrameCount(), 0u);
}

TEST(SapSimTransfer, FreezeEndsAtOnceBetweenFrames)
{
    CScratchFolder dir;
    CRecordingCamera camera;
    ASSERT_TRUE(camera.Open(dir.Write("camera.cfg", "width = 8\nheight = 4\nframe_rate = 0.5")))
        << SapSimulator::GetLastError();
    ASSERT_TRUE(camera.xfer->Grab());
    // Freeze lets a frame in progress finish, but between frames there is none. The transfer must
    // end without waiting for the next one, so the count stays 0.
    EXPECT_TRUE(camera.xfer->Freeze());
    EXPECT_TRUE(camera.xfer->Wait(kDeadlineMs));
    EXPECT_EQ(camera.FrameCount(), 0u);
}

TEST(SapSimTransfer, StoppingFromInsideTheCallback)
{
    enum Stop { kFreeze, kAbort, kFreezeWaitAbort };
    for (const Stop stop : {kFreeze, kAbort, kFreezeWaitAbort}) {
        SCOPED_TRACE(testing::Message() << "stop " << stop);
        CScratchFolder dir;
        CRecordingCamera camera;
        ASSERT_TRUE(camera.Open(dir.Write("camera.cfg", FastCamera()))) << SapSimulator::GetLastError();
        // What the calls inside the callback answered: running and waiting before the stop,
        // the stop itself, then waiting and running after it.
        std::atomic<int> before{-1}, waitBefore{-1}, result{-1}, waitAfter{-1}, after{-1};
        camera.OnFrame = [&](const Frame& frame) {
            if (frame.number != 5) {
                return;
            }
            SapTransfer& xfer = *camera.xfer;
            before.store(xfer.IsGrabbing(), std::memory_order_release);
            // The transfer cannot end while its own callback runs and nobody has stopped it, so
            // this wait must answer FALSE and not hang the thread.
            waitBefore = xfer.Wait(1000);
            if (stop == kAbort) {
                result = xfer.Abort();
            } else {
                result = xfer.Freeze();
            }
            // After the stop the same wait must succeed although the callback has not returned
            // yet. If it waited for the thread to finish, the thread would be waiting for itself.
            waitAfter = xfer.Wait(1000);
            if (stop == kFreezeWaitAbort && waitAfter != TRUE) {
                xfer.Abort();
            }
            after = xfer.IsGrabbing();
        };
        ASSERT_TRUE(camera.xfer->Grab());
        ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs));
        // The stop is made in the callback of frame 5, so a sixth frame must not follow, whichever
        // way was used.
        EXPECT_EQ(camera.FrameCount(), 5u);
        EXPECT_EQ(before.load(std::memory_order_acquire), TRUE);
        EXPECT_EQ(waitBefore.load(std::memory_order_acquire), FALSE);
        EXPECT_EQ(result.load(std::memory_order_acquire), TRUE);
        EXPECT_EQ(waitAfter.load(std::memory_order_acquire), TRUE);
        EXPECT_EQ(after.load(std::memory_order_acquire), FALSE);
        EXPECT_FALSE(camera.xfer->IsGrabbing());
    }
}

TEST(SapSimTransfer, RestartFromInsideTheCallback)
{
    CScratchFolder dir;
    CRecordingCamera camera;
    ASSERT_TRUE(camera.Open(dir.Write("camera.cfg", FastCamera()), 3)) << SapSimulator::GetLastError();
    std::atomic<int> restarts{0};
    std::atomic<int> refusedDestroy{-1};
    camera.OnFrame = [&](const Frame& frame) {
        SapTransfer& xfer = *camera.xfer;
        // The restarted transfer counts from 1 and has a frame 2 of its own. Without the check on
        // restarts its callback would start the transfer yet again.
        if (frame.number == 2 && restarts == 0) {
            restarts.fetch_add(1, std::memory_order_acq_rel);
            // Destroy joins the transfer's thread, and this callback runs on that thread, which
            // cannot join itself. The call must be refused and leave the transfer usable.
            refusedDestroy.store(xfer.Destroy(), std::memory_order_release);
            // Frame 2 is the last of the first Snap, so the transfer already counts as ended
            // inside its callback and may be prepared and started again. Init sets the index back,
            // which is why the second run begins with buffer 0.
            if (!xfer.IsGrabbing() && xfer.Init(TRUE) && xfer.Snap(3)) {
                restarts.fetch_add(1, std::memory_order_acq_rel);
            }
        }
    };
    ASSERT_TRUE(camera.xfer->Snap(2));
    // The five frames are awaited before the end of the transfer, because the first Snap can count
    // as ended before the callback has started the second.
    ASSERT_TRUE(camera.WaitForFrames(5));
    ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs));
    // The value 2 means that the restart was tried once and that all its steps succeeded; 1 would
    // mean that it was tried and refused.
    EXPECT_EQ(restarts.load(std::memory_order_acquire), 2);
    EXPECT_EQ(refusedDestroy.load(std::memory_order_acquire), FALSE);
    EXPECT_EQ(camera.Numbers(), (std::vector<std::uint32_t>{1, 2, 1, 2, 3}));
    EXPECT_EQ(camera.Indices(), (std::vector<int>{0, 1, 0, 1, 2}));
}

TEST(SapSimTransfer, DeletedFromInsideItsCallback)
{
    CScratchFolder dir;
    CRecordingCamera camera;
    ASSERT_TRUE(camera.Open(dir.Write("camera.cfg", FastCamera()))) << SapSimulator::GetLastError();
    camctl_test::CEvent deleted;
    camera.OnFrame = [&](const Frame& frame) {
        if (frame.number == 3) {
            // As a host does that disconnects from its notification.
            camera.xfer->Abort();
            // The transfer is deleted by its own thread, from within its own callback. The
            // implementation must not use its members once this callback returns, and the handler
            // does not touch camera.xfer again either.
            camera.xfer.reset();
            deleted.Set();
        }
    };
    ASSERT_TRUE(camera.xfer->Grab());
    // The test thread keeps away from the camera until the event is set, because camera.xfer is
    // changed on the other thread.
    ASSERT_TRUE(deleted.Wait());
    EXPECT_EQ(camera.FrameCount(), 3u);
    // The buffer and the camera go while the thread may still be finishing: it must not touch them.
    camera.buf.reset();
    camera.acq.reset();
}

TEST(SapSimTransfer, FrameRateIsRoughlyHeld)
{
    CScratchFolder dir;
    CRecordingCamera camera;
    ASSERT_TRUE(camera.Open(dir.Write("camera.cfg", "width = 8\nheight = 4\nframe_rate = 20")))
        << SapSimulator::GetLastError();
    ASSERT_TRUE(camera.xfer->Grab());
    EXPECT_FALSE(camera.xfer->Wait(1000));  // one second of a continuous transfer
    ASSERT_TRUE(camera.xfer->Abort());
    const std::size_t frames = camera.FrameCount();
    // One second at 20 frames per second is nominally 20 frames. The bounds allow half as many
    // more or fewer, which leaves room for a busy machine.
    EXPECT_GE(frames, 10u);
    EXPECT_LE(frames, 30u);
}

// --- Objects and their order -----------------------------------------------------------------

TEST(SapSimObjects, CreateNeedsCreatedPredecessors)
{
    CScratchFolder dir;
    SapAcquisition acq(SapLocation(0, 0), dir.Write("camera.cfg", FastCamera()).c_str());
    SapBuffer buf(2, &acq);
    SapAcqToBuf xfer(&acq, &buf);
    // The constructors accept a source that is not created yet; the order is checked by Create.
    // The same objects are then created in the right order, so an early refusal must leave no
    // trace.
    EXPECT_FALSE(buf.Create());
    EXPECT_EQ(SapSimulator::GetLastError(), "SapBuffer::Create: the source node is not created");
    EXPECT_FALSE(xfer.Create());
    EXPECT_EQ(SapSimulator::GetLastError(),
              "SapTransfer::Create: the source and the destination must be created first");
    ASSERT_TRUE(acq.Create());
    // The acquisition alone is not enough: the transfer needs its destination created too.
    EXPECT_FALSE(xfer.Create());
    ASSERT_TRUE(buf.Create());
    ASSERT_TRUE(xfer.Create());
    EXPECT_FALSE(xfer.Create());
    EXPECT_EQ(SapSimulator::GetLastError(), "SapTransfer::Create: already created");
    EXPECT_FALSE(acq.Create());

    // Destroy of a running transfer stops it first.
    ASSERT_TRUE(xfer.Grab());
    EXPECT_TRUE(xfer.Destroy());
    EXPECT_FALSE(xfer);
    EXPECT_FALSE(xfer.IsGrabbing());
    // A second Destroy fails, since there is nothing left to take down. This differs from Abort
    // and Freeze, which may be repeated on a created transfer.
    EXPECT_FALSE(xfer.Destroy());
    EXPECT_FALSE(xfer.Grab());
    EXPECT_TRUE(buf.Destroy());
    EXPECT_TRUE(acq.Destroy());
    EXPECT_FALSE(acq.Destroy());

    SapBuffer none(0, &acq);
    // The acquisition was destroyed above and can be created again. With the source in place, the
    // refusal that follows can come from the buffer count alone.
    ASSERT_TRUE(acq.Create());
    EXPECT_FALSE(none.Create());
    EXPECT_EQ(SapSimulator::GetLastError(), "SapBuffer::Create: the buffer count must be at least 1, not 0");
}

TEST(SapSimObjects, StartRefusedWhenBuffersNoLongerMatchTheCamera)
{
    CScratchFolder dir;
    CRecordingCamera camera;
    ASSERT_TRUE(camera.Open(dir.Write("camera.cfg", FastCamera()))) << SapSimulator::GetLastError();
    // The camera is created again from a larger configuration, the buffers are not.
    ASSERT_TRUE(camera.acq->Destroy());
    dir.Write("camera.cfg", "width = 64\nheight = 64\nframe_rate = 0");
    // Create reads the file anew, so the camera now makes frames of 64 x 64 = 4096 bytes while the
    // buffers still hold 8 x 4 = 32. The start compares the two, because filling such a buffer
    // would write far past its end.
    ASSERT_TRUE(camera.acq->Create());
    EXPECT_FALSE(camera.xfer->Snap(1));
    EXPECT_EQ(SapSimulator::GetLastError(),
              "SapTransfer::Snap: the buffers do not have the camera's geometry; create the buffer object again");
}

TEST(SapSimObjects, BuffersBeyondTheMachinesMemoryAreRefusedBeforeAllocation)
{
    CScratchFolder dir;
    SapAcquisition acq(SapLocation(0, 0), dir.Write("camera.cfg", "width = 640\nheight = 480").c_str());
    ASSERT_TRUE(acq.Create()) << SapSimulator::GetLastError();
    // 1,000,000 frames of 300 KiB: far more than any machine here has; zeroing them would take it all.
    SapBuffer buf(1000000, &acq);
    EXPECT_FALSE(buf.Create());
    EXPECT_FALSE(buf);
    // The message is searched for its two fixed parts and not compared whole, which leaves the
    // text between them free.
    EXPECT_NE(SapSimulator::GetLastError().find("SapBuffer::Create: 1000000 buffers of 307200 bytes"),
              std::string::npos)
        << SapSimulator::GetLastError();
    EXPECT_NE(SapSimulator::GetLastError().find("exceed the memory this machine can give them"), std::string::npos);
}

TEST(SapSimObjects, FormatAndFrameInfoOfTheFrameFilledLast)
{
    // The name depends on the bytes per pixel; a size without a known format, such as 6, must
    // still give a string.
    const struct {
        int bytesPerPixel;
        const char* format;
    } cases[] = {{1, "mono8"}, {2, "mono16"}, {3, "bgr8"}, {4, "bgra8"}, {6, "unknown"}};
    CScratchFolder dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytesPerPixel);
        CRecordingCamera camera;
        ASSERT_TRUE(
            camera.Open(dir.Write("camera.cfg", FastCamera("bytes_per_pixel = " + std::to_string(c.bytesPerPixel)))))
            << SapSimulator::GetLastError();
        EXPECT_STREQ(camera.buf->GetFormatName(), c.format);
        SapFrameInfo info{};
        EXPECT_FALSE(camera.buf->GetFrameInfo(&info));  // no frame yet
        ASSERT_TRUE(camera.xfer->Snap(3));
        ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs));
        ASSERT_TRUE(camera.buf->GetFrameInfo(&info));
        EXPECT_EQ(info.m_nFrameId, 3u);  // the simulated camera numbers its frames from each start
        EXPECT_NE(info.m_nTimestamp, 0u);
        EXPECT_EQ(info.m_nDropped, 0u);
        EXPECT_FALSE(camera.buf->GetFrameInfo(nullptr));
    }
    // This buffer has no source and is never created, and asking for its format still has to give
    // a string that can be compared.
    SapBuffer unmade(1, nullptr);
    EXPECT_STREQ(unmade.GetFormatName(), "unknown");
}

TEST(SapSimObjects, BufferClearResetIndexAndAddresses)
{
    CScratchFolder dir;
    CRecordingCamera camera;
    ASSERT_TRUE(camera.Open(dir.Write("camera.cfg", "width = 8\nheight = 4\nframe_rate = 0\npattern = bars"), 2))
        << SapSimulator::GetLastError();
    // The pointer starts with a value other than null, so the check below proves that a failed
    // GetAddress sets it to null and does not merely leave it alone.
    void* address = reinterpret_cast<void*>(&camera);
    EXPECT_FALSE(camera.buf->GetAddress(&address));
    EXPECT_EQ(address, nullptr);

    ASSERT_TRUE(camera.xfer->Snap(2));
    ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs));
    EXPECT_EQ(camera.buf->GetIndex(), 1);
    ASSERT_TRUE(camera.buf->GetAddress(&address));
    const auto* bytes = static_cast<const unsigned char*>(address);
    // With 8 pixels to a row, byte 8 is the first pixel of the second row. It lies beyond the four
    // bytes that hold the frame number, so the pattern is intact there.
    EXPECT_EQ(bytes[8], 255);  // the white bar of the second row
    EXPECT_TRUE(camera.buf->ReleaseAddress(address));
    int elsewhere = 0;
    // An address that does not belong to the buffers is refused.
    EXPECT_FALSE(camera.buf->ReleaseAddress(&elsewhere));

    EXPECT_TRUE(camera.buf->Clear());
    // The pointer is read after ReleaseAddress, so the test relies on the frame memory staying in
    // place until the buffers are destroyed. Clear has to zero the whole frame, including the
    // number at its start.
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + camera.FrameBytes()),
              std::vector<unsigned char>(camera.FrameBytes(), 0));

    EXPECT_TRUE(camera.buf->ResetIndex());
    EXPECT_EQ(camera.buf->GetIndex(), -1);
    // With the index back at -1 no frame counts as the last one filled, so there is no address to
    // give, although the memory is still there.
    EXPECT_FALSE(camera.buf->GetAddress(&address));
    camera.ClearFrames();
    ASSERT_TRUE(camera.xfer->Snap(1));
    ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs));
    EXPECT_EQ(camera.Indices(), std::vector<int>{0});
}

// --- Parameters ------------------------------------------------------------------------------

TEST(SapSimParameters, StoredAndReadBack)
{
    CScratchFolder dir;
    CRecordingCamera camera;
    ASSERT_TRUE(camera.Open(dir.Write("camera.cfg", FastCamera()))) << SapSimulator::GetLastError();
    SapAcquisition& acq = *camera.acq;
    struct Case {
        int id;
        std::int32_t initial;
        std::int32_t value;
    };
    // The values show that parameters are stored as given: an exposure of -1 is read back as -1
    // and not corrected.
    const Case cases[] = {
        {kTriggerSignal, 1, 8},
        {kTriggerEnable, 0, 1},
        {kTriggerSource, 0, 3},
        {kExposureTime, 10000, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::int32_t value = 0;
        EXPECT_TRUE(acq.GetParameter(c.id, &value));
        EXPECT_EQ(value, c.initial);
        EXPECT_TRUE(acq.SetParameter(c.id, c.value, TRUE));
        EXPECT_TRUE(acq.GetParameter(c.id, &value));
        EXPECT_EQ(value, c.value);
    }
    // A failed GetParameter must leave the caller's variable alone, so 77 has to survive both the
    // unknown id and the destroyed acquisition.
    std::int32_t untouched = 77;
    EXPECT_FALSE(acq.SetParameter(0x12345678, 1, TRUE));
    EXPECT_EQ(SapSimulator::GetLastError(), "SapAcquisition::SetParameter: unknown parameter 0x12345678");
    EXPECT_FALSE(acq.GetParameter(0x12345678, &untouched));
    EXPECT_EQ(untouched, 77);

    // The camera is free-running: trigger settings do not hold frames back.
    ASSERT_TRUE(camera.xfer->Snap(2));
    ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs));
    EXPECT_EQ(camera.FrameCount(), 2u);

    // The transfer and the buffers refer to the acquisition, so they go before it is destroyed.
    camera.xfer.reset();
    camera.buf.reset();
    ASSERT_TRUE(acq.Destroy());
    EXPECT_FALSE(acq.SetParameter(kExposureTime, 5, TRUE));
    EXPECT_FALSE(acq.GetParameter(kExposureTime, &untouched));
    EXPECT_EQ(untouched, 77);
}

TEST(SapSimParameters, ExposureScalesBrightness)
{
    CScratchFolder dir;
    CRecordingCamera camera;
    // Bars eight pixels wide: white (255) from x = 0, yellow (luminance 226) from x = 8.
    ASSERT_TRUE(camera.Open(dir.Write("camera.cfg", "width = 64\nheight = 2\nframe_rate = 0\npattern = bars")))
        << SapSimulator::GetLastError();
    struct Case {
        std::int32_t exposure;
        int white, yellow;
    };
    // Brightness is scaled by exposure / 10000, cut to a whole number and held within 0 to 255.
    // Half the exposure gives 255 / 2 = 127 and 226 / 2 = 113; double gives 452 for yellow, which
    // is held at 255. Zero and negative exposures give black.
    const Case cases[] = {{10000, 255, 226}, {5000, 127, 113}, {20000, 255, 255}, {0, 0, 0}, {-50, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exposure);
        camera.ClearFrames();
        ASSERT_TRUE(camera.acq->SetParameter(kExposureTime, c.exposure, TRUE));
        ASSERT_TRUE(camera.xfer->Snap(1));
        ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs));
        const std::vector<Frame> frames = camera.Frames();
        ASSERT_EQ(frames.size(), 1u);
        // Byte 64 is the first pixel of the second row. The first row cannot be used at x = 0,
        // because the frame number covers its first four bytes whatever the exposure.
        EXPECT_EQ(frames[0].bytes[64], c.white);
        EXPECT_EQ(frames[0].bytes[64 + 8], c.yellow);
    }

    // A change while the transfer runs shows from the next frame on.
    camera.ClearFrames();
    ASSERT_TRUE(camera.acq->SetParameter(kExposureTime, 10000, TRUE));
    camera.OnFrame = [&](const Frame& frame) {
        if (frame.number == 2) {
            // The callback of frame 2 runs after that frame was drawn and before frame 3 is, so
            // frame 2 stays white and frame 3 is the first dark one, without depending on timing.
            camera.acq->SetParameter(kExposureTime, 0, TRUE);
        }
    };
    ASSERT_TRUE(camera.xfer->Snap(3));
    ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs));
    const std::vector<Frame> frames = camera.Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].bytes[64], 255);
    EXPECT_EQ(frames[2].bytes[64], 0);
}

// --- Patterns --------------------------------------------------------------------------------

TEST(SapSimPatterns, GradientMovesOnePixelPerFrame)
{
    CScratchFolder dir;
    CRecordingCamera camera;
    ASSERT_TRUE(camera.Open(dir.Write("camera.cfg", "width = 300\nheight = 3\nframe_rate = 0\npattern = gradient")))
        << SapSimulator::GetLastError();
    ASSERT_TRUE(camera.xfer->Snap(3));
    ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs));
    const std::vector<Frame> frames = camera.Frames();
    ASSERT_EQ(frames.size(), 3u);
    for (std::size_t n = 0; n < frames.size(); ++n) {
        // Row 0 is left out because its first four bytes hold the frame number instead of the
        // pattern.
        for (int y = 1; y < 3; ++y) {
            for (int x = 0; x < 300; ++x) {
                // A pixel is x + y + the frame number, modulo 256; n counts from 0, hence n + 1.
                // In frame 1, row 1 starts at 0 + 1 + 1 = 2 and wraps to 0 at x = 254, which a
                // width of 300 brings into view.
                ASSERT_EQ(static_cast<int>(frames[n].bytes[static_cast<std::size_t>(y) * 300 + x]),
                          static_cast<int>((x + y + n + 1) % 256))
                    << "frame " << n + 1 << " at " << x << ", " << y;
            }
        }
    }
}

TEST(SapSimPatterns, OtherPatterns)
{
    CScratchFolder dir;
    struct Case {
        const char* config;
        std::size_t offset;  // a byte of frame 1 past the frame number
        int value;
    };
    // Offsets count bytes, not pixels: with 3 bytes per pixel, offsets 3 to 5 are the blue, green
    // and red of pixel 1. Offsets below 4 belong to the frame number, and the blue at offset 3 is
    // its highest byte, which is 0 in frame 1. For the blocks, row 5 with x = 5 and x = 15 is the
    // centre of the first and of the second square.
    const Case cases[] = {
        // Colour bars, blue, green, red: the second bar (pixel 1 of 8) is yellow.
        {"width = 8\nheight = 2\nbytes_per_pixel = 3\npattern = bars", 3, 0},
        {"width = 8\nheight = 2\nbytes_per_pixel = 3\npattern = bars", 4, 255},
        {"width = 8\nheight = 2\nbytes_per_pixel = 3\npattern = bars", 5, 255},
        // Squares of two pixels (sixteen lines): white, black along a line; black below white.
        {"width = 16\nheight = 16\npattern = checker", 16 + 0, 255},
        {"width = 16\nheight = 16\npattern = checker", 16 + 2, 0},
        {"width = 16\nheight = 16\npattern = checker", 2 * 16 + 0, 0},
        {"width = 16\nheight = 16\npattern = black", 4, 0},
        {"width = 16\nheight = 16\npattern = black", 255, 0},
        // Frame 1 stamped as blocks: in 64 x 64 the squares are 10 pixels wide, six to a row;
        // square 0 (bit 0) is white, square 1 black. Without the stamp the frame stays black.
        {"width = 64\nheight = 64\npattern = black\nstamp = blocks", 5 * 64 + 5, 255},
        {"width = 64\nheight = 64\npattern = black\nstamp = blocks", 5 * 64 + 15, 0},
        {"width = 64\nheight = 64\npattern = black\nstamp = bytes", 5 * 64 + 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.config << " at " << c.offset);
        CRecordingCamera camera;
        ASSERT_TRUE(camera.Open(dir.Write("camera.cfg", std::string(c.config) + "\nframe_rate = 0")))
            << SapSimulator::GetLastError();
        ASSERT_TRUE(camera.xfer->Snap(1));
        ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs));
        const std::vector<Frame> frames = camera.Frames();
        ASSERT_EQ(frames.size(), 1u);
        // at() throws when the offset lies outside the frame, so a mistaken case fails instead of
        // reading beyond the vector.
        EXPECT_EQ(frames[0].bytes.at(c.offset), c.value);
    }

    // Noise differs from frame to frame, and is not flat.
    CRecordingCamera camera;
    ASSERT_TRUE(camera.Open(dir.Write("camera.cfg", "width = 64\nheight = 64\nframe_rate = 0\npattern = noise")));
    ASSERT_TRUE(camera.xfer->Snap(2));
    ASSERT_TRUE(camera.xfer->Wait(kDeadlineMs));
    const std::vector<Frame> frames = camera.Frames();
    ASSERT_EQ(frames.size(), 2u);
    // The first four bytes are cut off because they hold the numbers 1 and 2. With them the two
    // frames would differ even if the noise did not.
    const std::vector<unsigned char> first(frames[0].bytes.begin() + 4, frames[0].bytes.end());
    const std::vector<unsigned char> second(frames[1].bytes.begin() + 4, frames[1].bytes.end());
    EXPECT_NE(first, second);
    // If the frame were flat, the count of bytes equal to the first one would be the full size.
    EXPECT_NE(std::count(first.begin(), first.end(), first[0]), static_cast<std::ptrdiff_t>(first.size()));
}

// --- The journal and the example cameras -----------------------------------------------------

TEST(SapSimJournal, RecordsTheCallsInOrder)
{
    CScratchFolder dir;
    const std::string path = dir.Write("camera.cfg", FastCamera("servers = 2"));
    SapSimulator::EnableJournal(true);
    // The journal is reached through static calls and may hold entries from before, so it is
    // emptied before the calls that are to be compared.
    SapSimulator::ClearJournal();
    {
        // The inner block makes the destructors run before the journal is read. They run in
        // reverse order of declaration, transfer, buffer, acquisition, and supply the last three
        // entries expected.
        SapAcquisition acq(SapLocation(1, 0), path.c_str());
        SapBuffer buf(2, &acq, -1, SapLocation(0, 0));
        SapAcqToBuf xfer(&acq, &buf);  // no callback: frames are delivered all the same
        acq.Create();
        buf.Create();
        xfer.Create();
        buf.GetWidth();
        buf.GetPitch();
        buf.GetHeight();
        buf.GetPixelDepth();
        buf.GetBytesPerPixel();
        acq.SetParameter(kTriggerSignal, 1, TRUE);
        std::int32_t value = 0;
        acq.GetParameter(kExposureTime, &value);
        xfer.IsGrabbing();
        xfer.Init(TRUE);
        buf.Clear();
        buf.ResetIndex();
        xfer.Snap(5);
        xfer.Wait(kDeadlineMs);
        buf.GetIndex();
        xfer.Freeze();
        xfer.Abort();
        // The transfer is still running when Destroy is called. Destroy stops it by itself, and
        // the journal must show no Abort or Freeze for that: it records the caller's calls, not
        // the steps inside them.
        xfer.Grab();
        xfer.Destroy();
        buf.Destroy();
        acq.Destroy();
    }
    SapSimulator::EnableJournal(false);
    // An entry is the call's name followed by its arguments, with parameter ids as eight
    // hexadecimal digits and TRUE as 1. The path is joined in because it differs from run to run.
    // The five frames of the Snap leave no entries.
    const std::vector<std::string> expected = {
        "SapAcquisition::SapAcquisition 1 0 " + path,
        "SapBuffer::SapBuffer 2 -1 0 0",
        "SapAcqToBuf::SapAcqToBuf",
        "SapAcquisition::Create",
        "SapBuffer::Create",
        "SapTransfer::Create",
        "SapBuffer::GetWidth",
        "SapBuffer::GetPitch",
        "SapBuffer::GetHeight",
        "SapBuffer::GetPixelDepth",
        "SapBuffer::GetBytesPerPixel",
        "SapAcquisition::SetParameter 0x082C0004 1 1",
        "SapAcquisition::GetParameter 0x08250004",
        "SapTransfer::IsGrabbing",
        "SapTransfer::Init 1",
        "SapBuffer::Clear",
        "SapBuffer::ResetIndex",
        "SapTransfer::Snap 5",
        "SapTransfer::Wait " + std::to_string(kDeadlineMs),
        "SapBuffer::GetIndex",
        "SapTransfer::Freeze",
        "SapTransfer::Abort",
        "SapTransfer::Grab",
        "SapTransfer::Destroy",
        "SapBuffer::Destroy",
        "SapAcquisition::Destroy",
        "SapTransfer::~SapTransfer",
        "SapBuffer::~SapBuffer",
        "SapAcquisition::~SapAcquisition",
    };
    // The whole list is compared, so an additional, missing or moved entry makes the test fail.
    EXPECT_EQ(SapSimulator::GetJournal(), expected);

    // Off: nothing more is recorded; Clear empties it.
    SapAcquisition quiet(SapLocation(0, 0), path.c_str());
    // Switching the journal off keeps what it holds, and the constructor just called must not have
    // added to it.
    EXPECT_EQ(SapSimulator::GetJournal().size(), expected.size());
    SapSimulator::ClearJournal();
    EXPECT_TRUE(SapSimulator::GetJournal().empty());
}

TEST(SapSimCameras, ExampleFilesDescribeTheirCameras)
{
    struct Case {
        const char* file;
        int width, height, bytesPerPixel, pixelDepth;
    };
    const Case cases[] = {
        {"mono640.cfg", 640, 480, 1, 8},
        {"color1080.cfg", 1920, 1080, 3, 24},
        {"mono12mp.cfg", 4096, 3000, 1, 8},
        {"faults.cfg", 640, 480, 1, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The path is relative, so the test has to be started in the folder that contains cameras.
        // The helper creates both the acquisition and a buffer, so neither may be refused by a
        // fault set in one of these files.
        ExpectGeometry(std::string("cameras/") + c.file, {c.width, c.height, c.bytesPerPixel, c.pixelDepth});
    }
}

}  // namespace
