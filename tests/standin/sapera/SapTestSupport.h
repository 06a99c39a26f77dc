// Helpers of the frame grabber's tests: the three objects on a camera file with a callback that
// records every frame.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SapClassBasic.h"
#include "TestSupport.h"

namespace sap_test {

// One frame as the callback saw it.
struct Frame {
    bool trash = false;
    int index = -1;                    // the buffer filled, as GetIndex reports it
    bool address = false;              // whether GetAddress gave the frame
    std::uint32_t number = 0;          // the count in the frame's first four bytes (the simulated camera's
                                       // frame number); 0 without an address
    SapFrameInfo info{};               // as GetFrameInfo reports it; zero where it reports nothing
    std::vector<unsigned char> bytes;  // the buffer's pitch x height bytes; none without an address
};

// An acquisition, a buffer object and a transfer on a camera file, whose callback records every
// frame. Tests wait on the number of frames with a deadline. OnFrame, set before a start, runs on
// the callback thread after each frame has been recorded. Threads: the test's thread builds,
// drives and reads it; the transfer's callback thread records.
class CRecordingCamera {
public:
    CRecordingCamera() = default;
    CRecordingCamera(const CRecordingCamera&) = delete;
    CRecordingCamera& operator=(const CRecordingCamera&) = delete;

    // Builds and creates the three objects; false (the reason in the last error) if one is refused.
    bool Open(const std::string& path, int buffers = 3, SapLocation location = SapLocation(0, 0))
    {
        acq = std::make_unique<SapAcquisition>(location, path.c_str());
        buf = std::make_unique<SapBuffer>(buffers, acq.get());
        xfer = std::make_unique<SapAcqToBuf>(acq.get(), buf.get(), &CRecordingCamera::Callback, this);
        return acq->Create() && buf->Create() && xfer->Create();
    }

    // True once count frames are in; false when timeoutMs pass first.
    bool WaitForFrames(std::size_t count, int timeoutMs = camctl_test::kDeadlineMs)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_Frames.size() >= count; });
    }
    std::vector<Frame> Frames() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Frames;
    }
    std::size_t FrameCount() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Frames.size();
    }
    std::vector<std::uint32_t> Numbers() const
    {
        std::vector<std::uint32_t> out;
        for (const Frame& frame : Frames()) {
            out.push_back(frame.number);
        }
        return out;
    }
    std::vector<int> Indices() const
    {
        std::vector<int> out;
        for (const Frame& frame : Frames()) {
            out.push_back(frame.index);
        }
        return out;
    }
    void ClearFrames()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Frames.clear();
    }
    // The bytes of one packed frame of the buffers' geometry.
    std::size_t FrameBytes() const
    {
        return static_cast<std::size_t>(buf->GetWidth()) * buf->GetHeight() * buf->GetBytesPerPixel();
    }
    // Stops the running transfer with Freeze, waiting for its end, or with Abort, and expects
    // each call to succeed and the transfer to have stopped.
    void ExpectStop(bool freeze)
    {
        if (freeze) {
            EXPECT_TRUE(xfer->Freeze());
            EXPECT_TRUE(xfer->Wait(camctl_test::kDeadlineMs));
        } else {
            EXPECT_TRUE(xfer->Abort());
        }
        EXPECT_FALSE(xfer->IsGrabbing());
    }
    // The value of acquisition parameter id; a failure of the test where it cannot be read.
    std::int32_t Parameter(int id) const
    {
        std::int32_t value = -12345;
        EXPECT_TRUE(acq->GetParameter(id, &value)) << SapSimulator::GetLastError();
        return value;
    }

    std::function<void(const Frame&)> OnFrame;

    // Declared in this order so that the transfer goes first, then the buffer, then the camera.
    std::unique_ptr<SapAcquisition> acq;
    std::unique_ptr<SapBuffer> buf;
    std::unique_ptr<SapAcqToBuf> xfer;

private:
    static void Callback(SapXferCallbackInfo* info)
    {
        static_cast<CRecordingCamera*>(info->GetContext())->Record(info->IsTrash() != FALSE);
    }

    void Record(bool trash)
    {
        Frame frame;
        frame.trash = trash;
        frame.index = buf->GetIndex();
        if (!buf->GetFrameInfo(&frame.info)) {
            frame.info = SapFrameInfo{};
        }
        void* address = nullptr;
        frame.address = buf->GetAddress(&address) != FALSE;
        if (frame.address) {
            const auto* bytes = static_cast<const unsigned char*>(address);
            frame.bytes.assign(bytes, bytes + static_cast<std::size_t>(buf->GetPitch()) * buf->GetHeight());
            for (std::size_t i = 0; i < 4 && i < frame.bytes.size(); ++i) {
                frame.number |= static_cast<std::uint32_t>(frame.bytes[i]) << (8 * i);
            }
            buf->ReleaseAddress(address);
        }
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Frames.push_back(frame);
        }
        m_Changed.notify_all();
        if (OnFrame) {
            OnFrame(frame);
        }
    }

    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<Frame> m_Frames;
};

}  // namespace sap_test
