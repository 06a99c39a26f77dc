// SapGStreamerSource: a GStreamer pipeline as a camera, a frame source fed by an appsink of its own.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SapConfigFile.h"
#include "SapFrameSource.h"

// The camera of a configuration file with source = gstreamer: any GStreamer 1.x pipeline that
// makes video (a webcam, a network camera, a video file, a test source). Its keys:
//   pipeline = a gst-launch-1.0 description without a sink (required), e.g.
//              "v4l2src device=/dev/video0", "filesrc location=clip.mkv ! decodebin",
//              "rtspsrc location=rtsp://192.168.1.20/stream ! decodebin", "videotestsrc pattern=ball".
//              It is one line, and since '#' starts a comment in a camera file it cannot hold a '#'.
//   format = GRAY8 (the default) | GRAY16_LE | BGR | BGRx: the pixel format of the frames, 1, 2, 3
//              or 4 bytes per pixel (SapBuffer::GetFormatName: mono8, mono16, bgr8, bgra8).
//   width, height = 1-65535: the frame size; without them the pipeline's own.
//   frame_rate = frames per second (0.001 to 1000000): the rate; without it the pipeline's own.
//   sync = true (the default) | false: whether frames are handed over at the pace of the pipeline's
//              clock (a video file plays at its own speed) or as fast as the pipeline makes them.
//   max_buffers = 1-1000 (default 4): the frames that may wait for the transfer (see below).
//   open_timeout = seconds (0.001 to 3600, default 10): how long the acquisition's Create waits for
//              the pipeline to give its first frame (or, for a file, to preroll).
// The stand-in appends "! videoconvert ! videoscale [! videorate] ! capsfilter ! appsink" to the
// description: the converters pass frames through untouched where the pipeline already gives
// the format and size asked for, and videorate is added only when frame_rate is given. The
// pipeline must be the only camera: server 0, resource 0.
//
// Open (the acquisition's Create) builds the pipeline and waits, at most open_timeout, until the
// format is negotiated: a pipeline that does not parse, a missing element or device, caps that
// cannot be negotiated, or a pipeline that ends before its first frame make it fail with
// GStreamer's own message. The geometry is then fixed: the caps filter is narrowed to the
// negotiated format and size, so that a stream that changes size later is scaled to it.
//
// Live pipelines (a camera, a network stream: the pipeline cannot preroll, NO_PREROLL) are
// played until their first frame at Open to learn the geometry. Each Start builds the pipeline
// anew (stopped in READY: a device is open, its exposure can be set) and sets it PLAYING; Stop
// sets it READY. A camera that stops so: the next transfer begins with fresh frames, not with
// what the device kept meanwhile, a source with a frame count makes them again, and pads that
// elements make at run time (decodebin's, rtspsrc's) are linked again, which a pipeline played
// a second time would not do. The appsink drops the oldest frame when max_buffers wait
// (drop = true); such frames are counted (GetDropped). Other pipelines (a file, a test source)
// preroll at Open and rest in PAUSED: Start sets PLAYING and Stop PAUSED, so that a file goes on
// where the last transfer stopped, and the appsink holds the stream back instead of dropping
// (drop = false: nothing is lost, and at most max_buffers frames wait). Four frames by default:
// they absorb a slow callback or a scheduling hiccup of the host while keeping a live view within
// a few frame periods of the camera.
//
// The end of the stream (a file that ends) and an error of the pipeline end the transfer
// (Next::kEnded, with "end of stream" or GStreamer's message): frames that reached the appsink
// before are handed over first (after an error at most max_buffers of them). The next Start then
// plays the stream again from its beginning: the pipeline is built anew and prerolled as at Open
// (a file starts over, a test source with num-buffers gives them again), and the start is refused
// with the reason when that fails or the frames have changed format or size.
//
// Frames: a frame's id counts the frames that reached the appsink since Start, from 1 (a gap
// shows frames dropped before it), and its timestamp is the buffer's presentation timestamp in
// nanoseconds (0 when it has none). GetDropped counts the frames dropped since Start so far, so
// the count published with a frame (SapBuffer::GetFrameInfo) may include frames dropped while it
// was handed over. A frame whose rows are packed as the grabber buffers are (stride = width x
// bytes per pixel: GRAY8 and GRAY16_LE of widths that keep rows at a multiple of 4 bytes, BGR of
// widths that are multiples of 4, BGRx always) is handed over in GStreamer's own memory, mapped
// while the transfer's callback runs; other frames have their rows repacked without padding into
// the grabber buffer the transfer suggests.
//
// Delivery: frames are handed to the transfer (Deliver) on the pipeline's streaming thread, in
// the appsink's new-sample callback, so that the controller copies each frame on the core that
// has just made it and no thread is woken per frame. The appsink keeps its queue for the times
// no transfer takes frames (between transfers, while a transfer is stopping): what waits there
// when a transfer begins, and a frame the transfer refused because it was stopping, are handed
// over first, on the transfer's thread, until the streaming thread has a frame of its own and
// takes the delivery over. The transfer's thread otherwise sleeps in Deliver until the transfer
// is stopped or the stream ends. The pipeline's state is never changed on the
// streaming thread (GStreamer would deadlock): a transfer stopped from inside its callback is
// only marked so, its Deliver returns, and the transfer's thread stops the pipeline once the
// callback has returned; a transfer started again from inside its callback goes on with the
// pipeline as it plays. The transfer's Destroy is refused inside the callback, as for every
// camera; a transfer deleted there takes no further frame, and its thread ends without touching
// the camera. A source destroyed from inside the callback (a host that disconnects there) takes
// its callbacks off the pipeline at once and leaves the pipeline's teardown to one of
// GStreamer's own threads.
//
// Parameters: the trigger method takes only 1 and the trigger enable 0 or 1 (free-running:
// stored, as the controller's Connect writes them), the trigger source only 0; triggered mode
// (method 8) and anything else is refused, since a pipeline has no trigger. The exposure time
// (microseconds) is supported for a pipeline with a v4l2src: it sets the device's
// exposure_auto to manual and exposure_time_absolute (in 100 us) on the device v4l2src has open,
// and reads it back from there; it is refused with the reason for every other pipeline and for
// a device without that control.
//
// Threads: as SapFrameSource. The appsink's callbacks, the pad probe and the bus handler run on
// GStreamer's streaming threads and on any thread that changes the pipeline's state; what they
// share with the transfer is guarded by m_Mutex. The pipeline is replaced (Start) and used by the
// exposure calls under m_ControlMutex; the sample caps belong to the thread that holds the
// delivery (m_bDelivering); the trigger parameters are atomic.
class SapGStreamerSource final : public SapFrameSource {
public:
    // The keys of the camera file, read.
    struct Settings {
        std::string m_strPipeline;
        int m_nPipelineLine = 0;  // the line of the pipeline key, for messages
        GstVideoFormat m_eFormat = GST_VIDEO_FORMAT_GRAY8;
        int m_nWidth = 0;  // 0: the pipeline's own
        int m_nHeight = 0;
        double m_dFrameRate = 0.0;  // 0: the pipeline's own
        bool m_bSync = true;
        int m_nMaxBuffers = 4;
        double m_dOpenTimeout = 10.0;
    };

    // Reads the keys of a camera file with source = gstreamer: true, or false with the reason.
    static bool Parse(const std::vector<SapConfigEntry>& entries, Settings& settings, std::string& error);

    explicit SapGStreamerSource(Settings settings);
    ~SapGStreamerSource() override;

    // Builds the pipeline and learns its geometry, as described above: false with the reason.
    bool Open(const SapLocation& location, std::string& error);

    Geometry GetGeometry() const override;
    bool SetParameter(Parameter parameter, std::int32_t value, std::string& error) override;
    bool GetParameter(Parameter parameter, std::int32_t& value, std::string& error) override;
    bool AttachBuffers(unsigned char* const* buffers, int count, std::string& error) override;
    void DetachBuffers() override;
    bool PrepareTransfer(std::string& error) override;
    bool Start(std::int64_t count, std::string& error) override;
    Next Deliver(Receiver& receiver, std::string& reason) override;
    void Stop() override;
    void Interrupt() override;
    std::uint64_t GetDropped() const override;

    // Whether the pipeline is live (see above); fixed at Open.
    bool IsLive() const { return m_bLive; }

private:
    using Clock = std::chrono::steady_clock;

    struct ObjectUnref {
        void operator()(void* object) const noexcept;
    };
    struct CapsUnref {
        void operator()(GstCaps* caps) const noexcept;
    };
    template <typename T>
    using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
    using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

    // A buffer that passed the appsink's pad, not yet pulled: the frame it will be and the
    // buffer's identity (see OnBuffer).
    struct Arrival {
        const GstBuffer* m_pBuffer = nullptr;
        std::uint64_t m_nNumber = 0;
    };

    // The bus handler's way to the source: cut (null) when the source is destroyed on a streaming
    // thread and the pipeline outlives it for a while. Threads: any, under m_Mutex.
    struct BusLink {
        std::mutex m_Mutex;
        SapGStreamerSource* m_pSource = nullptr;
    };

    // Builds the pipeline of the description, in NULL: false with GStreamer's reason.
    bool Build(std::string& error);
    // Sets the pipeline to NULL and lets it go.
    void Teardown();
    // Prerolls the pipeline (a live one: plays it until its first frame), the negotiated caps
    // into caps: false with the reason.
    bool Preroll(CapsPtr& caps, std::string& error);
    // Waits with m_Mutex held until the preroll is over (for a live pipeline: a frame is in) or
    // an error came: false when the deadline passed first.
    bool WaitUntil(Clock::time_point deadline, std::unique_lock<std::mutex>& lock, bool live);
    // Builds the pipeline anew and stops it, ready to play from the stream's beginning (with
    // m_ControlMutex held): false with the reason.
    bool Renew(std::string& error);
    // Forgets what the bus and the appsink told of the last stream (with m_Mutex held).
    void ForgetStream();
    // Sets the pipeline's state: GStreamer's result; SetState: false with GStreamer's reason.
    GstStateChangeReturn ChangeState(GstState state);
    bool SetState(GstState state, std::string& error);
    // The reason of a failed step: GStreamer's error when one came, else what.
    std::string FailureReason(const std::string& what);
    // Hands what waits to the receiver on this thread, with m_Mutex held through lock (released
    // while the receiver runs) and the delivery free; with yield, gives the delivery up once the
    // streaming thread asks for it. True when the source was destroyed inside the receiver (lock
    // is then let go, and nothing of the source may be touched).
    bool DeliverWaiting(std::unique_lock<std::mutex>& lock, bool yield);
    // Whether a frame may be handed over now (with m_Mutex held).
    bool MayDeliver() const;
    // Renumbers what waits for a new transfer, from 1 (with m_Mutex held).
    void RenumberWaiting();
    // Destruction inside the receiver's callback, on the delivering thread (see above).
    void DetachFromStreamingThread();
    // Accounts a pulled buffer against the arrivals (with m_Mutex held): its frame number, 0 when
    // it is not among them.
    std::uint64_t TakeArrival(const GstBuffer* buffer);
    void PushArrival(const GstBuffer* buffer);
    void DropOldestArrival();
    // Fills frame from sample, mapped into video (mapped says so) until the receiver is done:
    // false (the frame is trash) when the sample does not have the geometry.
    bool HandOver(GstSample* sample, Frame& frame, GstVideoFrame& video, bool& mapped);
    bool SetExposure(std::int32_t microseconds, std::string& error);
    bool GetExposure(std::int32_t& microseconds, std::string& error);

    static GstBusSyncReply OnBusMessage(GstBus* bus, GstMessage* message, gpointer self);
    static GstFlowReturn OnNewSample(GstAppSink* sink, gpointer self);
    static void OnEos(GstAppSink* sink, gpointer self);
    static GstPadProbeReturn OnBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer self);

    const Settings m_Settings;
    ObjectPtr<GstElement> m_pPipeline;
    ObjectPtr<GstElement> m_pSink;        // the appsink
    ObjectPtr<GstElement> m_pCapsFilter;  // before it
    ObjectPtr<GstElement> m_pV4l2;        // the pipeline's v4l2src, when it has one
    CapsPtr m_pFilterCaps;                // the caps filter's: as asked, once negotiated as got
    // Held while the pipeline is replaced and by the exposure calls, which use its v4l2src.
    std::mutex m_ControlMutex;
    bool m_bUsed = false;                       // a live pipeline has played since it was built
    std::atomic<std::int64_t> m_nExposure{-1};  // the exposure last set, -1 for none
    GstVideoInfo m_Info{};                      // the negotiated frames
    Geometry m_Geometry;
    std::size_t m_nRowBytes = 0;
    bool m_bLive = false;

    std::atomic<std::int32_t> m_nTriggerMethod{1};
    std::atomic<std::int32_t> m_nTriggerEnable{0};
    std::atomic<std::int32_t> m_nTriggerSource{0};

    unsigned char* const* m_ppBuffers = nullptr;
    int m_nBufferCount = 0;

    // The delivering thread's.
    CapsPtr m_pSampleCaps;            // the caps of the last frame
    bool m_bSampleCapsMatch = false;  // whether they give the geometry
    gulong m_nProbe = 0;              // the appsink pad's probe (OnBuffer)
    BusLink* m_pBusLink = nullptr;    // the bus handler's, owned by the bus

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    // Guarded by m_Mutex.
    bool m_bInterrupted = false;
    bool m_bAsyncDone = false;  // the pipeline prerolled
    bool m_bEos = false;        // the appsink reached the end of the stream
    bool m_bFailed = false;     // the bus told of an error, m_strError says which
    bool m_bEnded = false;      // a transfer ended on the end of the stream or an error
    std::string m_strError;
    std::uint64_t m_nSamples = 0;     // samples the appsink announced, for the waits
    std::uint64_t m_nAfterError = 0;  // frames handed over since the error
    std::vector<Arrival> m_Arrivals;  // a ring, room for max_buffers and a buffer list
    std::size_t m_nArrivalHead = 0;
    std::size_t m_nArrivalCount = 0;
    std::uint64_t m_nArrived = 0;              // buffers that reached the appsink since Start
    std::atomic<std::uint64_t> m_nDropped{0};  // of them, lost since Start (written with m_Mutex held)
    // The delivery.
    Receiver* m_pReceiver = nullptr;  // the transfer's, while its Deliver runs
    bool m_bInDeliver = false;        // a Deliver runs, on m_DeliverId
    std::thread::id m_DeliverId;
    bool m_bEnough = false;      // the receiver wants no further frame
    bool m_bDelivering = false;  // a thread (m_DeliveringId) hands frames over: only one at a time
    std::thread::id m_DeliveringId;
    bool m_bWantToken = false;        // the streaming thread waits for the delivery
    int m_nTokenWaiters = 0;          // threads that wait for it
    bool m_bClosing = false;          // the source is being destroyed
    bool* m_pGone = nullptr;          // the delivering thread's, set when the source is destroyed inside it
    GstSample* m_pPending = nullptr;  // a frame the transfer refused, handed over first next time
    std::uint64_t m_nPendingNumber = 0;
};
