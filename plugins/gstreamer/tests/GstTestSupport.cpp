// Helpers of camctlsrc's tests: pipelines, collected buffers, row layouts and the test writer.
#include "GstTestSupport.h"

#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <sstream>

#ifndef CAMCTL_GST_WRITER
// Runs pipelines and a writer process for the tests, with deadlines on the waits for them. A
// pipeline is launched from text first, collectors are then attached to its pads, and its state is
// raised last, so that no early buffer is missed. Streaming threads copy buffers into the
// collectors and post warnings to the bus handler; the test's thread reads both under mutexes. The
// caps text stored with a frame gives the row layout by which its padding is stripped. The block
// writer stands apart and answers each command line with one line.
#define CAMCTL_GST_WRITER "camctlsrc_writer"
#endif

namespace gst_test {

namespace {

// GStreamer for the whole test program: initialised before the first test, let go after the
// last (its caches, for the leak checker).
class CGstEnvironment : public ::testing::Environment {
public:
    void SetUp() override { gst_init(nullptr, nullptr); }
    // GStreamer cannot be used again after this call, so no pipeline may outlive the last test.
    void TearDown() override { gst_deinit(); }
};

// Registered during static initialisation, before the tests run; googletest owns and deletes the
// object.
[[maybe_unused]] ::testing::Environment* const g_Environment = ::testing::AddGlobalTestEnvironment(new CGstEnvironment);

// The text of an error or warning message: "element: message | details".
std::string MessageText(GstMessage* message)
{
    GError* error = nullptr;
    gchar* debug = nullptr;
    // Each parse function takes its own message type only, so callers pass nothing but errors and
    // warnings. Both hand over an error and a debug string to be freed here.
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        gst_message_parse_error(message, &error, &debug);
    } else {
        gst_message_parse_warning(message, &error, &debug);
    }
    // An element "src" with the error "failed" and no debug string gives "src: failed | ".
    std::string text = std::string(GST_MESSAGE_SRC_NAME(message) != nullptr ? GST_MESSAGE_SRC_NAME(message) : "?") +
                       ": " + (error != nullptr ? error->message : "") + " | " + (debug != nullptr ? debug : "");
    g_clear_error(&error);
    g_free(debug);
    return text;
}

}  // namespace

CPipeline::~CPipeline()
{
    // A streaming thread held in Record would block the change to NULL until its deadline passed,
    // so the holds end first.
    for (const auto& collector : m_Collectors) {
        collector->Release();
    }
    if (m_pPipeline != nullptr) {
        gst_element_set_state(m_pPipeline, GST_STATE_NULL);
    }
    // Probes carry a raw pointer to their collector; they go only now that no streaming thread can
    // be inside one.
    m_Collectors.clear();
    if (m_pPipeline != nullptr) {
        GstBus* bus = gst_element_get_bus(m_pPipeline);
        // The handler holds a raw pointer to this object, and the bus may outlive it if someone
        // else has a reference.
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
        gst_object_unref(m_pPipeline);
    }
}

// Runs on whichever thread posts the message, hence the mutex. GST_BUS_PASS leaves the message in
// the queue, where WaitFor can still pop it.
GstBusSyncReply CPipeline::OnMessage(GstBus*, GstMessage* message, gpointer self)
{
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
        auto* pipeline = static_cast<CPipeline*>(self);
        const std::string text = MessageText(message);
        std::lock_guard<std::mutex> lock(pipeline->m_WarningsMutex);
        pipeline->m_Warnings.push_back(text);
    }
    return GST_BUS_PASS;
}

std::vector<std::string> CPipeline::Warnings() const
{
    std::lock_guard<std::mutex> lock(m_WarningsMutex);
    return m_Warnings;
}

// Needs a successful Launch. The returned pointer stays valid when more collectors are added,
// since the vector moves only the owning pointers.
CFrameCollector* CPipeline::Collect(const char* element, const char* pad)
{
    GstElement* found = m_pPipeline != nullptr ? gst_bin_get_by_name(GST_BIN(m_pPipeline), element) : nullptr;
    if (found == nullptr) {
        return nullptr;
    }
    GstPad* where = gst_element_get_static_pad(found, pad);
    gst_object_unref(found);
    if (where == nullptr) {
        return nullptr;
    }
    // The collector takes over the pad reference and drops it in its destructor.
    m_Collectors.push_back(std::make_unique<CFrameCollector>(where));
    return m_Collectors.back().get();
}

bool CPipeline::Launch(const std::string& description)
{
    GError* error = nullptr;
    m_pPipeline = gst_parse_launch(description.c_str(), &error);
    // The parser can return a partly built pipeline together with an error, so the error decides
    // and the partial result is dropped.
    if (error != nullptr) {
        m_strError = error->message;
        g_error_free(error);
        if (m_pPipeline != nullptr) {
            gst_object_unref(m_pPipeline);
            m_pPipeline = nullptr;
        }
        return false;
    }
    if (m_pPipeline == nullptr) {
        return false;
    }
    GstBus* bus = gst_element_get_bus(m_pPipeline);
    // Installed before SetState can start anything, so warnings posted while starting are kept
    // too.
    gst_bus_set_sync_handler(bus, OnMessage, this, nullptr);
    gst_object_unref(bus);
    return true;
}

// True also covers a change that is still going on asynchronously; it does not mean the state has
// been reached.
bool CPipeline::SetState(GstState state)
{
    return m_pPipeline != nullptr && gst_element_set_state(m_pPipeline, state) != GST_STATE_CHANGE_FAILURE;
}

// The types are a bit mask, and a timeout of 0 only polls. Messages of other types met on the way
// are discarded: waiting for EOS alone would throw away an error, so ask for both.
GstMessageType CPipeline::WaitFor(int types, int timeoutMs, std::string* text)
{
    GstBus* bus = gst_element_get_bus(m_pPipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(timeoutMs) * GST_MSECOND,
                                                     static_cast<GstMessageType>(types));
    gst_object_unref(bus);
    if (message == nullptr) {
        return GST_MESSAGE_UNKNOWN;
    }
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    // For other types, and on a timeout, text keeps its old value.
    if (text != nullptr && (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_WARNING)) {
        *text = MessageText(message);
    }
    gst_message_unref(message);
    return type;
}

GstClockTime CPipeline::RunningTime() const
{
    GstClock* clock = gst_element_get_clock(m_pPipeline);
    if (clock == nullptr) {
        return GST_CLOCK_TIME_NONE;
    }
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    // With the clock at 7 s and a base time of 5 s, the running time is 2 s.
    return now - gst_element_get_base_time(m_pPipeline);
}

CFrameCollector::CFrameCollector(GstPad* pad) : m_pPad(pad)
{
    m_nProbe = gst_pad_add_probe(
        m_pPad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM), OnProbe,
        this, nullptr);
}

CFrameCollector::~CFrameCollector()
{
    // Removal does not wait for a callback in progress, so the stream must have stopped before a
    // collector is destroyed.
    gst_pad_remove_probe(m_pPad, m_nProbe);
    gst_object_unref(m_pPad);
}

GstPadProbeReturn CFrameCollector::OnProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self)
{
    auto* collector = static_cast<CFrameCollector*>(self);
    // The type also carries bits for how the data moves, so the buffer bit is tested by itself. By
    // the probe's mask, anything else here is an event.
    if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
        collector->Record(pad, GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
        std::lock_guard<std::mutex> lock(collector->m_Mutex);
        collector->m_bEos = true;
        collector->m_Changed.notify_all();
    }
    return GST_PAD_PROBE_OK;
}

// Copies everything before taking the mutex, so waiting threads are not held up and no reference
// to the buffer is kept.
void CFrameCollector::Record(GstPad* pad, GstBuffer* buffer)
{
    CFrame frame;
    frame.m_nOffset = GST_BUFFER_OFFSET(buffer);
    frame.m_nOffsetEnd = GST_BUFFER_OFFSET_END(buffer);
    frame.m_nPts = GST_BUFFER_PTS(buffer);
    frame.m_nDts = GST_BUFFER_DTS(buffer);
    frame.m_nDuration = GST_BUFFER_DURATION(buffer);
    frame.m_bDiscont = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    // Without caps on the pad yet, m_strCaps stays empty.
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        gchar* text = gst_caps_to_string(caps);
        frame.m_strCaps = text;
        g_free(text);
        gst_caps_unref(caps);
    }
    frame.m_Bytes.resize(gst_buffer_get_size(buffer));
    gst_buffer_extract(buffer, 0, frame.m_Bytes.data(), frame.m_Bytes.size());
    std::unique_lock<std::mutex> lock(m_Mutex);
    // Stored before any hold, so a held buffer already counts in WaitForFrames.
    m_Frames.push_back(std::move(frame));
    m_Changed.notify_all();
    if (m_bHold) {
        m_bHeld = true;
        // Waiting gives up the mutex, so Frames, Count and Release work meanwhile. If the deadline
        // ends the wait, m_bHold stays set and the next buffer is held again.
        m_Changed.wait_for(lock, std::chrono::milliseconds(kDeadlineMs), [this] { return !m_bHold; });
        m_bHeld = false;
    }
}

// Counts from the collector's creation, not from this call: after 3 frames, waiting for 3 returns
// at once.
bool CFrameCollector::WaitForFrames(std::size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_Frames.size() >= count; });
}

// The predicate runs with m_Mutex held, so it must not call this collector's methods; it gets the
// frames as its argument.
bool CFrameCollector::WaitUntil(const std::function<bool(const std::vector<CFrame>&)>& done, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done(m_Frames); });
}

bool CFrameCollector::WaitForEos(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_bEos; });
}

// Copies the bytes of every frame; Count is enough where only the number matters.
std::vector<CFrame> CFrameCollector::Frames() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Frames;
}

std::size_t CFrameCollector::Count() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Frames.size();
}

bool CFrameCollector::SawEos() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_bEos;
}

void CFrameCollector::Hold()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bHold = true;
}

void CFrameCollector::Release()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bHold = false;
    m_Changed.notify_all();
}

// Reads the first structure of the caps only. On false, layout may already be partly overwritten.
bool RowLayoutOfCaps(const std::string& text, CRowLayout& layout)
{
    GstCaps* caps = gst_caps_from_string(text.c_str());
    if (caps == nullptr) {
        return false;
    }
    bool ok = false;
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    const char* format = gst_structure_get_string(structure, "format");
    // The string belongs to the caps, so it is copied before they are released.
    layout.m_strFormat = format != nullptr ? format : "";
    if (gst_structure_has_name(structure, "video/x-bayer")) {
        // Bayer rows are as wide as the frame, padded to 4 bytes (bayer2rgb, v4l2src)
        ok = gst_structure_get_int(structure, "width", &layout.m_nWidth) &&
             gst_structure_get_int(structure, "height", &layout.m_nHeight);
        layout.m_nBytesPerPixel = 1;
        // A width of 161 gives a stride of 164; 160 stays 160.
        layout.m_nStride = GST_ROUND_UP_4(layout.m_nWidth);
    } else {
        GstVideoInfo info;
        if (gst_video_info_from_caps(&info, caps)) {  // of several planes: the first
            layout.m_nWidth = GST_VIDEO_INFO_WIDTH(&info);
            layout.m_nHeight = GST_VIDEO_INFO_HEIGHT(&info);
            layout.m_nBytesPerPixel = GST_VIDEO_INFO_COMP_PSTRIDE(&info, 0);
            layout.m_nStride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
            ok = true;
        }
    }
    gst_caps_unref(caps);
    return ok;
}

std::vector<unsigned char> PackedRows(const CFrame& frame, const CRowLayout& layout)
{
    const std::size_t row = static_cast<std::size_t>(layout.m_nWidth) * layout.m_nBytesPerPixel;
    std::vector<unsigned char> packed;
    // The last row may lack its padding. For 161 x 120 at one byte per pixel and stride 164, 119 *
    // 164 + 161 = 19677 bytes suffice, and 19320 are returned. A shorter buffer gives an empty
    // result.
    if (layout.m_nHeight < 1 ||
        frame.m_Bytes.size() < static_cast<std::size_t>(layout.m_nHeight - 1) * layout.m_nStride + row) {
        return packed;
    }
    packed.reserve(row * layout.m_nHeight);
    for (int y = 0; y < layout.m_nHeight; ++y) {
        const auto* start = frame.m_Bytes.data() + static_cast<std::size_t>(y) * layout.m_nStride;
        packed.insert(packed.end(), start, start + row);
    }
    return packed;
}

CBlockWriter::~CBlockWriter()
{
    if (m_Child.Running()) {
        m_Child.CloseInput();
        if (m_Child.Wait(kDeadlineMs) < 0) {
            m_Child.Kill();
        }
    }
}

// Works on the name the writer reported, so it needs a successful start. Results are ignored: a
// name already gone is no error.
void CBlockWriter::RemoveLeftovers() const
{
    ::shm_unlink(("/" + m_strBlock).c_str());
    ::shm_unlink(("/" + m_strBlock + ".info").c_str());
}

bool CBlockWriter::Start(int width, int height, int bytesPerPixel, int slots, const std::string& format)
{
    return StartOn(camctl_test::UniqueName("gst"), width, height, bytesPerPixel, slots, format);
}

bool CBlockWriter::StartOn(const std::string& base, int width, int height, int bytesPerPixel, int slots,
                           const std::string& format)
{
    if (!m_Child.Start(CAMCTL_GST_WRITER, {base, std::to_string(width), std::to_string(height),
                                           std::to_string(bytesPerPixel), std::to_string(slots), format})) {
        return false;
    }
    std::string line;
    // Searching backwards from position 0 makes this a plain prefix test.
    if (!m_Child.ReadLine(line, kDeadlineMs) || line.rfind("ready ", 0) != 0) {
        return false;
    }
    // Skips the 6 characters of "ready "; the writer's own name for the block is kept, not the
    // base passed in.
    m_strBlock = line.substr(6);
    return true;
}

bool CBlockWriter::Publish(int count, std::uint64_t age, std::uint64_t* sequence, std::uint64_t* received)
{
    std::string line;
    if (!m_Child.WriteLine("publish " + std::to_string(count) + " " + std::to_string(age)) ||
        !m_Child.ReadLine(line, kDeadlineMs)) {
        return false;
    }
    std::istringstream words(line);
    std::string word;
    std::uint64_t last = 0;
    std::uint64_t time = 0;
    // "published 12 5000" gives sequence 12 and receive time 5000. On any other answer the outputs
    // stay untouched.
    if (!(words >> word >> last >> time) || word != "published") {
        return false;
    }
    if (sequence != nullptr) {
        *sequence = last;
    }
    if (received != nullptr) {
        *received = time;
    }
    return true;
}

bool CBlockWriter::NewAcquisition()
{
    std::string line;
    // The answer is read even though it carries no data; left unread, it would be taken for the
    // next command's.
    return m_Child.WriteLine("start") && m_Child.ReadLine(line, kDeadlineMs) && line == "started";
}

int CBlockWriter::Quit()
{
    // The result is not checked, as the exit code from Wait decides.
    m_Child.WriteLine("quit");
    return m_Child.Wait(kDeadlineMs);
}

}  // namespace gst_test
