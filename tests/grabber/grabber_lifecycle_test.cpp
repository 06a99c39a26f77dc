// The back end's life: the factory, Connect and its results, the state transitions, Disconnect,
// which keeps the frames, and the order in which the frame-grabber objects are torn down.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "GrabberTestSupport.h"

namespace {

using grabber_test::Fixture;
using grabber_test::Journal;
using grabber_test::JournalTest;
using grabber_test::MakeInfo;
using grabber_test::ProbeSapera;
using grabber_test::UniqueCameraNo;

// The journal without the calls that only ask (IsGrabbing) or set parameters.
std::vector<std::string> ObjectCalls()
{
    // Order and duplicates are kept, so the result can be compared with an exact list of calls as
    // well as searched with IndexOf.
    std::vector<std::string> out;
    for (const std::string& line : Journal()) {
        // The match is by substring, so "SapAcquisition::SetParameter 0x082C0004 1 1" is dropped
        // too. A test that looks for a parameter call has to search Journal() itself.
        if (line.find("IsGrabbing") == std::string::npos && line.find("Parameter") == std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

// Index of the first journal entry equal to line, or -1.
long IndexOf(const std::vector<std::string>& journal, const std::string& line)
{
    const auto it = std::find(journal.begin(), journal.end(), line);
    // A missing line gives -1, which sorts before every real position. In a chain such as a >= 0
    // && a < b && b < c only the first index needs the test against 0, because a missing later one
    // already breaks the chain.
    return it == journal.end() ? -1 : static_cast<long>(it - journal.begin());
}

// Has to build the same name as the controller does, or a frame buffer created under it would not
// reach the controller's block. The number is padded to two digits: 5 gives "Sapera_05", 123 gives
// "Sapera_123".
std::string BaseName(int cameraNo)
{
    CString name;
    name.Format("Sapera_%02d", cameraNo);
    return name.GetString();
}

using LifecycleTest = JournalTest;

TEST_F(LifecycleTest, FactoryCreatesAnIdleBackEnd)
{
    CCameraControl* controller = CameraControlNew(3);
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->GetIndex(), 3);
    EXPECT_EQ(controller->GetConnected(), 0);
    // The cast gives null if the factory made some other kind of controller, and the assertion
    // then ends the test before the pointer is used.
    auto* backEnd = dynamic_cast<CCameraControl_Sapera*>(controller);
    ASSERT_NE(backEnd, nullptr);
    EXPECT_EQ(backEnd->GetGrabbing(), 0);
    EXPECT_EQ(backEnd->GetFrameIndex(), -1);
    // Deleted before the journal is checked at the end, so that check covers this destructor as
    // well.
    delete controller;

    ProbeSapera byDefault;
    EXPECT_EQ(byDefault.GetIndex(), -1);
    EXPECT_EQ(byDefault.m_pAcq, nullptr);
    EXPECT_EQ(byDefault.m_pBuffers, nullptr);
    EXPECT_EQ(byDefault.m_pXfer, nullptr);
    EXPECT_EQ(byDefault.m_nRequestedFrames.load(std::memory_order_acquire), 0);
    // Neither construction, the disconnect of a new controller nor destruction calls the
    // frame-grabber library.
    EXPECT_EQ(byDefault.Disconnect(), 1);
    EXPECT_TRUE(Journal().empty());
}

TEST_F(LifecycleTest, ConnectCreatesObjectsLearnsGeometryAndPublishesTheBlock)
{
    const int cameraNo = UniqueCameraNo();
    ProbeSapera controller(5);
    // Asks for 10 ring slots and 3 grabber buffers. The two counts differ so that the checks below
    // would notice if they were mixed up.
    ASSERT_EQ(controller.Connect(MakeInfo(Fixture("cam_8x4x2.cfg"), cameraNo, 10, 3)), 1)
        << SapSimulator::GetLastError();

    EXPECT_EQ(controller.GetConnected(), 1);
    EXPECT_EQ(controller.GetWidth(), 8);
    EXPECT_EQ(controller.GetHeight(), 4);
    EXPECT_EQ(controller.GetChannels(), 2);
    // The channels here are the bytes of a pixel: 8 pixels x 2 bytes make a row of 16 bytes, and 2
    // bytes make a depth of 16 bits.
    EXPECT_EQ(controller.GetWidthStep(), 16);
    EXPECT_EQ(controller.GetDepth(), 16);
    EXPECT_EQ(controller.GetFrameCount(), 10);
    EXPECT_EQ(controller.m_nBufferCount, 3);
    EXPECT_EQ(controller.m_nCameraNo, cameraNo);
    EXPECT_EQ(controller.GetTriggerMode(), 1);
    // The pointer alone proves little, since it is also set after a refused Create. The object's
    // own conversion to bool tells whether it was created.
    ASSERT_TRUE(controller.m_pAcq && *controller.m_pAcq);
    ASSERT_TRUE(controller.m_pBuffers && *controller.m_pBuffers);
    ASSERT_TRUE(controller.m_pXfer && *controller.m_pXfer);
    EXPECT_EQ(controller.m_pBuffers->GetCount(), 3);

    // Created in the order acquisition, grabber buffer, transfer; trigger mode 1 after them.
    const std::vector<std::string> journal = Journal();
    // Searched in the full journal, because ObjectCalls would leave out the trigger's parameter
    // call.
    const long acq = IndexOf(journal, "SapAcquisition::Create");
    const long buf = IndexOf(journal, "SapBuffer::Create");
    const long xfer = IndexOf(journal, "SapTransfer::Create");
    const long trigger = IndexOf(journal, "SapAcquisition::SetParameter 0x082C0004 1 1");
    EXPECT_TRUE(acq >= 0 && acq < buf && buf < xfer && xfer < trigger)
        << acq << " " << buf << " " << xfer << " " << trigger;

    // One block of 10 slots of 8 x 4 x 2 bytes right behind its 16-byte header.
    CCameraBuffer* frames = controller.m_pFrameBuffer;
    ASSERT_NE(frames, nullptr);
    EXPECT_EQ(frames->GetScanCount(), 1);
    EXPECT_EQ(frames->GetBufferCount(), 10);
    ASSERT_NE(controller.Header(), nullptr);
    // The cast to bytes makes + 16 count bytes rather than headers.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(controller.Header()) + 16, controller.Slot(0));
    // A slot is 8 x 4 x 2 = 64 bytes and slots lie back to back, so slot 9 starts 576 bytes after
    // slot 0. Slot 10 would be the eleventh of ten and gives null.
    EXPECT_EQ(controller.Slot(9), controller.Slot(0) + 9 * 64);
    EXPECT_EQ(controller.Slot(10), nullptr);
    // With a scan count of 1 the only block is number 0.
    EXPECT_EQ(frames->GetBufferInfo(1), nullptr);

    // The block carries the name built from the camera number: a frame buffer created under it
    // elsewhere sees the same memory.
    CCameraBuffer other;
    // Uses the same geometry and slot count as the controller, so both see the header and slots at
    // the same offsets. Creating a buffer under a name that is already in use still returns 1.
    ASSERT_EQ(other.CreateBuffer(8, 4, 2, 10, BaseName(cameraNo).c_str(), 1), 1);
    CCameraBufferInfo marker{};
    // Eight bytes are the seven characters and the terminating zero; the comparison below covers
    // the same eight.
    std::memcpy(marker.m_Reserved, "marker!", 8);
    marker.m_nFrameNumber = 7;
    ASSERT_EQ(other.SetBufferInfo(0, &marker), 1);
    EXPECT_EQ(std::memcmp(controller.Header()->m_Reserved, "marker!", 8), 0);
    // The controller has not stored a frame yet, so a 7 read through it can only have come from
    // the other buffer.
    EXPECT_EQ(controller.HeaderFrameNumber(), 7);
}

TEST_F(LifecycleTest, ConnectWhileConnectedChangesNothing)
{
    const int cameraNo = UniqueCameraNo();
    ProbeSapera controller;
    ASSERT_EQ(controller.Connect(MakeInfo(Fixture("cam_8x4x2.cfg"), cameraNo, 10)), 1);
    SapAcquisition* acq = controller.m_pAcq;
    CCameraBuffer* frames = controller.m_pFrameBuffer;
    // Cleared so that the empty journal expected below speaks for the second Connect alone.
    SapSimulator::ClearJournal();

    // Configuration, camera number, slot count and buffer count all differ from the first call, so
    // a refused Connect that still took over one of them would show in the checks that follow.
    EXPECT_EQ(controller.Connect(MakeInfo(Fixture("cam_5x3x3.cfg"), cameraNo + 1, 4, 1)), 0);
    EXPECT_EQ(controller.m_nCameraNo, cameraNo);
    EXPECT_EQ(controller.GetFrameCount(), 10);
    EXPECT_EQ(controller.m_nBufferCount, 2);
    EXPECT_EQ(controller.GetWidth(), 8);
    EXPECT_EQ(controller.m_pAcq, acq);
    EXPECT_EQ(controller.m_pFrameBuffer, frames);
    EXPECT_TRUE(Journal().empty());
}

TEST_F(LifecycleTest, AllocationFailureGivesMinusOne)
{
    ProbeSapera controller;
    // Has to be set before Connect, which is where the allocation takes place.
    controller.AllocateFails = true;
    EXPECT_EQ(controller.Connect(MakeInfo(Fixture("cam_8x4x2.cfg"), 42, 6, 3)), -1);
    EXPECT_EQ(controller.GetConnected(), 0);
    // The numbers from the connection info are taken over before the allocation, so they hold the
    // new values even though Connect failed. The empty journal below shows that the library was
    // not called by then.
    EXPECT_EQ(controller.GetFrameCount(), 6);
    EXPECT_EQ(controller.m_nBufferCount, 3);
    EXPECT_EQ(controller.m_nCameraNo, 42);
    EXPECT_EQ(controller.m_pAcq, nullptr);
    EXPECT_EQ(controller.m_pFrameBuffer, nullptr);
    EXPECT_TRUE(Journal().empty());
}

TEST_F(LifecycleTest, RefusedCreateGivesMinusTwoAndDisconnectReleasesWhatWasMade)
{
    struct Case {
        const char* config;
        bool acqCreated;
        bool bufCreated;
        // The reverse of the creation order, without the object whose Create was refused: after
        // fail_transfer.cfg the buffer goes first, then the acquisition, and no transfer is
        // listed.
        std::vector<std::string> destroyed;  // by the Disconnect that follows, in order
    };
    const Case cases[] = {
        {"fail_acquisition.cfg", false, false, {}},
        {"fail_buffer.cfg", true, false, {"SapAcquisition::Destroy"}},
        {"fail_transfer.cfg", true, true, {"SapBuffer::Destroy", "SapAcquisition::Destroy"}},
        // A file the frame grabber cannot read at all.
        {"no_such_camera.cfg", false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        SapSimulator::ClearJournal();
        ProbeSapera controller;
        EXPECT_EQ(controller.Connect(MakeInfo(Fixture(c.config), 43, 6, 2)), -2);
        EXPECT_FALSE(SapSimulator::GetLastError().empty());
        EXPECT_EQ(controller.GetConnected(), 0);
        EXPECT_EQ(controller.GetFrameCount(), 6);
        // All three objects are allocated before the first Create, so they exist even when the
        // acquisition is refused. Disconnect therefore has to delete objects that were never
        // created.
        ASSERT_NE(controller.m_pAcq, nullptr);
        ASSERT_NE(controller.m_pBuffers, nullptr);
        ASSERT_NE(controller.m_pXfer, nullptr);
        EXPECT_EQ(static_cast<bool>(*controller.m_pAcq), c.acqCreated);
        EXPECT_EQ(static_cast<bool>(*controller.m_pBuffers), c.bufCreated);
        EXPECT_FALSE(*controller.m_pXfer);
        // The frame buffer is made only after the three objects are created, so no block exists
        // here and the cases can share one camera number.
        EXPECT_EQ(controller.m_pFrameBuffer, nullptr);
        EXPECT_EQ(controller.GetTriggerMode(), 0);
        // Later objects are not tried once one fails.
        const std::vector<std::string> journal = Journal();
        // A refused Create is journalled too. The transfer's entry is therefore present exactly
        // when the buffer was created: absent for fail_buffer.cfg, present for fail_transfer.cfg.
        EXPECT_EQ(IndexOf(journal, "SapTransfer::Create") >= 0, c.bufCreated);

        SapSimulator::ClearJournal();
        EXPECT_EQ(controller.Disconnect(), 1);
        std::vector<std::string> destroyed;
        for (const std::string& line : Journal()) {
            // Destructor entries such as "SapBuffer::~SapBuffer" do not contain "::Destroy", so
            // they stay out of the list.
            if (line.find("::Destroy") != std::string::npos) {
                destroyed.push_back(line);
            }
        }
        EXPECT_EQ(destroyed, c.destroyed);
        EXPECT_EQ(controller.m_pAcq, nullptr);
        EXPECT_EQ(controller.m_pBuffers, nullptr);
        EXPECT_EQ(controller.m_pXfer, nullptr);
        EXPECT_EQ(controller.GetConnected(), 0);
    }
}

TEST_F(LifecycleTest, ConnectAfterAFailedConnectionReleasesTheOldObjectsFirst)
{
    ProbeSapera controller;
    // Leaves a created acquisition and buffer behind while the connected flag is still 0, so the
    // next Connect is not refused and has to clear them away itself.
    ASSERT_EQ(controller.Connect(MakeInfo(Fixture("fail_transfer.cfg"), UniqueCameraNo(), 4)), -2);
    SapSimulator::ClearJournal();

    ASSERT_EQ(controller.Connect(MakeInfo(Fixture("cam_8x4x2.cfg"), UniqueCameraNo(), 4)), 1);
    const std::vector<std::string> calls = ObjectCalls();
    const long bufDestroyed = IndexOf(calls, "SapBuffer::Destroy");
    const long acqDestroyed = IndexOf(calls, "SapAcquisition::Destroy");
    const long acqCreated = IndexOf(calls, "SapAcquisition::Create");
    EXPECT_TRUE(bufDestroyed >= 0 && bufDestroyed < acqDestroyed && acqDestroyed < acqCreated)
        << bufDestroyed << " " << acqDestroyed << " " << acqCreated;
    EXPECT_EQ(IndexOf(calls, "SapTransfer::Destroy"), -1);  // it was never created
    EXPECT_EQ(controller.GetConnected(), 1);
    EXPECT_EQ(controller.GetWidth(), 8);
}

TEST_F(LifecycleTest, DisconnectKeepsTheFlagAndTheFrames)
{
    const int cameraNo = UniqueCameraNo();
    ProbeSapera controller;
    ASSERT_EQ(controller.Connect(MakeInfo(Fixture("cam_8x4x2.cfg"), cameraNo, 4)), 1);
    // Two frames fill slots 0 and 1 and bring the header's frame number to 2.
    ASSERT_EQ(controller.Snap(2, grabber_test::kDeadlineMs), 1);
    ASSERT_EQ(controller.HeaderFrameNumber(), 2);
    // A copy, not a pointer, so that the comparison after Disconnect is with the bytes as they
    // were before it.
    std::vector<unsigned char> slot0(controller.Slot(0), controller.Slot(0) + 64);
    CCameraBuffer* frames = controller.m_pFrameBuffer;

    EXPECT_EQ(controller.Disconnect(), 1);
    // The flag does not tell whether the grabber objects exist: it stays 1 after they are gone,
    // and that is why the Connect below returns 0.
    EXPECT_EQ(controller.GetConnected(), 1);
    EXPECT_EQ(controller.m_pAcq, nullptr);
    EXPECT_EQ(controller.m_pBuffers, nullptr);
    EXPECT_EQ(controller.m_pXfer, nullptr);
    EXPECT_EQ(controller.m_pFrameBuffer, frames);
    EXPECT_EQ(controller.GetWidth(), 8);

    // Disconnected: the starts refuse, Connect refuses, the frames stay readable.
    EXPECT_EQ(controller.Connect(MakeInfo(Fixture("cam_8x4x2.cfg"), cameraNo, 4)), 0);
    EXPECT_EQ(controller.Grab(), 0);
    EXPECT_EQ(controller.Snap(), 0);
    EXPECT_EQ(controller.GetGrabbing(), 0);
    EXPECT_EQ(controller.GetFrameIndex(), -1);
    CZeqImageData* image = controller.GetImagePtr(0);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->GetImageSize(), 64);
    EXPECT_EQ(std::memcmp(image->GetImageBuffer(), slot0.data(), 64), 0);
    // Without an argument the address is that of the last stored frame, here slot 1, even though
    // GetFrameIndex already reports -1.
    EXPECT_EQ(controller.GetImageAddress(), controller.Slot(1));

    // Once the host clears the flag, a connection is made anew, with a new frame buffer.
    controller.SetConnected(0);
    EXPECT_EQ(controller.Connect(MakeInfo(Fixture("cam_8x4x2.cfg"), cameraNo, 4)), 1);
    EXPECT_EQ(controller.GetConnected(), 1);
    // GetConnected would also be 1 after a mere Disconnect. The created transfer and the start
    // that succeeds prove the new connection.
    EXPECT_TRUE(controller.m_pXfer && *controller.m_pXfer);
    EXPECT_EQ(controller.Grab(), 1);
    EXPECT_EQ(controller.Abort(), 1);
}

TEST_F(LifecycleTest, ConnectAfterTheFlagWasClearedStopsTheRunningTransferFirst)
{
    const int cameraNo = UniqueCameraNo();
    ProbeSapera controller;
    ASSERT_EQ(controller.Connect(MakeInfo(Fixture("cam_8x4x2.cfg"), cameraNo, 4)), 1);
    ASSERT_EQ(controller.Grab(), 1);
    // Clears the flag and nothing else: the objects stay and the transfer keeps running, while
    // Connect no longer refuses.
    controller.SetConnected(0);
    SapSimulator::ClearJournal();

    // Six slots instead of four under the same camera number, so the counts checked below show
    // that the frame buffer was replaced.
    ASSERT_EQ(controller.Connect(MakeInfo(Fixture("cam_8x4x2.cfg"), cameraNo, 6)), 1);
    const std::vector<std::string> calls = ObjectCalls();
    const long abort = IndexOf(calls, "SapTransfer::Abort");
    const long xfer = IndexOf(calls, "SapTransfer::Destroy");
    const long buf = IndexOf(calls, "SapBuffer::Destroy");
    const long acq = IndexOf(calls, "SapAcquisition::Destroy");
    const long created = IndexOf(calls, "SapAcquisition::Create");
    EXPECT_TRUE(abort >= 0 && abort < xfer && xfer < buf && buf < acq && acq < created)
        << abort << " " << xfer << " " << buf << " " << acq << " " << created;
    EXPECT_EQ(controller.GetFrameCount(), 6);
    EXPECT_EQ(controller.m_pFrameBuffer->GetBufferCount(), 6);
    // The old transfer was stopped, and Connect does not start the new one.
    EXPECT_EQ(controller.GetGrabbing(), 0);
}

TEST_F(LifecycleTest, TeardownAbortsThenDestroysThenDeletesTransferBufferAcquisition)
{
    struct Case {
        const char* name;
        bool destroy;  // delete the controller rather than Disconnect
    };
    for (const Case& c : {Case{"Disconnect", false}, Case{"destruction", true}}) {
        SCOPED_TRACE(c.name);
        const int cameraNo = UniqueCameraNo();
        CCameraControl* controller = CameraControlNew(1);
        ASSERT_NE(controller, nullptr);
        ASSERT_EQ(controller->Connect(MakeInfo(Fixture("cam_8x4x2.cfg"), cameraNo, 4)), 1);
        ASSERT_EQ(controller->Grab(), 1);
        // Waits for a first frame, so that the teardown meets a transfer that is really delivering
        // and a block whose header has been written.
        ASSERT_TRUE(
            camctl_test::WaitUntil([&] { return controller->GetFrameIndex() >= 0; }, grabber_test::kDeadlineMs));
        // Cleared only now, because the list below is compared whole and entries from Connect or
        // Grab would not match it.
        SapSimulator::ClearJournal();
        if (c.destroy) {
            delete controller;
        } else {
            EXPECT_EQ(controller->Disconnect(), 1);
        }
        // Every object is destroyed before the first one is deleted, both times in the reverse of
        // the creation order. The comparison is exact, so an extra or repeated call fails as well
        // as a wrong order.
        const std::vector<std::string> expected = {
            "SapTransfer::Abort",
            "SapTransfer::Destroy",
            "SapBuffer::Destroy",
            "SapAcquisition::Destroy",
            "SapTransfer::~SapTransfer",
            "SapBuffer::~SapBuffer",
            "SapAcquisition::~SapAcquisition",
        };
        EXPECT_EQ(ObjectCalls(), expected);
        if (c.destroy) {
            // The block went with the controller: a new frame buffer under its name is new.
            CCameraBuffer after;
            ASSERT_EQ(after.CreateBuffer(8, 4, 2, 4, BaseName(cameraNo).c_str(), 1), 1);
            // At least one frame had been stored, so a block that outlived the controller would
            // show its frame number here instead of 0.
            EXPECT_EQ(after.GetBufferInfo(0)->m_nFrameNumber, 0);
        } else {
            EXPECT_NE(controller->GetImageAddress(0), nullptr);  // the block stays
            // Disconnect leaves the controller itself alive, so this branch deletes it, after the
            // address check that still needs it.
            delete controller;
        }
    }
}

}  // namespace
