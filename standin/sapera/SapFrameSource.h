// SapFrameSource: the camera behind an acquisition object, as the buffer and transfer objects use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "SapClassBasic.h"

// A frame source is the camera an acquisition object opens: the simulated camera of the
// configuration file (the default), or a real one (a GenICam camera, a GStreamer pipeline) where
// the build has it. The acquisition, buffer and transfer objects hold the class library's
// contract (created flags, round-robin buffers, one callback per frame on the transfer's thread,
// Freeze, Abort, Wait); a source only opens the camera, reports its geometry, takes parameters,
// and hands frames over one at a time.
//
// The life of a source: Open (at SapAcquisition::Create) ... AttachBuffers (SapBuffer::Create)
// ... PrepareTransfer (SapTransfer::Create) ... then any number of transfers, each Start, then
// Deliver until the transfer is satisfied, stopped or the camera ends it, then Stop (Abort for
// an aborted transfer) ... DetachBuffers (SapBuffer::Destroy or the buffer object's destruction)
// ... destruction (SapAcquisition::Destroy).
//
// A source hands its frames over in one of two ways. Most are pulled: Deliver's own loop takes
// one frame after another with NextFrame on the transfer's thread, hands each to the receiver
// and then Releases it. A source whose camera makes its frames on a thread of its own (a
// GStreamer pipeline's streaming thread) may instead override Deliver and hand every frame to
// the receiver on that thread, so that the frame is copied where it was made.
//
// Threads: Open, the parameters, AttachBuffers, DetachBuffers, PrepareTransfer and destruction
// on host threads, never during a transfer (parameters excepted; destruction also inside the
// receiver's callback, when the host disconnects from there). Start, Deliver, NextFrame,
// Release, Stop and Abort on the transfer's thread (Start also on the host thread that starts
// the transfer, and inside the receiver, for a transfer started from its callback). Interrupt
// and FireSoftwareTrigger from any thread at any time; GetParameter and SetParameter may run
// while a transfer runs.
class SapFrameSource {
public:
    // The acquisition parameters, by slot; ParameterSlot maps the library's identifiers.
    enum Parameter { kTriggerMethod, kTriggerEnable, kTriggerSource, kExposureTime, kParameterCount };
    static int ParameterSlot(int parameterId);  // -1 for an unknown identifier

    struct Geometry {
        int m_nWidth = 0;
        int m_nHeight = 0;
        int m_nBytesPerPixel = 0;
        int m_nPixelDepth = 0;
        const char* m_pszFormat = "unknown";  // a pixel-format name, see SapBuffer::GetFormatName
    };

    // One frame handed over by Next.
    struct Frame {
        int m_nBuffer = -1;                // the attached buffer that holds it, or -1 with m_pData set
        unsigned char* m_pData = nullptr;  // where it is when m_nBuffer is -1: the source's memory until Release
        bool m_bTrash = false;             // delivered flagged as trash (incomplete, failed)
        bool m_bAddress = true;            // false: GetAddress refuses this frame
        std::uint64_t m_nTimestamp = 0;    // the camera's own timestamp, 0 when it gives none
        std::uint64_t m_nFrameId = 0;      // the camera's own frame id, 0 when it gives none
        std::uint64_t m_nTrigger = 0;      // the software trigger (FireSoftwareTrigger, counted from 1
                                           // since Open) that made it; 0 when it was not one of those
    };

    enum class Next {
        kFrame,        // frame is filled in (Deliver: the receiver wanted no further frame)
        kInterrupted,  // Interrupt was called (since Start)
        kEnded,        // the camera will deliver no more (gone, end of stream, an error): reason says why
    };

    // What a receiver did with a frame.
    enum class Taken {
        kRefused,  // not taken (the transfer is stopping): the source may keep it for the next one
        kMore,     // taken, and further frames are wanted
        kEnough,   // taken, and no further frame is wanted
        kGone,     // taken, and the transfer and perhaps the source itself are gone: touch nothing more
    };

    // The transfer, as Deliver hands it frames. Threads: any one thread at a time (the source
    // serialises its calls).
    class Receiver {
    public:
        // The grabber buffer the transfer suggests for the next frame.
        virtual int NextBuffer() = 0;
        // Makes frame the current one and runs the host's callback on the calling thread; the
        // frame's memory must stay valid until it returns.
        virtual Taken Receive(const Frame& frame) = 0;

    protected:
        ~Receiver() = default;
    };

    virtual ~SapFrameSource() = default;
    SapFrameSource(const SapFrameSource&) = delete;
    SapFrameSource& operator=(const SapFrameSource&) = delete;

    // Opens the camera that the configuration file at path describes, at location: the source, or
    // null with the reason in error (an empty error: memory ran out).
    static std::unique_ptr<SapFrameSource> Open(const char* path, const SapLocation& location, std::string& error);

    virtual Geometry GetGeometry() const = 0;

    // The acquisition parameters. False with the reason when the camera refuses the value or has
    // no such setting.
    virtual bool SetParameter(Parameter parameter, std::int32_t value, std::string& error) = 0;
    virtual bool GetParameter(Parameter parameter, std::int32_t& value, std::string& error) = 0;

    // The grabber buffers of the buffer object: count buffers of the geometry's frame bytes each,
    // which stay valid until DetachBuffers. False with the reason when the source cannot use them.
    virtual bool AttachBuffers(unsigned char* const* buffers, int count, std::string& error) = 0;
    virtual void DetachBuffers() = 0;
    // Whether a transfer may be made on this source: false with the reason otherwise.
    virtual bool PrepareTransfer(std::string& error) = 0;

    // Starts the camera's acquisition for a new transfer of count frames (-1 without limit; the
    // transfer counts the frames, a camera may ignore the count): true, or false with the reason.
    // Clears an earlier Interrupt.
    virtual bool Start(std::int64_t count, std::string& error) = 0;
    // Hands frames to receiver until it wants no further frame (kFrame), Interrupt is called
    // (kInterrupted) or the camera ends (kEnded with the reason). Once it has returned the source
    // starts no further Receive; one already started may still be running on the camera's
    // thread, and the transfer waits for its end itself. The default pulls: NextFrame, Receive
    // and Release, one frame after another on the calling thread.
    virtual Next Deliver(Receiver& receiver, std::string& reason)
    {
        for (;;) {
            Frame frame;
            frame.m_nBuffer = receiver.NextBuffer();
            const Next next = NextFrame(frame, reason);
            if (next != Next::kFrame) {
                return next;
            }
            const Taken taken = receiver.Receive(frame);
            if (taken == Taken::kGone) {
                return Next::kFrame;  // the camera may be gone with the transfer
            }
            Release(frame);
            if (taken != Taken::kMore) {
                return Next::kFrame;
            }
        }
    }
    // Waits for the next frame, see Next: for Deliver's default only.
    virtual Next NextFrame(Frame&, std::string& reason)
    {
        reason = "the camera hands its frames over in Deliver";
        return Next::kEnded;
    }
    // The frame's buffer may be filled again (after NextFrame's frame has been received).
    virtual void Release(const Frame&) {}
    // Ends the camera's acquisition; frames that arrive later are discarded.
    virtual void Stop() = 0;
    // The same for a transfer that was aborted: at once, where the camera can stop sooner than
    // after the frame in progress.
    virtual void Abort() { Stop(); }
    // Makes a Deliver (or NextFrame) in progress, and every later one until the next Start, return
    // kInterrupted.
    virtual void Interrupt() = 0;
    // Frames the source lost since Start before they could be handed over (no buffer free, a
    // queue that overflowed); 0 for a source that loses none.
    virtual std::uint64_t GetDropped() const { return 0; }
    // Whether a Freeze request reports failure (the simulated camera's fail = freeze).
    virtual bool RefusesFreeze() const { return false; }
    // Fires the camera's software trigger, the process's trigger number trigger (1, 2, ...; every
    // camera of the process gets the same number for the same firing): true, or false with the
    // reason (a camera without one). The frame that the trigger makes carries the number (Frame's
    // m_nTrigger). Any thread, at any time after Open.
    virtual bool FireSoftwareTrigger(std::uint64_t, std::string& error)
    {
        error = "the camera has no software trigger";
        return false;
    }

    // The camera's own features by name (GenICam cameras, see SapGenICamFeatures.h): described
    // (those whose names contain pattern), read, and saved as a camera file that restores the
    // camera's current state. False with the reason, e.g. for a camera without them. Host
    // threads, at any time after Open.
    virtual bool DescribeFeatures(const std::string&, std::string&, std::string& error) { return NoFeatures(error); }
    virtual bool ReadFeature(const std::string&, std::string&, std::string& error) { return NoFeatures(error); }
    virtual bool SaveFeatures(std::string&, std::string& error) { return NoFeatures(error); }

protected:
    SapFrameSource() = default;

private:
    static bool NoFeatures(std::string& error)
    {
        error = "the camera has no features by name (GenICam cameras have: source = genicam)";
        return false;
    }
};
