// CCamCtlSource: the work of camctlsrc between a shared frame block and the element's source
// pad: the block opened by name, its caps, the wait for the next whole frame and the buffer that
// carries it, with its timestamp, offsets and flags.
#pragma once

#include <gst/base/gstbasesrc.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "CamCtlClockMap.h"
#include "CamCtlFormat.h"
#include "CameraBlock.h"

// What the element's properties say; taken at every start.
struct CCamCtlSettings {
    std::string m_strBlockName;  // the block to read
    int m_nCamera = -1;          // the camera whose controller's block is m_strBlockName; -1: named directly
    bool m_bWaitForWriter = false;
    int m_nWidth = 0;  // for a block without a companion: its geometry and format
    int m_nHeight = 0;
    std::string m_strFormat;  // with a companion: empty (its format), or one of the same bytes per pixel
    int m_nSlots = 10;
    int m_nRateNumerator = 0;  // the camera's nominal frame rate, for the caps; 0/1: not known
    int m_nRateDenominator = 1;
};

// Frames: the element delivers every frame stored after its start, in order, while the ring
// still holds the next one; once the writer has overwritten it, it goes on with the newest (the
// frames between are a gap). A new acquisition (or a new writer) starts with its first frame
// while the ring holds it. A buffer's offset is the frame's sequence number in its acquisition
// (offset end: + 1), and a gap, a new acquisition and the first buffer are marked DISCONT. Its
// PTS is the frame's receive time on the pipeline's running time (CCamCtlClockMap), without DTS;
// its duration is the period of the frame rate the framerate property gives (the block does not
// know its camera's), none without one. A block without a companion has neither sequence
// numbers nor receive times: offsets count the slots the frame number moved on, and the PTS is
// the running time when the frame was read.
//
// Latency: the element is live. With a frame rate (the framerate property) it answers one frame
// period as its least latency and the ring's slots of periods as its most (a frame is read
// before the writer comes round to its slot again); before there is a block, no most. Without a
// frame rate it cannot tell how long a slot lasts: no least (each frame is pushed as soon as it
// is stored) and no most. A new writer's ring of other slots posts a latency message.
//
// The end: when the companion names no running writer, the element ends the stream (EOS) after
// the frames it still holds; with wait-for-writer it lets go of the block instead and waits for
// a writer to claim one of that name (a missing block at the start, too).
//
// Threads: UpdateSettings and GetSettings from any thread. Start and Stop on the thread that
// changes the element's state, Create on the streaming thread, SetCaps and DecideAllocation on
// the thread that negotiates; GStreamer never runs Start, Stop and Create at once, and a mutex of
// our own orders them as well (ThreadSanitizer cannot see GStreamer's locks). GetCaps,
// GetLatency, Unlock and UnlockStop from any thread at any time.
class CCamCtlSource {
public:
    explicit CCamCtlSource(GstBaseSrc* element);
    ~CCamCtlSource();
    CCamCtlSource(const CCamCtlSource&) = delete;
    CCamCtlSource& operator=(const CCamCtlSource&) = delete;

    CCamCtlSettings GetSettings() const;
    void UpdateSettings(const std::function<void(CCamCtlSettings&)>& change);

    // Opens the block and works out its caps: true; false with an element error posted. With
    // wait-for-writer a block that does not exist yet is no error: the caps come with it.
    bool Start();
    void Stop();

    // The caps of the open block (a reference the caller owns), null before there is one.
    GstCaps* GetCaps() const;
    // The caps negotiated downstream; false for caps that are not the block's.
    bool SetCaps(GstCaps* caps);
    // A buffer pool for buffers of the negotiated caps, as the allocation query proposes.
    bool DecideAllocation(GstQuery* query);
    // The least and most latency, as above (GST_CLOCK_TIME_NONE: no most).
    void GetLatency(GstClockTime& min, GstClockTime& max) const;

    // The next frame: GST_FLOW_OK with *buffer, GST_FLOW_EOS when the writer has gone,
    // GST_FLOW_FLUSHING after Unlock, an error (posted) otherwise.
    GstFlowReturn Create(GstBuffer** buffer);
    // Makes a waiting Create return (within one wait, 100 ms) and keeps it from waiting again
    // until UnlockStop.
    void Unlock();
    void UnlockStop();

private:
    // kChanged: a writer of another geometry took the block; the caps follow it.
    enum class ERead { kDelivered, kNothing, kWriterGone, kFlushing, kFailed, kChanged };

    bool Configure();
    void Baseline(bool deliverNewest);
    int Reopen();
    ERead ReadNext(bool lookAtCompanion, GstBuffer** buffer);
    ERead ReadWithoutCompanion(GstBuffer** buffer);
    int ReadSlot(int slot, GstBuffer* buffer, CCameraFrameRecord& record);
    int ReadNewest(GstBuffer* buffer, CCameraFrameRecord& record);
    ERead AcquireBuffer(GstBuffer** buffer);
    std::uint64_t RunningTime(const CCameraFrameRecord* record);
    void Deliver(GstBuffer* buffer, std::uint64_t offset, std::uint64_t pts);
    bool Flushing() const { return m_bFlushing.load(std::memory_order_acquire); }
    void SleepUnlessFlushing(unsigned int ms);

    GstBaseSrc* m_pElement;  // not owned: the element owns this object

    mutable std::mutex m_SettingsMutex;
    CCamCtlSettings m_Settings;

    mutable std::mutex m_CapsMutex;
    GstCaps* m_pCaps;      // the block's, owned; null while there is no block
    int m_nSlots;          // for the latency: the block's slots, 0 while there is no block,
    int m_nRateNumerator;  // and the frame rate of this start, 0/1 while stopped or not known
    int m_nRateDenominator;
    CCamCtlLayout m_Layout;  // of the negotiated caps
    bool m_bNegotiated;

    std::mutex m_FlushMutex;
    std::condition_variable m_FlushChanged;
    std::atomic<bool> m_bFlushing;

    // The streaming state, under m_StreamMutex.
    std::mutex m_StreamMutex;
    CCamCtlSettings m_Active;    // the settings of this start
    std::string m_strShownName;  // its block name as messages show it (CamCtlPrintable)
    CCameraBlockReader m_Reader;
    bool m_bNeedNegotiation;
    int m_nLastSlot;                // the slot of the frame delivered last; -1: none
    std::uint32_t m_nAcquisition;   // the acquisition of that frame
    std::uint64_t m_nLastSequence;  // its sequence number; 0: none
    std::uint64_t m_nOffset;        // without a companion: the offset of the frame delivered last
    bool m_bDiscont;                // the next buffer starts after a gap
    CCamCtlClockMap m_ClockMap;
};
