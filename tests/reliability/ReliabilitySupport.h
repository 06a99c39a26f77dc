// Helpers of the reliability tests and their helper programs: fixture cameras, the frame mark a
// black test camera leaves in its frames, and a fair gate that keeps readers off the ring's writes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#include "TestSupport.h"

namespace reliability_test {

using camctl_test::Fixture;
using camctl_test::kDeadlineMs;
using camctl_test::Watermark;

// What a frame of the black camera (4 bytes per pixel, every byte zero but the frame number the
// simulator writes into the first pixel) shows after any flip: the frame number sits in one
// corner, row 0 or row height - 1, pixel 0 or pixel width - 1, and every other byte is zero.
struct FrameMark {
    long long number = -1;  // the frame number, -1 when the frame is not a clean black frame
    int corner = -1;        // 0 top left (no flip), 1 bottom left (rows), 2 top right (mirror),
                            // 3 bottom right (both)
};

inline FrameMark ReadMark(const unsigned char* frame, int width, int height)
{
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    const std::size_t bytes = row * static_cast<std::size_t>(height);
    const std::size_t corners[4] = {0, row * static_cast<std::size_t>(height - 1), row - 4, bytes - 4};
    FrameMark mark;
    for (int corner = 0; corner < 4; ++corner) {
        const long long value = Watermark(frame + corners[corner]);
        if (value == 0) {
            continue;
        }
        if (mark.corner >= 0 && corners[corner] != corners[mark.corner]) {
            return FrameMark();  // two frame numbers: parts of two frames
        }
        mark.number = value;
        mark.corner = corner;
    }
    if (mark.corner < 0) {
        return FrameMark();
    }
    for (std::size_t i = 0; i < bytes; ++i) {
        if (frame[i] != 0 && (i < corners[mark.corner] || i >= corners[mark.corner] + 4)) {
            return FrameMark();
        }
    }
    return mark;
}

// Keeps readers of frame slots and the writer of the ring apart without stopping either for
// long: readers Enter and Leave around each read, the writer Fence()s every so many frames and
// waits there until every read that had begun is over. Readers that come while the writer waits
// let it go first, so that a stream of readers cannot starve it. Any thread.
class ReadFence {
public:
    void Enter()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Changed.wait(lock, [&] { return !m_bWriterWaiting; });
        ++m_nReaders;
    }
    void Leave()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (--m_nReaders == 0) {
            m_Changed.notify_all();
        }
    }
    void Fence()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_bWriterWaiting = true;
        m_Changed.wait(lock, [&] { return m_nReaders == 0; });
        m_bWriterWaiting = false;
        m_Changed.notify_all();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    int m_nReaders = 0;
    bool m_bWriterWaiting = false;
};

// Enter and Leave of a ReadFence for the life of a scope.
class FencedRead {
public:
    explicit FencedRead(ReadFence& fence) : m_Fence(fence) { m_Fence.Enter(); }
    ~FencedRead() { m_Fence.Leave(); }
    FencedRead(const FencedRead&) = delete;
    FencedRead& operator=(const FencedRead&) = delete;

private:
    ReadFence& m_Fence;
};

}  // namespace reliability_test
