// Tests of blocks shared between two processes: a peer program opens a block by its name or
// attaches through a frame buffer of its own, and the two see each other's writes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "CameraBuffer.h"
#include "SharedMemTestSupport.h"
#include "TestSupport.h"

#ifndef CAMCTL_SHAREDMEM_PEER
#error "CAMCTL_SHAREDMEM_PEER must name the peer program"
#endif

namespace {

using camctl_test::AllBytesAre;
using camctl_test::Ask;
using camctl_test::ChildProcess;
using camctl_test::StartHelper;
using camctl_test::ToHex;
using camctl_test::UniqueName;

using camctl_test::kDeadlineMs;
constexpr int kBlock = 656;  // 8 x 4 pixels, 2 bytes each, 10 frames

std::string StartPeer(ChildProcess& peer, const std::vector<std::string>& args)
{
    return StartHelper(peer, CAMCTL_SHAREDMEM_PEER, args);
}

std::vector<unsigned char> Pattern(unsigned char seed)
{
    std::vector<unsigned char> bytes(64);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(seed + 3 * i);
    }
    return bytes;
}

TEST(CameraBufferProcess, PeerOpensTheBlockByNameAndEachSeesTheOthersWrites)
{
    const std::string base = UniqueName("Sapera_00");
    const CString name(base.c_str());
    CCameraBuffer buffer;
    ASSERT_EQ(buffer.CreateBuffer(8, 4, 2, 10, name, 1), 1);
    CCameraBufferInfo header{{1, 2, 3, 4, 5, 6, 7, 8}, 3, 0, 7};
    std::memcpy(buffer.GetBufferInfo(0), &header, 16);
    std::vector<unsigned char> ours = Pattern(0x10);
    std::memcpy(buffer.GetBufferData(0, 6), ours.data(), 64);

    ChildProcess peer;
    ASSERT_EQ(StartPeer(peer, {"map", FirstBlockName(base), std::to_string(kBlock)}), "ready");
    EXPECT_EQ(Ask(peer, "get 0 16"), ToHex(reinterpret_cast<const unsigned char*>(&header), 16));
    EXPECT_EQ(Ask(peer, "get 400 64"), ToHex(ours.data(), 64));  // slot 6

    std::vector<unsigned char> theirs = Pattern(0xC0);
    EXPECT_EQ(Ask(peer, "put 144 " + ToHex(theirs.data(), 64)), "ok");  // slot 2
    EXPECT_EQ(std::memcmp(buffer.GetBufferData(0, 2), theirs.data(), 64), 0);
    EXPECT_EQ(Ask(peer, "put 12 05000000"), "ok");  // frame number 5, little-endian
    EXPECT_EQ(std::atomic_ref<int>(buffer.GetBufferInfo(0)->m_nFrameNumber).load(std::memory_order_acquire), 5);

    // The block stays while the peer holds it: letting go and creating again attaches to it.
    buffer.DeleteBuffer();
    EXPECT_EQ(Ask(peer, "get 144 64"), ToHex(theirs.data(), 64));
    ASSERT_EQ(buffer.CreateBuffer(8, 4, 2, 10, name, 1), 1);
    EXPECT_EQ(std::memcmp(buffer.GetBufferData(0, 2), theirs.data(), 64), 0);

    // Once both have let go, the next creation gets a new, zeroed block.
    buffer.DeleteBuffer();
    EXPECT_EQ(Ask(peer, "quit"), "bye");
    EXPECT_EQ(peer.Wait(kDeadlineMs), 0);
    ASSERT_EQ(buffer.CreateBuffer(8, 4, 2, 10, name, 1), 1);
    EXPECT_TRUE(AllBytesAre(reinterpret_cast<const unsigned char*>(buffer.GetBufferInfo(0)), kBlock, 0));
}

TEST(CameraBufferProcess, PeerFrameBufferOfTheSameBaseAttachesToTheBlock)
{
    const std::string base = UniqueName("attach");
    CCameraBuffer buffer;
    ASSERT_EQ(buffer.CreateBuffer(8, 4, 2, 10, CString(base.c_str()), 2), 1);
    std::vector<unsigned char> ours = Pattern(0x21);
    std::memcpy(buffer.GetBufferData(0, 9), ours.data(), 64);

    ChildProcess peer;
    ASSERT_EQ(StartPeer(peer, {"buffer", base, "8", "4", "2", "10", "2"}), "ready");
    EXPECT_EQ(Ask(peer, "get 592 64"), ToHex(ours.data(), 64));  // slot 9
    EXPECT_EQ(Ask(peer, "put 0 a1a2a3a4a5a6a7a8"), "ok");
    const unsigned char reserved[8] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
    EXPECT_EQ(std::memcmp(buffer.GetBufferInfo(0)->m_Reserved, reserved, 8), 0);
    EXPECT_EQ(Ask(peer, "quit"), "bye");
    EXPECT_EQ(peer.Wait(kDeadlineMs), 0);
}

TEST(CameraBufferProcess, KilledHolderLeavesNoStaleContentBehind)
{
    const std::string base = UniqueName("killed");
    const CString name(base.c_str());
    ChildProcess peer;
    ASSERT_EQ(StartPeer(peer, {"buffer", base, "8", "4", "2", "10", "1"}), "ready");
    ASSERT_EQ(Ask(peer, "fill 0 656 5a"), "ok");

    // While the peer lives its content is there for anyone who attaches.
    CCameraBuffer buffer;
    ASSERT_EQ(buffer.CreateBuffer(8, 4, 2, 10, name, 1), 1);
    EXPECT_EQ(buffer.GetBufferData(0, 9)[63], 0x5A);
    buffer.DeleteBuffer();

    // Killed without letting go: the next creation still starts from a zeroed block.
    peer.Kill();
    EXPECT_FALSE(peer.Running());
    ASSERT_EQ(buffer.CreateBuffer(8, 4, 2, 10, name, 1), 1);
    EXPECT_TRUE(AllBytesAre(reinterpret_cast<const unsigned char*>(buffer.GetBufferInfo(0)), kBlock, 0));
}

}  // namespace
