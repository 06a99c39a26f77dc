// Helpers of camctlsrc's tests: GStreamer set up once per program, pipelines from text with
// deadlines, buffers collected where they pass a pad, and the test writer of frame blocks.
#pragma once

#include <gst/gst.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace gst_test {

class CFrameCollector;

// A pipeline made from a description as gst-launch-1.0 takes it, with the collectors of buffers
// at its pads; the destructor releases held collectors, sets the pipeline to NULL (no streaming
// thread is left in a probe then), removes the collectors and lets go of the pipeline. The
// warnings its elements post are kept as they are posted, whoever reads the bus. One thread at a
// time (the warnings are recorded from any).
class CPipeline {
public:
    CPipeline() = default;
    ~CPipeline();
    CPipeline(const CPipeline&) = delete;
    CPipeline& operator=(const CPipeline&) = delete;

    // False with the parser's message in GetError().
    bool Launch(const std::string& description);
    // Sets the state; false when the change fails (the reason is then on the bus, in WaitFor).
    bool SetState(GstState state);
    // Waits for a message of one of the types: its type, or GST_MESSAGE_UNKNOWN when timeoutMs
    // pass first. An error's text and details go into text.
    GstMessageType WaitFor(int types, int timeoutMs, std::string* text = nullptr);
    // The pipeline's running time now; GST_CLOCK_TIME_NONE before it has a clock.
    GstClockTime RunningTime() const;
    // Every warning posted so far: "element: message | details".
    std::vector<std::string> Warnings() const;
    // A collector of the buffers that pass the pad of the element of that name; null when
    // there is no such pad. The pipeline owns it.
    CFrameCollector* Collect(const char* element, const char* pad);
    GstElement* Get() const { return m_pPipeline; }
    const std::string& GetError() const { return m_strError; }

private:
    static GstBusSyncReply OnMessage(GstBus* bus, GstMessage* message, gpointer self);

    GstElement* m_pPipeline = nullptr;
    std::vector<std::unique_ptr<CFrameCollector>> m_Collectors;
    std::string m_strError;
    mutable std::mutex m_WarningsMutex;
    std::vector<std::string> m_Warnings;
};

// A buffer as it passed the pad, copied out on the streaming thread.
struct CFrame {
    std::uint64_t m_nOffset = 0;
    std::uint64_t m_nOffsetEnd = 0;
    GstClockTime m_nPts = GST_CLOCK_TIME_NONE;
    GstClockTime m_nDts = GST_CLOCK_TIME_NONE;
    GstClockTime m_nDuration = GST_CLOCK_TIME_NONE;
    bool m_bDiscont = false;
    std::string m_strCaps;  // the pad's caps then
    std::vector<unsigned char> m_Bytes;
};

// The buffers and the end of stream that pass one pad of a pipeline's element, recorded by a
// pad probe on the streaming thread and handed to the test's thread under a mutex. Hold makes
// the streaming thread stop in the probe after the next buffer until Release (or a deadline),
// as a downstream element that does not take buffers would.
class CFrameCollector {
public:
    explicit CFrameCollector(GstPad* pad);  // takes the reference
    ~CFrameCollector();
    CFrameCollector(const CFrameCollector&) = delete;
    CFrameCollector& operator=(const CFrameCollector&) = delete;

    // True once at least count buffers have passed (or, for WaitForEos, the end of stream), false
    // when timeoutMs pass first.
    bool WaitForFrames(std::size_t count, int timeoutMs);
    bool WaitForEos(int timeoutMs);
    // True once the buffers so far satisfy done, false when timeoutMs pass first.
    bool WaitUntil(const std::function<bool(const std::vector<CFrame>&)>& done, int timeoutMs);
    std::vector<CFrame> Frames() const;
    std::size_t Count() const;
    bool SawEos() const;
    void Hold();
    void Release();

private:
    static GstPadProbeReturn OnProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    void Record(GstPad* pad, GstBuffer* buffer);

    GstPad* m_pPad = nullptr;
    gulong m_nProbe = 0;
    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<CFrame> m_Frames;
    bool m_bEos = false;
    bool m_bHold = false;
    bool m_bHeld = false;  // the streaming thread waits in the probe
};

// Where each row of a buffer with these caps lies, as GStreamer lays the format out.
struct CRowLayout {
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nBytesPerPixel = 0;
    int m_nStride = 0;
    std::string m_strFormat;
};
bool RowLayoutOfCaps(const std::string& caps, CRowLayout& layout);
// The packed frame (rows of width x bytes per pixel) of a buffer with that layout.
std::vector<unsigned char> PackedRows(const CFrame& frame, const CRowLayout& layout);

// The test writer program (camctlsrc_writer), line by line. The destructor ends its input, so
// that it lets go of its block as a writer does, and kills it only when it does not exit. One
// thread at a time.
class CBlockWriter {
public:
    CBlockWriter() = default;
    ~CBlockWriter();
    CBlockWriter(const CBlockWriter&) = delete;
    CBlockWriter& operator=(const CBlockWriter&) = delete;

    // Starts it on a block of a name unique to this run; false when it does not answer "ready".
    bool Start(int width, int height, int bytesPerPixel, int slots, const std::string& format);
    // Starts it on the block of base name base (scan 0).
    bool StartOn(const std::string& base, int width, int height, int bytesPerPixel, int slots,
                 const std::string& format);
    const std::string& Block() const { return m_strBlock; }
    // Publishes count frames received age ns ago: the last one's sequence number and receive
    // time; false when the writer does not answer.
    bool Publish(int count, std::uint64_t age = 0, std::uint64_t* sequence = nullptr,
                 std::uint64_t* received = nullptr);
    bool NewAcquisition();
    // Lets go of the block and exits: its exit code (-1: no exit in time).
    int Quit();
    // Ends it at once (SIGKILL): a writer that dies without letting go. Its block and companion
    // stay in the system until RemoveLeftovers.
    void Kill() { m_Child.Kill(); }
    // Removes the names a killed writer left (once no reader holds them any more).
    void RemoveLeftovers() const;

private:
    camctl_test::ChildProcess m_Child;
    std::string m_strBlock;
};

using camctl_test::kDeadlineMs;

}  // namespace gst_test
