// Tests of the host's frame readers: slot lookup, copies, regions, files, clearing and locking.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "TestCameraControl.h"
#include "TestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;
using camctl_test::CScratchFolder;
using camctl_test::ReadFileBytes;

constexpr int kWidth = 5;
constexpr int kHeight = 3;
constexpr int kChannels = 3;
constexpr int kFrames = 10;
constexpr int kFrameBytes = kWidth * kHeight * kChannels;

// The bytes the tests store in slot frame; no two slots alike.
Bytes Pattern(int frame)
{
    Bytes bytes(kFrameBytes);
    for (int i = 0; i < kFrameBytes; ++i) {
        bytes[i] = static_cast<unsigned char>(frame * 53 + i * 7 + 1);
    }
    return bytes;
}

Bytes PixelsOf(CZeqImageData& image)
{
    const int size = image.GetImageSize();
    const char* pixels = image.GetImageBuffer();
    if (size <= 0 || pixels == nullptr) {
        return {};
    }
    return Bytes(pixels, pixels + size);
}

// An image that counts its re-creations and can be told to fail them, or to take depth 16:
// then it reports the width, height and channels it was asked for but has twice the bytes.
class CProbeImage : public CZeqImageData {
public:
    int CreateImage(int width, int height, int depth, int channels) override
    {
        ++m_nCreates;
        if (m_bFailCreate) {
            return 0;
        }
        // Depth 16 keeps two bytes a sample: stored as an 8-bit image of twice the width.
        const int result = CZeqImageData::CreateImage(depth == 16 ? width * 2 : width, height, 8, channels);
        if (result != 0) {
            m_bWide = depth == 16;
        }
        return result;
    }
    int GetWidth() const override { return CZeqImageData::GetWidth() / (m_bWide ? 2 : 1); }
    int GetDepth() const override { return m_bWide ? 16 : CZeqImageData::GetDepth(); }

    int m_nCreates = 0;
    bool m_bFailCreate = false;

private:
    bool m_bWide = false;
};

// A host image of 2 x 2 grey pixels with known content, to show that a failed reader leaves it.
class CHostImage {
public:
    CHostImage()
    {
        m_Image.CreateImage(2, 2, 8, 1);
        std::memcpy(m_Image.GetImageBuffer(), "\x11\x22\x33\x44", 4);
    }
    void ExpectUntouched()
    {
        EXPECT_EQ(m_Image.GetWidth(), 2);
        EXPECT_EQ(m_Image.GetChannels(), 1);
        EXPECT_EQ(PixelsOf(m_Image), (Bytes{0x11, 0x22, 0x33, 0x44}));
    }
    CZeqImageData m_Image;
};

CString PathString(const std::filesystem::path& path) { return CString(path.string().c_str()); }

// Every reader of the newest frame fails and leaves the host's image and destination alone;
// withAddress false leaves out the address form, which copies nothing.
void ExpectCurrentReadersFail(CTestCameraControl& control, const CScratchFolder& dir, bool withAddress = true)
{
    CHostImage host;
    unsigned char destination[8];
    std::memset(destination, 0xEE, sizeof destination);
    if (withAddress) {
        EXPECT_EQ(control.GetImageAddress(), nullptr);
    }
    EXPECT_EQ(control.GetImagePtr(), nullptr);
    EXPECT_EQ(control.GetImageData(&host.m_Image), 0);
    EXPECT_EQ(control.GetImage(0, 0, 1, 1, destination), 0);
    EXPECT_EQ(control.SaveImage(PathString(dir.Path("current.ppm"))), 0);
    host.ExpectUntouched();
    EXPECT_EQ(destination[0], 0xEE);
    EXPECT_FALSE(std::filesystem::exists(dir.Path("current.ppm")));
}

// Every reader of slot frame fails likewise.
void ExpectSlotReadersFail(CTestCameraControl& control, int frame, const CScratchFolder& dir, bool withAddress = true)
{
    SCOPED_TRACE("frame " + std::to_string(frame));
    CHostImage host;
    unsigned char destination[8];
    std::memset(destination, 0xEE, sizeof destination);
    if (withAddress) {
        EXPECT_EQ(control.GetImageAddress(frame), nullptr);
    }
    EXPECT_EQ(control.GetImagePtr(frame), nullptr);
    EXPECT_EQ(control.GetImageData(frame, &host.m_Image), 0);
    EXPECT_EQ(control.GetImage(frame, 0, 0, 1, 1, destination), 0);
    EXPECT_EQ(control.SaveImage(frame, PathString(dir.Path("slot.ppm"))), 0);
    host.ExpectUntouched();
    EXPECT_EQ(destination[0], 0xEE);
    EXPECT_FALSE(std::filesystem::exists(dir.Path("slot.ppm")));
}

TEST(FrameAccessTest, ControllerThatNeverConnectedReadsNothing)
{
    CScratchFolder dir;
    CTestCameraControl control(0);
    control.m_nFrameIndex = 0;
    ExpectCurrentReadersFail(control, dir);
    ExpectSlotReadersFail(control, 0, dir);
    EXPECT_EQ(control.ClearSharedMemory(0), 0);
}

TEST(FrameAccessTest, FrameBufferWithoutBlockReadsNothing)
{
    CScratchFolder dir;
    CTestCameraControl control(0);
    control.m_nFrameCount = 5000;  // a block this large is refused; the work image is still made
    control.AllocateFrameBuffer(1000, 1000, 1, 5000, camctl_test::UniqueName("control_noblock").c_str());
    ASSERT_NE(control.m_pFrameBuffer, nullptr);
    control.m_nFrameIndex = 0;
    ExpectCurrentReadersFail(control, dir);
    ExpectSlotReadersFail(control, 0, dir);
    EXPECT_EQ(control.ClearSharedMemory(0), 0);
}

TEST(FrameAccessTest, FrameCountZeroReadsNothing)
{
    CScratchFolder dir;
    CTestCameraControl control(0);
    control.AllocateFrameBuffer(kWidth, kHeight, kChannels, 0, camctl_test::UniqueName("control_zero").c_str());
    control.m_nFrameIndex = 0;
    ExpectCurrentReadersFail(control, dir);
    ExpectSlotReadersFail(control, 0, dir);
}

// A connected controller whose slot k holds Pattern(k), as the frame-arrival path leaves it.
class FrameAccessFixture : public ::testing::Test {
protected:
    FrameAccessFixture() : m_Control(7)
    {
        m_Control.m_nFrameCount = kFrames;
        m_Control.AllocateFrameBuffer(kWidth, kHeight, kChannels, kFrames,
                                      camctl_test::UniqueName("control_frames").c_str());
    }

    void SetUp() override
    {
        ASSERT_NE(m_Control.m_pFrameBuffer, nullptr);
        for (int k = 0; k < kFrames; ++k) {
            unsigned char* slot = m_Control.m_pFrameBuffer->GetBufferData(0, k);
            ASSERT_NE(slot, nullptr) << "slot " << k;
            std::memcpy(slot, Pattern(k).data(), kFrameBytes);
        }
        m_Control.m_nFrameIndex = 4;
    }

    unsigned char* Slot(int k) { return m_Control.m_pFrameBuffer->GetBufferData(0, k); }

    CTestCameraControl m_Control;
    CScratchFolder m_Folder;
};

TEST_F(FrameAccessFixture, NoFrameSinceTheStartFailsOnlyTheCurrentForms)
{
    m_Control.m_nFrameIndex = -1;
    ExpectCurrentReadersFail(m_Control, m_Folder);
    EXPECT_EQ(m_Control.GetImageAddress(0), Slot(0));
    ASSERT_NE(m_Control.GetImagePtr(0), nullptr);
    EXPECT_EQ(PixelsOf(m_Control.m_Image), Pattern(0));
}

TEST_F(FrameAccessFixture, SlotsOutsideTheControllersRingAreRefused)
{
    for (const int frame : {-1, kFrames, kFrames + 1, INT_MIN, INT_MAX}) {
        ExpectSlotReadersFail(m_Control, frame, m_Folder);
        m_Control.m_nFrameIndex = frame;
        ExpectCurrentReadersFail(m_Control, m_Folder);
    }

    // The bound is the controller's ring size, even where the block holds more slots ...
    m_Control.m_nFrameCount = 6;
    ExpectSlotReadersFail(m_Control, 6, m_Folder);
    EXPECT_EQ(m_Control.GetImageAddress(5), Slot(5));
    // ... and a slot the block does not hold is refused whatever the controller's count says.
    m_Control.m_nFrameCount = 12;
    ExpectSlotReadersFail(m_Control, 10, m_Folder);
}

TEST_F(FrameAccessFixture, AddressesAreTheSlotsOneFrameApart)
{
    EXPECT_EQ(m_Control.GetImageAddress(), m_Control.GetImageAddress(4));
    for (int k = 0; k < kFrames; ++k) {
        const auto* address = static_cast<const unsigned char*>(m_Control.GetImageAddress(k));
        ASSERT_EQ(address, Slot(k));
        EXPECT_EQ(Bytes(address, address + kFrameBytes), Pattern(k));
        if (k > 0) {
            EXPECT_EQ(address - static_cast<const unsigned char*>(m_Control.GetImageAddress(k - 1)), kFrameBytes);
        }
    }
    EXPECT_EQ(Slot(0), m_Control.m_pFrameBuffer->GetBufferData(0));
}

TEST_F(FrameAccessFixture, CopiesTheNewestOrTheNamedSlot)
{
    EXPECT_EQ(m_Control.GetImagePtr(), &m_Control.m_Image);
    EXPECT_EQ(PixelsOf(m_Control.m_Image), Pattern(4));
    EXPECT_EQ(m_Control.GetImagePtr(7), &m_Control.m_Image);
    EXPECT_EQ(PixelsOf(m_Control.m_Image), Pattern(7));

    CZeqImageData host;
    ASSERT_EQ(host.CreateImage(kWidth, kHeight, 8, kChannels), 1);
    EXPECT_EQ(m_Control.GetImageData(&host), 1);
    EXPECT_EQ(PixelsOf(host), Pattern(4));
    EXPECT_EQ(m_Control.GetImageData(9, &host), 1);
    EXPECT_EQ(PixelsOf(host), Pattern(9));

    // The copy is a copy: the slot changing afterwards leaves it.
    Slot(9)[0] ^= 0xFF;
    EXPECT_EQ(PixelsOf(host), Pattern(9));
}

TEST_F(FrameAccessFixture, HostImageIsRecreatedOnlyWhenItDoesNotFitASlot)
{
    struct Case {
        const char* what;
        int width, height, depth, channels;  // how the host made its image; width 0: never made
        bool failCreate;
        int creates;
        int result;
    };
    const Case cases[] = {
        {"same geometry", kWidth, kHeight, 8, kChannels, false, 0, 1},
        {"other width", kWidth + 1, kHeight, 8, kChannels, false, 1, 1},
        {"other height", kWidth, 1, 8, kChannels, false, 1, 1},
        {"other channels", kWidth, kHeight, 8, 1, false, 1, 1},
        {"never created", 0, 0, 0, 0, false, 1, 1},
        {"same geometry, twice the bytes", kWidth, kHeight, 16, kChannels, false, 1, 1},
        {"creation fails", kWidth, kHeight, 8, 1, true, 1, 0},
    };
    for (const bool current : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (current ? ", newest frame" : ", slot 8"));
            CProbeImage image;
            if (c.width > 0) {
                ASSERT_NE(image.CreateImage(c.width, c.height, c.depth, c.channels), 0);
            }
            image.m_nCreates = 0;
            image.m_bFailCreate = c.failCreate;

            const int result = current ? m_Control.GetImageData(&image) : m_Control.GetImageData(8, &image);
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(image.m_nCreates, c.creates);
            if (c.result == 1) {
                EXPECT_EQ(image.GetWidth(), kWidth);
                EXPECT_EQ(image.GetHeight(), kHeight);
                EXPECT_EQ(image.GetChannels(), kChannels);
                EXPECT_EQ(image.GetDepth(), 8);
                EXPECT_EQ(PixelsOf(image), Pattern(current ? 4 : 8));
            }
        }
    }
}

TEST_F(FrameAccessFixture, NullImageFails)
{
    EXPECT_EQ(m_Control.GetImageData(nullptr), 0);
    EXPECT_EQ(m_Control.GetImageData(3, nullptr), 0);
}

// The reference region of a slot: width x height pixels from (left, top), rows packed.
Bytes Region(const Bytes& frame, int left, int top, int width, int height)
{
    Bytes region;
    for (int r = top; r < top + height; ++r) {
        const auto rowStart = frame.begin() + (r * kWidth + left) * kChannels;
        region.insert(region.end(), rowStart, rowStart + width * kChannels);
    }
    return region;
}

TEST_F(FrameAccessFixture, GetImageHandsTheRegionToTheImageLibrary)
{
    Bytes destination(kFrameBytes, 0xEE);
    // Left, top, width and height all differ, so a swap of any two shows.
    ASSERT_EQ(m_Control.GetImage(1, 0, 3, 2, destination.data()), 1);
    EXPECT_EQ(Bytes(destination.begin(), destination.begin() + 3 * 2 * kChannels), Region(Pattern(4), 1, 0, 3, 2));

    ASSERT_EQ(m_Control.GetImage(6, 2, 1, 3, 2, destination.data()), 1);
    EXPECT_EQ(Bytes(destination.begin(), destination.begin() + 3 * 2 * kChannels), Region(Pattern(6), 2, 1, 3, 2));

    // The library's refusals come back unchanged.
    EXPECT_EQ(m_Control.GetImage(3, 0, 3, 1, destination.data()), 0);     // runs past the right edge
    EXPECT_EQ(m_Control.GetImage(6, 0, 2, 1, 2, destination.data()), 0);  // runs past the bottom
    EXPECT_EQ(m_Control.GetImage(0, 0, 1, 1, nullptr), 0);
}

TEST_F(FrameAccessFixture, SaveImageWritesTheFrameAtQuality95)
{
    // Each file the controller writes is the one the image library writes for the same frame
    // with the second argument 95: the result comes back unchanged (a build of the library
    // without JPEG refuses .jpg) and, where the file is written, it is the same file.
    struct Case {
        int frame;  // -1: the newest frame, slot 4
        const char* file;
    };
    const Case cases[] = {{-1, "newest.jpg"}, {6, "slot6.jpg"},       {-1, "newest.ppm"},
                          {2, "slot2.ppm"},   {-1, "newest.unknown"}, {2, "slot2.unknown"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::filesystem::path path = m_Folder.Path(c.file);
        const int result =
            c.frame < 0 ? m_Control.SaveImage(PathString(path)) : m_Control.SaveImage(c.frame, PathString(path));

        CZeqImageData reference;
        ASSERT_EQ(reference.CreateImage(kWidth, kHeight, 8, kChannels), 1);
        std::memcpy(reference.GetImageBuffer(), Pattern(c.frame < 0 ? 4 : c.frame).data(), kFrameBytes);
        const std::filesystem::path referencePath = m_Folder.Path(std::string("reference_") + c.file);
        EXPECT_EQ(result, reference.SaveImage(PathString(referencePath), 95));
        EXPECT_EQ(std::filesystem::exists(path), result == 1);
        if (result == 1) {
            EXPECT_EQ(ReadFileBytes(path), ReadFileBytes(referencePath));
        }
    }
    // Netpbm needs no outside library: those files are always written.
    EXPECT_TRUE(std::filesystem::exists(m_Folder.Path("newest.ppm")));
    EXPECT_FALSE(std::filesystem::exists(m_Folder.Path("newest.unknown")));

    // Where JPEG is written, the quality shows in the file, so the comparison above tells 95
    // from any other value.
    CZeqImageData other;
    ASSERT_EQ(other.CreateImage(kWidth, kHeight, 8, kChannels), 1);
    std::memcpy(other.GetImageBuffer(), Pattern(4).data(), kFrameBytes);
    if (other.SaveImage(PathString(m_Folder.Path("q94.jpg")), 94) == 1) {
        EXPECT_NE(ReadFileBytes(m_Folder.Path("newest.jpg")), ReadFileBytes(m_Folder.Path("q94.jpg")));
    }
}

TEST_F(FrameAccessFixture, ClearSharedMemoryZeroesEverySlotAndKeepsTheHeader)
{
    CCameraBufferInfo* header = m_Control.m_pFrameBuffer->GetBufferInfo(0);
    ASSERT_NE(header, nullptr);
    header->m_nCameraIndex = 7;
    header->m_nHeaderScanIndex = 2;
    header->m_nFrameNumber = 5;
    CCameraBufferInfo before;
    std::memcpy(&before, header, sizeof before);

    EXPECT_EQ(m_Control.ClearSharedMemory(5), 1);
    const unsigned char* frames = m_Control.m_pFrameBuffer->GetBufferData(0);
    for (int i = 0; i < kFrames * kFrameBytes; ++i) {
        ASSERT_EQ(frames[i], 0) << "byte " << i;
    }
    EXPECT_EQ(std::memcmp(header, &before, sizeof before), 0);

    ASSERT_NE(m_Control.GetImagePtr(), nullptr);
    EXPECT_EQ(PixelsOf(m_Control.m_Image), Bytes(kFrameBytes, 0));
}

TEST_F(FrameAccessFixture, WorkImageNotTheSizeOfASlotFailsTheCopies)
{
    // The host reshapes the work image it was handed: larger, then smaller than a slot. A copy
    // into it would run past the last slot or leave part of the image stale.
    for (const int channels : {4, 1}) {
        SCOPED_TRACE("work image with " + std::to_string(channels) + " channels");
        CZeqImageData* work = m_Control.GetImagePtr(9);
        ASSERT_NE(work, nullptr);
        ASSERT_EQ(work->CreateImage(kWidth, kHeight, 8, channels), 1);
        m_Control.m_nFrameIndex = 9;
        unsigned char destination[kFrameBytes];
        EXPECT_EQ(m_Control.GetImagePtr(9), nullptr);
        EXPECT_EQ(m_Control.GetImagePtr(), nullptr);
        EXPECT_EQ(m_Control.GetImage(0, 0, 1, 1, destination), 0);
        EXPECT_EQ(m_Control.GetImage(9, 0, 0, 1, 1, destination), 0);
        EXPECT_EQ(m_Control.SaveImage(PathString(m_Folder.Path("work.ppm"))), 0);
        EXPECT_EQ(m_Control.SaveImage(9, PathString(m_Folder.Path("work.ppm"))), 0);
        EXPECT_FALSE(std::filesystem::exists(m_Folder.Path("work.ppm")));
        // The address forms and the host's images are not concerned.
        EXPECT_EQ(m_Control.GetImageAddress(), Slot(9));
        CZeqImageData host;
        EXPECT_EQ(m_Control.GetImageData(&host), 1);
        EXPECT_EQ(PixelsOf(host), Pattern(9));
        // Putting the work image back to a slot's geometry makes the copies work again.
        ASSERT_EQ(work->CreateImage(kWidth, kHeight, 8, kChannels), 1);
        ASSERT_NE(m_Control.GetImagePtr(9), nullptr);
    }
}

TEST(FrameAccessTest, WorkImageThatCouldNotBeCreatedFailsTheCopies)
{
    CScratchFolder dir;
    CTestCameraControl control(0);
    control.m_nFrameCount = 2;
    // Nine bytes a pixel: the frame buffer takes it, the image library (up to eight) does not.
    control.AllocateFrameBuffer(4, 2, 9, 2, camctl_test::UniqueName("control_wide").c_str());
    ASSERT_NE(control.m_pFrameBuffer, nullptr);
    ASSERT_NE(control.m_pFrameBuffer->GetBufferData(0, 1), nullptr);
    ASSERT_EQ(control.m_Image.GetImageSize(), 0);
    control.m_nFrameIndex = 1;

    EXPECT_EQ(control.GetImageAddress(), control.m_pFrameBuffer->GetBufferData(0, 1));
    EXPECT_EQ(control.GetImageAddress(0), control.m_pFrameBuffer->GetBufferData(0, 0));
    // The host's image cannot take 9 channels either.
    ExpectCurrentReadersFail(control, dir, false);
    ExpectSlotReadersFail(control, 0, dir, false);
}

// Holds a controller's m_csImage on a thread of its own until released.
class CSectionHolder {
public:
    explicit CSectionHolder(CRITICAL_SECTION* section)
    {
        std::future<void> isHeld = m_Held.get_future();
        std::future<void> release = m_Release.get_future();
        m_Thread = std::thread([this, section, release = std::move(release)] {
            EnterCriticalSection(section);
            m_Held.set_value();
            release.wait();
            LeaveCriticalSection(section);
        });
        isHeld.wait();
    }
    ~CSectionHolder()
    {
        Release();
        m_Thread.join();
    }
    void Release()
    {
        if (!m_bReleased) {
            m_bReleased = true;
            m_Release.set_value();
        }
    }

private:
    std::promise<void> m_Held;
    std::promise<void> m_Release;
    bool m_bReleased = false;
    std::thread m_Thread;
};

// Runs calls on another thread while the holder keeps the section: true when they all finished
// within the deadline, that is, none of them waited for the section.
bool FinishesWhileHeld(CSectionHolder& holder, const std::function<void()>& calls)
{
    std::future<void> done = std::async(std::launch::async, calls);
    const bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    holder.Release();  // lets a blocked call finish, so the test can end
    done.wait();
    return finished;
}

TEST_F(FrameAccessFixture, SlotReadersAndEarlyFailuresTakeNoLock)
{
    CSectionHolder holder(&m_Control.m_csImage);
    const bool finished = FinishesWhileHeld(holder, [this] {
        CZeqImageData host;
        unsigned char destination[kFrameBytes];
        EXPECT_EQ(m_Control.GetImageAddress(3), Slot(3));
        EXPECT_NE(m_Control.GetImagePtr(3), nullptr);
        EXPECT_EQ(m_Control.GetImageData(3, &host), 1);
        EXPECT_EQ(m_Control.GetImage(3, 0, 0, 1, 1, destination), 1);
        EXPECT_EQ(m_Control.SaveImage(3, PathString(m_Folder.Path("slot3.ppm"))), 1);
        EXPECT_EQ(m_Control.ClearSharedMemory(0), 1);
        EXPECT_EQ(m_Control.GetImageData(nullptr), 0);
        EXPECT_EQ(m_Control.GetImageData(3, nullptr), 0);
    });
    EXPECT_TRUE(finished) << "a reader waited for the critical section";
}

TEST(FrameAccessTest, CurrentFormsWithoutFrameBufferTakeNoLock)
{
    CScratchFolder dir;
    CTestCameraControl control(0);
    control.m_nFrameIndex = 0;
    CSectionHolder holder(&control.m_csImage);
    const bool finished = FinishesWhileHeld(holder, [&] { ExpectCurrentReadersFail(control, dir); });
    EXPECT_TRUE(finished) << "a reader waited for the critical section";
}

TEST_F(FrameAccessFixture, ConcurrentReadersOfTheNewestFrameGetWholeSlots)
{
    // Host threads read the newest frame while the ring index moves on, as during an acquisition
    // (the slots themselves stay as they are, so every copy must be one whole slot).
    std::atomic<bool> stop{false};
    std::thread ring([this, &stop] {
        for (int n = 0; !stop.load(std::memory_order_acquire); ++n) {
            m_Control.m_nFrameIndex.store(n % kFrames, std::memory_order_release);
        }
    });
    auto reader = [this] {
        CZeqImageData image;
        for (int i = 0; i < 2000; ++i) {
            ASSERT_EQ(m_Control.GetImageData(&image), 1);
            const Bytes copy = PixelsOf(image);
            const int frame = (copy[0] + 255) * 29 % 256;  // 29 undoes the 53 of Pattern modulo 256
            ASSERT_LT(frame, kFrames);
            ASSERT_EQ(copy, Pattern(frame));
            const auto* address = static_cast<const unsigned char*>(m_Control.GetImageAddress());
            ASSERT_NE(address, nullptr);
            ASSERT_EQ((address - Slot(0)) % kFrameBytes, 0);
        }
    };
    std::thread first(reader);
    std::thread second(reader);
    first.join();
    second.join();
    stop.store(true, std::memory_order_release);
    ring.join();
}

}  // namespace
