// The back end under load: the simulated camera at full speed for a few seconds while host
// threads read the newest frame in every form, two threads wait on the block's semaphore, the flip
// mode and the notification interface change all the time, and two other processes read the
// block by its name. Afterwards every notification has come in ring order without a gap, every
// frame read was a whole frame that could be the newest, and the block holds the last frame.
//
// CAMCTL_STRESS_SECONDS sets the seconds of load (3 by default); the soak run (soak-run.sh) sets
// CAMCTL_SOAK_SECONDS of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CameraBlock.h"
#include "GrabberTestSupport.h"
#include "PosixObjectSupport.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"

#ifndef CAMCTL_BLOCK_READER
#error "CAMCTL_BLOCK_READER must name the reader program"
#endif

namespace {

using camctl_test::Ask;
using camctl_test::ChildProcess;
using camctl_test::ObjectSize;
using grabber_test::ProbeSapera;
using reliability_test::FencedRead;
using reliability_test::FrameMark;
using reliability_test::kDeadlineMs;
using reliability_test::ReadFence;
using reliability_test::ReadMark;

constexpr int kIndex = 7;
constexpr int kWidth = 16;  // the stress camera
constexpr int kHeight = 8;
constexpr int kFrameBytes = kWidth * kHeight * 4;
constexpr int kFrames = 64;
// The callback thread waits for the readers' reads every kFenceEvery frames, so that a read that
// began at frame p is over before frame p + kFenceEvery + 1 is stored: the slots of the frames
// p - kFrames + kFenceEvery + 1 to p cannot be overwritten while it lasts. The explicit readers
// stay within the newest kSafeDepth frames.
constexpr int kFenceEvery = 16;
constexpr int kSafeDepth = kFrames / 2;
static_assert(kSafeDepth < kFrames - kFenceEvery, "the explicit readers must stay clear of the writer");

double LoadSeconds()
{
    const char* text = std::getenv("CAMCTL_STRESS_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 0.0;
    return seconds > 0.0 ? seconds : 3.0;
}

// Frames notified so far, announced to the threads that wait for the next one.
class FrameCount {
public:
    void Publish(long long frames)
    {
        m_nFrames.store(frames, std::memory_order_release);
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
        }
        m_Changed.notify_all();
    }
    long long Get() const { return m_nFrames.load(std::memory_order_acquire); }
    // Waits until more than frames are in; false when the deadline passes first.
    bool WaitPast(long long frames)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::milliseconds(kDeadlineMs), [&] { return Get() > frames; });
    }

private:
    std::atomic<long long> m_nFrames{0};
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
};

// Faults seen by any thread: counted, the first one described.
class Faults {
public:
    void Add(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_nCount++ == 0) {
            m_strFirst = what;
        }
    }
    long long Count() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_nCount;
    }
    std::string First() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_strFirst;
    }

private:
    mutable std::mutex m_Mutex;
    long long m_nCount = 0;
    std::string m_strFirst;
};

// What the callback thread checks for every frame. The callback thread is the block's only
// writer, so the slot it names is stable while it runs.
class FrameChecker {
public:
    FrameChecker(ProbeSapera& controller, FrameCount& count, ReadFence& fence, Faults& faults)
        : m_Controller(controller), m_Count(count), m_Fence(fence), m_Faults(faults)
    {
    }

    void OnFrame(int controller, int slot, int frameCount)
    {
        const long long frame = ++m_nFrames;
        const unsigned char* bytes = m_Controller.Slot(slot);
        const FrameMark mark = bytes != nullptr ? ReadMark(bytes, kWidth, kHeight) : FrameMark();
        if (controller != kIndex || frameCount != kFrames || slot != (frame - 1) % kFrames || mark.number != frame) {
            std::ostringstream what;
            what << "notification " << frame << ": controller " << controller << ", slot " << slot << " of "
                 << frameCount << ", holding frame " << mark.number;
            m_Faults.Add(what.str());
        }
        m_Count.Publish(frame);
        if (frame % kFenceEvery == 0) {
            m_Fence.Fence();
        }
    }

    void OnCompleted(int controller, int requested)
    {
        ++m_nCompletions;
        if (controller != kIndex || requested != kFrames || m_nFrames % kFrames != 0) {
            m_Faults.Add("completion after frame " + std::to_string(m_nFrames) + " for " + std::to_string(requested));
        }
    }

    long long Frames() const { return m_nFrames; }
    long long Completions() const { return m_nCompletions; }

private:
    ProbeSapera& m_Controller;
    FrameCount& m_Count;
    ReadFence& m_Fence;
    Faults& m_Faults;
    long long m_nFrames = 0;  // callback thread only, read after the transfer has stopped
    long long m_nCompletions = 0;
};

// One of the two notification interfaces that the host swaps while frames arrive; both hand on
// to the same checker, so that together they must see every frame.
class Parent : public ICameraControl2Parent {
public:
    explicit Parent(FrameChecker& checker) : m_Checker(checker) {}
    virtual ~Parent() = default;
    void OnFrameGrabbed(int controller, int slot, int frameCount) override
    {
        m_Checker.OnFrame(controller, slot, frameCount);
    }
    void OnGrabCompleted(int controller, int requested) override { m_Checker.OnCompleted(controller, requested); }

private:
    FrameChecker& m_Checker;
};

// Everything the host threads share.
struct Load {
    ProbeSapera& controller;
    FrameCount& count;
    ReadFence& fence;
    Faults& faults;
    std::atomic<bool> stop{false};
    std::atomic<long long> reads{0};
    std::atomic<long long> waits{0};  // returns of the waiting reads

    // The slot of a frame within the newest kSafeDepth, and that frame; false before any frame.
    bool PickRecent(unsigned seed, int& slot, long long& frame) const
    {
        const long long newest = count.Get();
        if (newest < 1) {
            return false;
        }
        frame = newest - static_cast<long long>(seed % kSafeDepth);
        if (frame < 1) {
            frame = newest;
        }
        slot = static_cast<int>((frame - 1) % kFrames);
        return true;
    }

    // A frame read as the newest must be whole and no older than the newest notified before the
    // read began; a frame read from a slot must be the frame stored there.
    void CheckNewest(const char* form, const unsigned char* bytes, long long newestBefore)
    {
        const FrameMark mark = bytes != nullptr ? ReadMark(bytes, kWidth, kHeight) : FrameMark();
        if (mark.number < newestBefore || mark.number > newestBefore + kFenceEvery + 1) {
            faults.Add(std::string(form) + " gave frame " + std::to_string(mark.number) + " when frame " +
                       std::to_string(newestBefore) + " was the newest");
        }
        reads.fetch_add(1, std::memory_order_relaxed);
    }
    void CheckSlot(const char* form, const unsigned char* bytes, long long frame)
    {
        const FrameMark mark = bytes != nullptr ? ReadMark(bytes, kWidth, kHeight) : FrameMark();
        if (mark.number != frame) {
            faults.Add(std::string(form) + " gave frame " + std::to_string(mark.number) + " for frame " +
                       std::to_string(frame));
        }
        reads.fetch_add(1, std::memory_order_relaxed);
    }
};

const unsigned char* Pixels(CZeqImageData* image)
{
    return image != nullptr && image->GetImageSize() == kFrameBytes
               ? reinterpret_cast<const unsigned char*>(image->GetImageBuffer())
               : nullptr;
}

// The forms that copy into the work image, from one thread (the host never runs two of them at
// once): GetImagePtr, GetImage and SaveImage, current and explicit.
void WorkImageReader(Load& load, const std::filesystem::path& folder)
{
    std::vector<unsigned char> region(kFrameBytes);
    const CString savedNewest((folder / "newest.bmp").string().c_str());
    const CString savedSlot((folder / "slot.png").string().c_str());
    for (unsigned i = 0; !load.stop.load(std::memory_order_relaxed); ++i) {
        FencedRead read(load.fence);
        const long long newest = load.count.Get();
        int slot = 0;
        long long frame = 0;
        load.PickRecent(i * 7919u, slot, frame);
        switch (i % 6) {
            case 0:
                load.CheckNewest("GetImagePtr()", Pixels(load.controller.GetImagePtr()), newest);
                break;
            case 1:
                load.CheckSlot("GetImagePtr(frame)", Pixels(load.controller.GetImagePtr(slot)), frame);
                break;
            case 2: {
                const int result = load.controller.GetImage(0, 0, kWidth, kHeight, region.data());
                load.CheckNewest("GetImage()", result == 1 ? region.data() : nullptr, newest);
                break;
            }
            case 3: {
                const int result = load.controller.GetImage(slot, 0, 0, kWidth, kHeight, region.data());
                load.CheckSlot("GetImage(frame)", result == 1 ? region.data() : nullptr, frame);
                break;
            }
            case 4:
                if (i % 48 == 4 && load.controller.SaveImage(savedNewest) != 1) {
                    load.faults.Add("SaveImage() failed");
                }
                break;
            case 5:
                if (i % 48 == 5 && load.controller.SaveImage(slot, savedSlot) != 1) {
                    load.faults.Add("SaveImage(frame) failed");
                }
                break;
        }
    }
}

// GetImageData into host images: the current and the explicit form, now and then with an image
// of another geometry, which the controller re-creates.
void HostImageReader(Load& load)
{
    CZeqImageData image;
    for (unsigned i = 0; !load.stop.load(std::memory_order_relaxed); ++i) {
        if (i % 10 == 0) {
            image.CreateImage(3, 2, 8, 1);
        }
        FencedRead read(load.fence);
        const long long newest = load.count.Get();
        if (i % 2 == 0) {
            const int result = load.controller.GetImageData(&image);
            load.CheckNewest("GetImageData()", result == 1 ? Pixels(&image) : nullptr, newest);
        } else {
            int slot = 0;
            long long frame = 0;
            load.PickRecent(i * 104729u, slot, frame);
            const int result = load.controller.GetImageData(slot, &image);
            load.CheckSlot("GetImageData(frame)", result == 1 ? Pixels(&image) : nullptr, frame);
        }
    }
}

// The address forms: the slot itself, read in place.
void AddressReader(Load& load)
{
    const auto* slot0 = static_cast<const unsigned char*>(load.controller.GetImageAddress(0));
    for (unsigned i = 0; !load.stop.load(std::memory_order_relaxed); ++i) {
        FencedRead read(load.fence);
        const long long newest = load.count.Get();
        if (i % 2 == 0) {
            const auto* bytes = static_cast<const unsigned char*>(load.controller.GetImageAddress());
            load.CheckNewest("GetImageAddress()", bytes, newest);
        } else {
            int slot = 0;
            long long frame = 0;
            load.PickRecent(i * 1299709u, slot, frame);
            const auto* bytes = static_cast<const unsigned char*>(load.controller.GetImageAddress(slot));
            if (bytes != slot0 + static_cast<std::ptrdiff_t>(slot) * kFrameBytes) {
                load.faults.Add("GetImageAddress(" + std::to_string(slot) + ") is not that slot");
            }
            load.CheckSlot("GetImageAddress(frame)", bytes, frame);
        }
    }
}

// The waiting read of the frame buffer: each return but the first needs a frame stored since the
// read before took the semaphore, so all the readers together return at most once per frame
// (and once more for the free semaphore they start with), and each sees no older frame than the
// time before. The wait itself lies outside the fence: the callback thread must be free to store
// the frame that ends it.
void WaitingReader(Load& load)
{
    CCameraBuffer& buffer = *load.controller.m_pFrameBuffer;
    long long last = 0;
    while (!load.stop.load(std::memory_order_relaxed)) {
        unsigned char* area = nullptr;
        if (buffer.GetBufferData(0, &area) == nullptr || area != buffer.GetBufferData(0)) {
            load.faults.Add("the waiting read failed");
            return;
        }
        load.waits.fetch_add(1, std::memory_order_relaxed);
        if (load.stop.load(std::memory_order_relaxed)) {
            break;
        }
        FencedRead read(load.fence);
        const long long newest = load.count.Get();
        const int number = load.controller.HeaderFrameNumber();
        const FrameMark mark =
            number >= 1 && number <= kFrames
                ? ReadMark(area + static_cast<std::ptrdiff_t>(number - 1) * kFrameBytes, kWidth, kHeight)
                : FrameMark();
        if (mark.number < newest || mark.number < last || (mark.number - 1) % kFrames != number - 1) {
            load.faults.Add("a waiting read found frame number " + std::to_string(number) + " holding frame " +
                            std::to_string(mark.number) + " after frame " + std::to_string(last));
        }
        last = mark.number;
        load.reads.fetch_add(1, std::memory_order_relaxed);
    }
}

// Changes the flip mode every few frames, through modes that flip and modes that do not.
void FlipChanger(Load& load)
{
    const int modes[] = {1, 2, 0, 3, 7, 2, -1, 1, 3};
    long long seen = load.count.Get();
    for (unsigned i = 0; !load.stop.load(std::memory_order_relaxed); ++i) {
        load.controller.SetFlipMode(modes[i % (sizeof modes / sizeof modes[0])]);
        if (!load.count.WaitPast(seen + 12)) {
            load.faults.Add("frames stopped arriving");
            return;
        }
        seen = load.count.Get();
    }
}

TEST(BackEndUnderLoad, EveryFrameArrivesInRingOrderAndEveryReadIsAWholeFrame)
{
    const int cameraNo = camctl_test::UniqueCameraNo();
    const std::string blockName = CameraControllerBlockName(cameraNo);
    // The folder the saved frames go to, removed however the test ends.
    const camctl_test::CScratchFolder saved("stress");
    const std::filesystem::path& folder = saved.Dir();

    FrameCount count;
    ReadFence fence;
    Faults faults;
    {
        ProbeSapera controller(kIndex);
        FrameChecker checker(controller, count, fence, faults);
        Parent first(checker);
        Parent second(checker);
        controller.SetCC2P(&first);
        ASSERT_EQ(
            controller.Connect(grabber_test::MakeInfo(reliability_test::Fixture("stress.cfg"), cameraNo, kFrames)), 1);
        ASSERT_EQ(controller.GetChannels(), 4);
        ASSERT_NE(controller.Header(), nullptr);

        ChildProcess readers[2];
        for (ChildProcess& reader : readers) {
            ASSERT_EQ(camctl_test::StartHelper(
                          reader, CAMCTL_BLOCK_READER,
                          {blockName, std::to_string(kWidth), std::to_string(kHeight), std::to_string(kFrames)}),
                      "ready");
            ASSERT_EQ(Ask(reader, "watch"), "watching");
        }

        ASSERT_EQ(controller.Grab(), 1);
        ASSERT_TRUE(count.WaitPast(0)) << "no frame arrived";

        Load load{controller, count, fence, faults};
        std::vector<std::thread> threads;
        threads.emplace_back(WorkImageReader, std::ref(load), folder);
        threads.emplace_back(HostImageReader, std::ref(load));
        threads.emplace_back(AddressReader, std::ref(load));
        threads.emplace_back(WaitingReader, std::ref(load));
        threads.emplace_back(WaitingReader, std::ref(load));
        threads.emplace_back(FlipChanger, std::ref(load));

        // This thread swaps the notification interface every few frames until the time is up.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(LoadSeconds());
        bool useFirst = false;
        while (std::chrono::steady_clock::now() < end && faults.Count() == 0) {
            controller.SetCC2P(useFirst ? &first : &second);
            useFirst = !useFirst;
            if (!count.WaitPast(count.Get() + 6)) {
                faults.Add("frames stopped arriving");
                break;
            }
        }
        // The readers finish while frames still arrive, so that the waiting ones wake.
        load.stop.store(true, std::memory_order_release);
        for (std::thread& thread : threads) {
            thread.join();
        }
        std::string stats[2];
        for (int r = 0; r < 2; ++r) {
            stats[r] = Ask(readers[r], "stop");
        }
        ASSERT_EQ(controller.Abort(), 1);
        EXPECT_EQ(controller.GetGrabbing(), 0);

        EXPECT_EQ(faults.Count(), 0) << "first fault: " << faults.First();
        const long long frames = checker.Frames();
        EXPECT_EQ(frames, count.Get());
        EXPECT_GT(load.reads.load(std::memory_order_acquire), 0);
        EXPECT_GT(load.waits.load(std::memory_order_acquire), 0);
        EXPECT_LE(load.waits.load(std::memory_order_acquire), frames + 1)
            << "waiting reads returned without a new frame";
        EXPECT_EQ(checker.Completions(), frames / kFrames);

        // The block holds the last frame where the header says, the ring index names it, and
        // every form that reads the newest frame gives it now that nothing moves.
        const int lastSlot = static_cast<int>((frames - 1) % kFrames);
        EXPECT_EQ(controller.HeaderFrameNumber(), lastSlot + 1);
        EXPECT_EQ(static_cast<const CCameraControl&>(controller).GetFrameIndex(), lastSlot);
        EXPECT_EQ(ReadMark(controller.Slot(lastSlot), kWidth, kHeight).number, frames);
        load.CheckNewest("GetImageAddress()", static_cast<const unsigned char*>(controller.GetImageAddress()), frames);
        load.CheckNewest("GetImagePtr()", Pixels(controller.GetImagePtr()), frames);
        CZeqImageData image;
        load.CheckNewest("GetImageData()", controller.GetImageData(&image) == 1 ? Pixels(&image) : nullptr, frames);
        std::vector<unsigned char> region(kFrameBytes);
        load.CheckNewest("GetImage()",
                         controller.GetImage(0, 0, kWidth, kHeight, region.data()) == 1 ? region.data() : nullptr,
                         frames);
        EXPECT_EQ(controller.SaveImage(CString((folder / "last.png").string().c_str())), 1);
        EXPECT_EQ(faults.Count(), 0) << "first fault: " << faults.First();

        // The other processes read the block all along and see the same last frame.
        for (int r = 0; r < 2; ++r) {
            std::istringstream words(stats[r]);
            std::string word;
            long long reads = 0, clean = 0, torn = 0, bad = -1, last = 0;
            words >> word >> reads >> word >> clean >> word >> torn >> word >> bad >> word >> last;
            EXPECT_GT(clean, 0) << "reader " << r << ": " << stats[r];
            EXPECT_EQ(bad, 0) << "reader " << r << ": " << stats[r];
            EXPECT_LE(last, frames) << "reader " << r << ": " << stats[r];
            EXPECT_EQ(Ask(readers[r], "read"),
                      "frame " + std::to_string(lastSlot + 1) + " mark " + std::to_string(frames));
            EXPECT_EQ(Ask(readers[r], "quit"), "bye");
            EXPECT_EQ(readers[r].Wait(kDeadlineMs), 0);
        }
        std::cout << "[          ] " << LoadSeconds() << " s of load: " << frames << " frames, "
                  << load.reads.load(std::memory_order_acquire) << " reads in this process; " << stats[0] << "; "
                  << stats[1] << std::endl;
    }
    EXPECT_EQ(ObjectSize(blockName), -1) << "the block was left behind";
}

}  // namespace
