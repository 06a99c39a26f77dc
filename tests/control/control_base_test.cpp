// Tests of the controller base: initial state, accessors, optional settings and the frame buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TestCameraControl.h"
#include "TestSupport.h"

namespace {

// Every field a host can read through an accessor, so that a call can be shown to change none.
struct AccessorSnapshot {
    // Aggregate initialisation fills these fields by position, so their order has to match the
    // getter calls in Of and the value list in NewControllerState. They are all int, so two
    // swapped entries still compile.
    int connected, width, widthStep, height, channels, depth, lostFrames, lostPackets, swCount, hwCount, grabbing,
        frameIndex, flipMode, triggerMode, triggerSource, index, frameCount, scanIndex;

    static AccessorSnapshot Of(const CCameraControl& c)
    {
        return {c.GetConnected(), c.GetWidth(),      c.GetWidthStep(),   c.GetHeight(),      c.GetChannels(),
                c.GetDepth(),     c.GetLostFrames(), c.GetLostPackets(), c.GetSwCount(),     c.GetHwCount(),
                c.GetGrabbing(),  c.GetFrameIndex(), c.GetFlipMode(),    c.GetTriggerMode(), c.GetTriggerSource(),
                c.GetIndex(),     c.GetFrameCount(), c.GetScanIndex()};
    }
    // Compares member by member, so a new field joins the comparison by itself. It must also be
    // added to Of: left out there, it would be 0 on both sides and prove nothing.
    bool operator==(const AccessorSnapshot&) const = default;
};

TEST(ControlBaseTest, NewControllerState)
{
    CTestCameraControl control(42);
    // Read by position, the -1 is frameIndex (no frame yet) and the 42 is index, the constructor
    // argument.
    const AccessorSnapshot expected{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 42, 0, 0};
    EXPECT_TRUE(AccessorSnapshot::Of(control) == expected);
    EXPECT_EQ(control.m_nCameraNo, -1);
    EXPECT_EQ(control.m_nBufferCount, 0);
    EXPECT_EQ(control.m_pCC2P.load(std::memory_order_acquire), nullptr);
    EXPECT_EQ(control.m_pFrameBuffer, nullptr);
    EXPECT_EQ(control.m_Image.GetImageSize(), 0);
}

TEST(ControlBaseTest, ControlInfoKeepsItsDefaults)
{
    CTestCameraControl control(0);
    const CCameraControlInfo* info = control.GetControlInfo();
    ASSERT_NE(info, nullptr);

    // What Connect does to the controller leaves the embedded record alone.
    control.m_nCameraNo = 3;
    // Set by hand because the test controller's Connect copies nothing.
    control.m_nBufferCount = 2;
    control.m_nFrameCount = 10;
    control.AllocateFrameBuffer(4, 2, 1, 10, camctl_test::UniqueName("control_info").c_str());

    EXPECT_EQ(control.GetControlInfo(), info);
    // The controller's own number is 3 by now, while the record still holds its default of 0.
    EXPECT_EQ(info->m_nCameraNo, 0);
    EXPECT_STREQ(info->m_strConfigFile.GetString(), "");
    EXPECT_EQ(info->m_nServerIndex, -1);
    EXPECT_EQ(info->m_nResourceIndex, -1);
    EXPECT_EQ(info->m_nBufferCount, 0);
    EXPECT_EQ(info->m_nFrameCount, 0);
    EXPECT_EQ(info->m_dAux1, 1.0);
    EXPECT_EQ(info->m_dAux4, 1.0);
}

TEST(ControlBaseTest, OptionalSettingsSucceedAndChangeNothing)
{
    CTestCameraControl control(5);
    const AccessorSnapshot before = AccessorSnapshot::Of(control);

    // An arbitrary marker: the call reports success yet must leave the caller's variable as it
    // was.
    double time = 12.5;
    EXPECT_EQ(control.GetExposureTime(time), 1);
    EXPECT_EQ(time, 12.5);
    EXPECT_EQ(control.SetExposureTime(3.0), 1);
    EXPECT_EQ(control.SetExposureAuto(1), 1);
    EXPECT_EQ(control.SetFrameRate(30.0), 1);
    EXPECT_EQ(control.SetTriggerProcess(1, 2), 1);
    EXPECT_EQ(control.SetTriggerProcess(), 1);
    EXPECT_EQ(control.DisconnectCheck(), 1);

    EXPECT_TRUE(AccessorSnapshot::Of(control) == before);
}

TEST(ControlBaseTest, SettersStoreOneFieldEach)
{
    CTestCameraControl control(5);
    // Starts from the real state and is edited in five fields below, so a setter that also touched
    // another field would fail the comparison.
    AccessorSnapshot expected = AccessorSnapshot::Of(control);

    control.SetTriggerMode(2, 7);  // the second argument is not stored anywhere
    control.SetTriggerSource(3);
    control.SetFlipMode(3);
    control.SetScanIndex(9);
    control.SetConnected(1);
    expected.triggerMode = 2;
    expected.triggerSource = 3;
    expected.flipMode = 3;
    expected.scanIndex = 9;
    expected.connected = 1;
    EXPECT_TRUE(AccessorSnapshot::Of(control) == expected);

    // Declared after control and so destroyed before it; the pointer is set back to null below, so
    // control does not outlive a host it still points to.
    struct CHost : ICameraControl2Parent {
    } parent;
    control.SetCC2P(&parent);
    EXPECT_EQ(control.m_pCC2P.load(std::memory_order_acquire), &parent);
    control.SetCC2P(nullptr);
    EXPECT_EQ(control.m_pCC2P.load(std::memory_order_acquire), nullptr);
}

TEST(ControlBaseTest, AllocateFrameBufferTakesTheRingSizeFromTheController)
{
    CTestCameraControl control(0);
    // Differs on purpose from the 4 passed as the frame count below: the buffer reports 10, so the
    // field decides. It must therefore be set before the call.
    control.m_nFrameCount = 10;
    control.AllocateFrameBuffer(8, 4, 2, 4, camctl_test::UniqueName("control_alloc").c_str());

    EXPECT_EQ(control.GetWidth(), 8);
    EXPECT_EQ(control.GetHeight(), 4);
    EXPECT_EQ(control.GetChannels(), 2);
    // Allocation leaves the controller's step and depth at 0, although the work image below gets a
    // depth of 8 bits.
    EXPECT_EQ(control.GetWidthStep(), 0);
    EXPECT_EQ(control.GetDepth(), 0);

    CCameraBuffer* buffer = control.m_pFrameBuffer;
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->GetBufferCount(), 10);
    EXPECT_EQ(buffer->GetScanCount(), 1);
    EXPECT_NE(buffer->GetBufferData(0, 9), nullptr);
    // Ten slots are numbered 0 to 9, so 10 is the first one out of range and gives null. With a
    // scan count of 1, scan 1 below is out of range too.
    EXPECT_EQ(buffer->GetBufferData(0, 10), nullptr);
    EXPECT_EQ(buffer->GetBufferData(1), nullptr);

    // The work image describes one slot.
    EXPECT_EQ(control.m_Image.GetWidth(), 8);
    EXPECT_EQ(control.m_Image.GetHeight(), 4);
    EXPECT_EQ(control.m_Image.GetDepth(), 8);
    EXPECT_EQ(control.m_Image.GetChannels(), 2);
    EXPECT_EQ(control.m_Image.GetImageSize(), 8 * 4 * 2);
}

TEST(ControlBaseTest, ReallocationUnderTheSameNameLeavesOneBlockOfTheNewSize)
{
    const std::string name = camctl_test::UniqueName("control_realloc");
    CTestCameraControl control(0);
    control.m_nFrameCount = 3;
    control.AllocateFrameBuffer(4, 2, 1, 3, name.c_str());
    ASSERT_NE(control.GetImageAddress(2), nullptr);
    // Fills all three slots of 4 * 2 bytes, 24 in all, through the address of the first, as slots
    // lie one after another. The pattern would show up in the zero check below if the old memory
    // were reused.
    std::memset(control.GetImageAddress(0), 0x77, 3 * 4 * 2);

    control.m_nFrameCount = 5;
    control.AllocateFrameBuffer(6, 3, 2, 5, name.c_str());
    CCameraBuffer* buffer = control.m_pFrameBuffer;
    ASSERT_NE(buffer, nullptr);
    // Slot 4 is the last of five. The assertion stops the test here, since the loop below reads
    // through the buffer's pointer.
    ASSERT_NE(buffer->GetBufferData(0, 4), nullptr) << "the new block was not created";
    EXPECT_EQ(buffer->GetBufferWidth(), 6);
    EXPECT_EQ(buffer->GetBufferCount(), 5);
    EXPECT_EQ(control.m_Image.GetImageSize(), 6 * 3 * 2);

    // The old block was let go before the new one was made: the new one starts as zeros.
    const unsigned char* frames = buffer->GetBufferData(0);
    // Five slots of 6 * 3 * 2 = 36 bytes each, 180 bytes in all.
    for (int i = 0; i < 5 * 6 * 3 * 2; ++i) {
        ASSERT_EQ(frames[i], 0) << "byte " << i;
    }

    // One block by that name: another holder of the name sees what the controller's slots hold.
    CCameraBuffer other;
    ASSERT_EQ(other.CreateBuffer(6, 3, 2, 5, name.c_str(), 1), 1);
    // Offset 35 is the last byte of a 36-byte slot, and slot 4 is the last slot, so this write
    // also checks that both views agree on the block's far end.
    static_cast<unsigned char*>(control.GetImageAddress(4))[35] = 0x42;
    EXPECT_EQ(other.GetBufferData(0, 4)[35], 0x42);
}

TEST(ControlBaseTest, FailedBlockCreationLeavesAnEmptyFrameBufferAndAWorkImage)
{
    CTestCameraControl control(0);
    // 5000 frames of a million bytes: more than a block may hold.
    control.m_nFrameCount = 5000;
    // 5000 * 1000 * 1000 is 5,000,000,000 bytes, which does not even fit in 32 bits.
    control.AllocateFrameBuffer(1000, 1000, 1, 5000, camctl_test::UniqueName("control_huge").c_str());
    // The buffer object exists even though its block does not, so a non-null m_pFrameBuffer alone
    // does not mean there are slots to use; GetBufferData has to be checked as well.
    ASSERT_NE(control.m_pFrameBuffer, nullptr);
    EXPECT_EQ(control.m_pFrameBuffer->GetBufferData(0), nullptr);
    EXPECT_EQ(control.m_Image.GetImageSize(), 1000 * 1000);
    EXPECT_EQ(control.GetWidth(), 1000);
}

TEST(ControlBaseTest, DeleteFrameBuffer)
{
    CTestCameraControl control(0);
    control.DeleteFrameBuffer();  // none there: nothing happens
    EXPECT_EQ(control.m_pFrameBuffer, nullptr);

    control.m_nFrameCount = 2;
    control.AllocateFrameBuffer(4, 2, 1, 2, camctl_test::UniqueName("control_delete").c_str());
    // The index of a new controller is -1; 1 is the last slot of this ring of two and gives
    // GetImageAddress a current frame to return.
    control.m_nFrameIndex = 1;
    ASSERT_NE(control.GetImageAddress(), nullptr);

    control.DeleteFrameBuffer();
    EXPECT_EQ(control.m_pFrameBuffer, nullptr);
    EXPECT_EQ(control.GetImageAddress(), nullptr);
    // The work image and the geometry stay.
    EXPECT_EQ(control.m_Image.GetImageSize(), 8);
    EXPECT_EQ(control.GetWidth(), 4);
    // Deleting twice is harmless because the first call set the pointer to null.
    control.DeleteFrameBuffer();
    EXPECT_EQ(control.m_pFrameBuffer, nullptr);
}

}  // namespace
