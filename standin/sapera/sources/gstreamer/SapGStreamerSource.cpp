// The GStreamer camera: a pipeline of the camera file's description, ended by an appsink whose
// samples are handed to the transfer on the pipeline's streaming thread.
#include "SapGStreamerSource.h"

#include <linux/videodev2.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "SapSourceFactory.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// ThreadSanitizer sees none of the synchronisation inside GLib and GStreamer, which are not built
// with it: that the callbacks of a streaming thread come after the state change that started the
// thread, and are over when the change that stops it returns. The source states these orderings
// itself, on its own address: released before every state change and at the end of every
// callback, acquired after every state change and at the start of every callback.
void HappensBefore(void* address)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(address);
#else
    (void)address;
#endif
}

void HappensAfter(void* address)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(address);
#else
    (void)address;
#endif
}

// Room in the ring of arrivals beyond max_buffers: for the buffers of a buffer list, which pass
// the appsink's pad together.
constexpr std::size_t kArrivalSlack = 64;

constexpr int kMaxSide = 65535;
constexpr int kMaxBuffers = 1000;
constexpr double kMaxFrameRate = 1000000.0;
constexpr double kMinOpenTimeout = 0.001;
constexpr double kMaxOpenTimeout = 3600.0;

struct FormatInfo {
    const char* m_pszKey;  // as the camera file and GStreamer name it
    GstVideoFormat m_eFormat;
    int m_nBytesPerPixel;
    const char* m_pszName;  // SapBuffer::GetFormatName
};

const FormatInfo kFormats[] = {
    {"GRAY8", GST_VIDEO_FORMAT_GRAY8, 1, "mono8"},
    {"GRAY16_LE", GST_VIDEO_FORMAT_GRAY16_LE, 2, "mono16"},
    {"BGR", GST_VIDEO_FORMAT_BGR, 3, "bgr8"},
    {"BGRx", GST_VIDEO_FORMAT_BGRx, 4, "bgra8"},
};

const FormatInfo* FindFormat(GstVideoFormat format)
{
    for (const FormatInfo& info : kFormats) {
        if (info.m_eFormat == format) {
            return &info;
        }
    }
    return nullptr;
}

// GStreamer is initialised once per process, by the first pipeline; false with the reason when
// it cannot be.
bool InitGStreamer(std::string& error)
{
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        GError* gerror = nullptr;
        if (!gst_init_check(nullptr, nullptr, &gerror)) {
            failure = gerror != nullptr ? gerror->message : "gst_init failed";
            failure = failure.empty() ? std::string("gst_init failed") : failure;
        }
        if (gerror != nullptr) {
            g_error_free(gerror);
        }
    });
    if (!failure.empty()) {
        error = "GStreamer cannot be initialised: " + failure;
        return false;
    }
    return true;
}

// "element: message (the last line of the debug text)" of an error message.
std::string ErrorText(GstMessage* message)
{
    GError* gerror = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &gerror, &debug);
    std::string text = GST_MESSAGE_SRC_NAME(message);
    text += ": ";
    text += gerror != nullptr && gerror->message != nullptr ? gerror->message : "an error without a message";
    if (debug != nullptr) {
        // GStreamer's debug text is "file(line): function (): /path/of/element:\ndetail".
        const char* detail = std::strrchr(debug, '\n');
        if (detail != nullptr && detail[1] != '\0') {
            text += " (";
            text += detail + 1;
            text += ")";
        }
    }
    if (gerror != nullptr) {
        g_error_free(gerror);
    }
    g_free(debug);
    return text;
}

// The first element of the bin, searched recursively, made by the named factory (a reference), or null.
GstElement* FindByFactory(GstBin* bin, const char* factoryName)
{
    GstIterator* iterator = gst_bin_iterate_recurse(bin);
    GValue item{};
    GstElement* found = nullptr;
    for (bool done = false; !done;) {
        switch (gst_iterator_next(iterator, &item)) {
            case GST_ITERATOR_OK: {
                GstElement* element = GST_ELEMENT(g_value_get_object(&item));
                GstElementFactory* factory = gst_element_get_factory(element);
                if (found == nullptr && factory != nullptr &&
                    std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), factoryName) == 0) {
                    found = GST_ELEMENT(gst_object_ref(element));
                }
                g_value_reset(&item);
                break;
            }
            case GST_ITERATOR_RESYNC:
                if (found != nullptr) {
                    gst_object_unref(found);
                    found = nullptr;
                }
                gst_iterator_resync(iterator);
                break;
            default:
                done = true;
                break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(iterator);
    return found;
}

// The exposure control of the device a v4l2src has open: exposure_time_absolute (in 100 us), as
// the kernel's Video4Linux2 interface gives it: query into query, false with the reason when the
// device has none. Any thread; the device serialises the calls.
int V4l2DeviceFd(GstElement* v4l2src)
{
    int fd = -1;
    g_object_get(v4l2src, "device-fd", &fd, nullptr);
    return fd;
}

bool QueryV4l2Exposure(int fd, v4l2_queryctrl& query, std::string& error)
{
    if (fd < 0) {
        error = "v4l2src has no device open";
        return false;
    }
    query = v4l2_queryctrl{};
    query.id = V4L2_CID_EXPOSURE_ABSOLUTE;
    if (ioctl(fd, VIDIOC_QUERYCTRL, &query) != 0 || (query.flags & V4L2_CTRL_FLAG_DISABLED) != 0) {
        error = "the device has no exposure_time_absolute control";
        return false;
    }
    return true;
}

// Sets the exposure time in microseconds: manual exposure, then exposure_time_absolute.
bool SetV4l2Exposure(GstElement* v4l2src, std::int32_t microseconds, std::string& error)
{
    const int fd = V4l2DeviceFd(v4l2src);
    v4l2_queryctrl query;
    if (!QueryV4l2Exposure(fd, query, error)) {
        return false;
    }
    const long long units = std::llround(static_cast<double>(microseconds) / 100.0);
    if (units < query.minimum || units > query.maximum) {
        error = "the exposure time must be " + std::to_string(100LL * query.minimum) + " to " +
                std::to_string(100LL * query.maximum) + " us for this device (exposure_time_absolute " +
                std::to_string(query.minimum) + " to " + std::to_string(query.maximum) + " in 100 us), not " +
                std::to_string(microseconds);
        return false;
    }
    // In automatic mode the absolute time is inactive. A device without the automatic control
    // has manual exposure only.
    v4l2_control mode{};
    mode.id = V4L2_CID_EXPOSURE_AUTO;
    mode.value = V4L2_EXPOSURE_MANUAL;
    if (ioctl(fd, VIDIOC_S_CTRL, &mode) != 0 && errno != EINVAL) {
        error = std::string("the device refused manual exposure (exposure_auto): ") + std::strerror(errno);
        return false;
    }
    v4l2_control control{};
    control.id = V4L2_CID_EXPOSURE_ABSOLUTE;
    control.value = static_cast<std::int32_t>(units);
    if (ioctl(fd, VIDIOC_S_CTRL, &control) != 0) {
        error = std::string("the device refused exposure_time_absolute: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// The exposure time in microseconds, as the device has it.
bool GetV4l2Exposure(GstElement* v4l2src, std::int32_t& microseconds, std::string& error)
{
    const int fd = V4l2DeviceFd(v4l2src);
    v4l2_queryctrl query;
    if (!QueryV4l2Exposure(fd, query, error)) {
        return false;
    }
    v4l2_control control{};
    control.id = V4L2_CID_EXPOSURE_ABSOLUTE;
    if (ioctl(fd, VIDIOC_G_CTRL, &control) != 0) {
        error = std::string("the device does not give exposure_time_absolute: ") + std::strerror(errno);
        return false;
    }
    const long long value = 100LL * control.value;
    microseconds = static_cast<std::int32_t>(
        value > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max() : value);
    return true;
}

}  // namespace

void SapGStreamerSource::ObjectUnref::operator()(void* object) const noexcept { gst_object_unref(object); }

void SapGStreamerSource::CapsUnref::operator()(GstCaps* caps) const noexcept { gst_caps_unref(caps); }

bool SapGStreamerSource::Parse(const std::vector<SapConfigEntry>& entries, Settings& settings, std::string& error)
{
    Settings parsed;
    const SapConfigEntry* pipeline = nullptr;
    const SapConfigEntry* source = nullptr;
    for (const SapConfigEntry& entry : entries) {
        const std::string& key = entry.m_strKey;
        const std::string& value = entry.m_strValue;
        const char* reason = nullptr;
        if (key == "source") {
            source = &entry;
        } else if (key == "pipeline") {
            pipeline = &entry;
            if (value.empty()) {
                reason = "pipeline must be a GStreamer pipeline description";
            }
        } else if (key == "format") {
            const std::pair<const char*, GstVideoFormat> names[] = {
                {"GRAY8", GST_VIDEO_FORMAT_GRAY8},
                {"GRAY16_LE", GST_VIDEO_FORMAT_GRAY16_LE},
                {"BGR", GST_VIDEO_FORMAT_BGR},
                {"BGRx", GST_VIDEO_FORMAT_BGRx},
            };
            if (!SapConfigFile::ParseName(value, names, parsed.m_eFormat)) {
                reason = "format must be GRAY8, GRAY16_LE, BGR or BGRx";
            }
        } else if (key == "width") {
            if (!SapConfigFile::ParseInt(value, 1, kMaxSide, parsed.m_nWidth)) {
                reason = "width must be 1 to 65535";
            }
        } else if (key == "height") {
            if (!SapConfigFile::ParseInt(value, 1, kMaxSide, parsed.m_nHeight)) {
                reason = "height must be 1 to 65535";
            }
        } else if (key == "frame_rate") {
            if (!SapConfigFile::ParseDouble(value, parsed.m_dFrameRate) || parsed.m_dFrameRate < 0.001 ||
                parsed.m_dFrameRate > kMaxFrameRate) {
                reason = "frame_rate must be 0.001 to 1000000 frames per second";
            }
        } else if (key == "sync") {
            const std::pair<const char*, bool> names[] = {{"true", true}, {"false", false}};
            if (!SapConfigFile::ParseName(value, names, parsed.m_bSync)) {
                reason = "sync must be true or false";
            }
        } else if (key == "max_buffers") {
            if (!SapConfigFile::ParseInt(value, 1, kMaxBuffers, parsed.m_nMaxBuffers)) {
                reason = "max_buffers must be 1 to 1000";
            }
        } else if (key == "open_timeout") {
            if (!SapConfigFile::ParseDouble(value, parsed.m_dOpenTimeout) || parsed.m_dOpenTimeout < kMinOpenTimeout ||
                parsed.m_dOpenTimeout > kMaxOpenTimeout) {
                reason = "open_timeout must be 0.001 to 3600 seconds";
            }
        } else {
            error = SapConfigFile::UnknownKey(entry);
            return false;
        }
        if (reason != nullptr) {
            error = SapConfigFile::LineError(entry.m_nLine, reason);
            return false;
        }
    }
    if (pipeline == nullptr) {
        error = SapConfigFile::LineError(source != nullptr ? source->m_nLine : 0,
                                         "source = gstreamer needs a pipeline = <GStreamer pipeline description>");
        return false;
    }
    parsed.m_strPipeline = pipeline->m_strValue;
    parsed.m_nPipelineLine = pipeline->m_nLine;
    settings = std::move(parsed);
    return true;
}

SapGStreamerSource::SapGStreamerSource(Settings settings) : m_Settings(std::move(settings)) {}

SapGStreamerSource::~SapGStreamerSource()
{
    bool onDelivery = false;
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        onDelivery = m_bDelivering && m_DeliveringId == std::this_thread::get_id();
        if (!onDelivery) {
            // A Deliver of a transfer deleted from inside its callback may still be on its way out.
            m_bClosing = true;
            m_Changed.notify_all();
            m_Changed.wait(lock, [&] { return !m_bInDeliver; });
        }
    }
    if (onDelivery) {
        DetachFromStreamingThread();
        return;
    }
    std::lock_guard<std::mutex> control(m_ControlMutex);
    Teardown();
    m_pSampleCaps.reset();
    std::lock_guard<std::mutex> lock(m_Mutex);
    ForgetStream();
}

// Destroyed inside the transfer's callback, on the thread that delivers (the host disconnects
// from there): the pipeline cannot be stopped on its own streaming thread. Nothing of the
// pipeline calls this object any more once this returns, the delivery in progress learns that
// the source is gone, and one of GStreamer's threads sets the pipeline to NULL, after which it
// goes with its last reference.
void SapGStreamerSource::DetachFromStreamingThread()
{
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_bClosing = true;
        if (m_pGone != nullptr) {
            *m_pGone = true;
            m_pGone = nullptr;
        }
        m_Changed.notify_all();
        m_Changed.wait(
            lock, [&] { return m_nTokenWaiters == 0 && (!m_bInDeliver || m_DeliverId == std::this_thread::get_id()); });
        ForgetStream();
    }
    if (m_pSink) {
        GstAppSinkCallbacks none{};
        gst_app_sink_set_callbacks(GST_APP_SINK(m_pSink.get()), &none, nullptr, nullptr);
        GstPad* pad = gst_element_get_static_pad(m_pSink.get(), "sink");
        if (pad != nullptr) {
            gst_pad_remove_probe(pad, m_nProbe);
            gst_object_unref(pad);
        }
    }
    if (m_pBusLink != nullptr) {
        std::lock_guard<std::mutex> link(m_pBusLink->m_Mutex);
        m_pBusLink->m_pSource = nullptr;  // the bus keeps the link until the pipeline goes
    }
    m_pBusLink = nullptr;
    if (m_pPipeline) {
        gst_element_call_async(
            m_pPipeline.get(), [](GstElement* pipeline, gpointer) { gst_element_set_state(pipeline, GST_STATE_NULL); },
            nullptr, nullptr);
    }
    m_pSampleCaps.reset();
    m_pV4l2.reset();
    m_pCapsFilter.reset();
    m_pSink.reset();
    m_pPipeline.reset();
}

bool SapGStreamerSource::Open(const SapLocation& location, std::string& error)
{
    if (location.GetServerIndex() != 0 || location.GetResourceIndex() != 0) {
        error =
            "SapAcquisition::Create: a GStreamer pipeline is the only camera, at server 0, resource 0 (not server " +
            std::to_string(location.GetServerIndex()) + ", resource " + std::to_string(location.GetResourceIndex()) +
            ")";
        return false;
    }
    if (!InitGStreamer(error)) {
        return false;
    }
    const auto lineError = [&](const std::string& what) {
        error = SapConfigFile::LineError(m_Settings.m_nPipelineLine, what);
        return false;
    };
    try {
        m_Arrivals.assign(static_cast<std::size_t>(m_Settings.m_nMaxBuffers) + kArrivalSlack, Arrival());
    } catch (const std::bad_alloc&) {
        error.clear();
        return false;
    }

    // What the camera file asks for; once negotiated, the format and size got.
    m_pFilterCaps.reset(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING,
                                            gst_video_format_to_string(m_Settings.m_eFormat), nullptr));
    if (m_Settings.m_nWidth > 0) {
        gst_caps_set_simple(m_pFilterCaps.get(), "width", G_TYPE_INT, m_Settings.m_nWidth, nullptr);
    }
    if (m_Settings.m_nHeight > 0) {
        gst_caps_set_simple(m_pFilterCaps.get(), "height", G_TYPE_INT, m_Settings.m_nHeight, nullptr);
    }
    gint numerator = 0;
    gint denominator = 1;
    if (m_Settings.m_dFrameRate > 0.0) {
        gst_util_double_to_fraction(m_Settings.m_dFrameRate, &numerator, &denominator);
        gst_caps_set_simple(m_pFilterCaps.get(), "framerate", GST_TYPE_FRACTION, numerator, denominator, nullptr);
    }

    std::lock_guard<std::mutex> control(m_ControlMutex);
    if (!Build(error)) {
        return lineError(error);
    }
    CapsPtr caps;
    if (!Preroll(caps, error)) {
        return lineError("the pipeline does not start: " + error);
    }
    const FormatInfo* format = nullptr;
    if (!gst_video_info_from_caps(&m_Info, caps.get()) ||
        (format = FindFormat(GST_VIDEO_INFO_FORMAT(&m_Info))) == nullptr || format->m_eFormat != m_Settings.m_eFormat) {
        gchar* text = gst_caps_to_string(caps.get());
        const std::string got = text != nullptr ? text : "?";
        g_free(text);
        return lineError("the pipeline gives " + got + ", not the frames asked for");
    }
    const long long width = GST_VIDEO_INFO_WIDTH(&m_Info);
    const long long height = GST_VIDEO_INFO_HEIGHT(&m_Info);
    if (width < 1 || height < 1 ||
        width * height * format->m_nBytesPerPixel > std::numeric_limits<std::int32_t>::max()) {
        return lineError("the pipeline gives frames of " + std::to_string(width) + " x " + std::to_string(height) +
                         " pixels, which do not fit 2147483647 bytes");
    }
    m_Geometry.m_nWidth = static_cast<int>(width);
    m_Geometry.m_nHeight = static_cast<int>(height);
    m_Geometry.m_nBytesPerPixel = format->m_nBytesPerPixel;
    m_Geometry.m_nPixelDepth = 8 * format->m_nBytesPerPixel;
    m_Geometry.m_pszFormat = format->m_pszName;
    m_nRowBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(format->m_nBytesPerPixel);

    // From now on the frames keep this format and size, whatever the stream does later.
    m_pFilterCaps.reset(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING,
                                            gst_video_format_to_string(m_Settings.m_eFormat), "width", G_TYPE_INT,
                                            m_Geometry.m_nWidth, "height", G_TYPE_INT, m_Geometry.m_nHeight, nullptr));
    if (m_Settings.m_dFrameRate > 0.0) {
        gst_caps_set_simple(m_pFilterCaps.get(), "framerate", GST_TYPE_FRACTION, numerator, denominator, nullptr);
    }
    g_object_set(m_pCapsFilter.get(), "caps", m_pFilterCaps.get(), nullptr);
    if (m_bLive) {
        // Played for its first frame: the first start builds the pipeline anew.
        m_bUsed = true;
        if (!SetState(GST_STATE_READY, error)) {
            return lineError(error);
        }
    }
    return true;
}

bool SapGStreamerSource::Build(std::string& error)
{
    // The description with the stand-in's own end.
    const std::string description = m_Settings.m_strPipeline + " ! videoconvert ! videoscale" +
                                    (m_Settings.m_dFrameRate > 0.0 ? " ! videorate" : "") +
                                    " ! capsfilter name=sapsim_caps ! appsink name=sapsim_sink";
    GError* gerror = nullptr;
    GstElement* parsed = gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &gerror);
    if (parsed == nullptr || gerror != nullptr) {
        error = "GStreamer refused the pipeline: ";
        error += gerror != nullptr && gerror->message != nullptr ? gerror->message : "unknown error";
        if (gerror != nullptr) {
            g_error_free(gerror);
        }
        if (parsed != nullptr) {
            gst_object_unref(gst_object_ref_sink(parsed));
        }
        return false;
    }
    m_pPipeline.reset(GST_ELEMENT(gst_object_ref_sink(parsed)));
    if (!GST_IS_BIN(m_pPipeline.get())) {
        error = "GStreamer refused the pipeline: it is not a pipeline";
        return false;
    }
    m_pSink.reset(gst_bin_get_by_name(GST_BIN(m_pPipeline.get()), "sapsim_sink"));
    m_pCapsFilter.reset(gst_bin_get_by_name(GST_BIN(m_pPipeline.get()), "sapsim_caps"));
    if (!m_pSink || !m_pCapsFilter || !GST_IS_APP_SINK(m_pSink.get())) {
        error = "the pipeline's description takes the names sapsim_sink or sapsim_caps of the stand-in's own elements";
        return false;
    }
    m_pV4l2.reset(FindByFactory(GST_BIN(m_pPipeline.get()), "v4l2src"));
    g_object_set(m_pCapsFilter.get(), "caps", m_pFilterCaps.get(), nullptr);

    m_pBusLink = new (std::nothrow) BusLink;
    if (m_pBusLink == nullptr) {
        error = "out of memory while building the pipeline";
        return false;
    }
    m_pBusLink->m_pSource = this;
    HappensBefore(m_pBusLink);  // made before any thread of the pipeline posts a message
    GstBus* bus = gst_element_get_bus(m_pPipeline.get());
    gst_bus_set_sync_handler(bus, &SapGStreamerSource::OnBusMessage, m_pBusLink,
                             [](gpointer link) { delete static_cast<BusLink*>(link); });
    gst_object_unref(bus);

    GstAppSink* sink = GST_APP_SINK(m_pSink.get());
    gst_app_sink_set_max_buffers(sink, static_cast<guint>(m_Settings.m_nMaxBuffers));
    gst_app_sink_set_drop(sink, m_bLive ? TRUE : FALSE);
    gst_app_sink_set_emit_signals(sink, FALSE);
    // The end of the stream is noted at once (Deliver hands over what waits before it reports
    // the end): an appsink that waits for its queue to drain first holds its preroll lock meanwhile,
    // and a pipeline paused then cannot be set playing again.
    gst_app_sink_set_wait_on_eos(sink, FALSE);
    gst_base_sink_set_sync(GST_BASE_SINK(sink), m_Settings.m_bSync ? TRUE : FALSE);
    // The last sample would hold one buffer more than the queue.
    gst_base_sink_set_last_sample_enabled(GST_BASE_SINK(sink), FALSE);
    GstAppSinkCallbacks callbacks{};
    callbacks.eos = &SapGStreamerSource::OnEos;
    callbacks.new_sample = &SapGStreamerSource::OnNewSample;
    gst_app_sink_set_callbacks(sink, &callbacks, this, nullptr);
    GstPad* pad = gst_element_get_static_pad(m_pSink.get(), "sink");
    m_nProbe =
        gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          &SapGStreamerSource::OnBuffer, this, nullptr);
    gst_object_unref(pad);
    return true;
}

void SapGStreamerSource::Teardown()
{
    if (!m_pPipeline) {
        return;
    }
    // No streaming thread runs once the pipeline is in NULL: nothing calls back any more.
    ChangeState(GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(m_pPipeline.get());
    if (bus != nullptr) {
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);  // the link goes with it
        gst_object_unref(bus);
    }
    m_pBusLink = nullptr;
    m_pV4l2.reset();
    m_pCapsFilter.reset();
    m_pSink.reset();
    m_pPipeline.reset();
}

bool SapGStreamerSource::WaitUntil(Clock::time_point deadline, std::unique_lock<std::mutex>& lock, bool live)
{
    return m_Changed.wait_until(lock, deadline,
                                [&] { return m_bFailed || (live ? m_nSamples > 0 || m_bEos : m_bAsyncDone); });
}

bool SapGStreamerSource::Preroll(CapsPtr& caps, std::string& error)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ForgetStream();
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(m_Settings.m_dOpenTimeout));
    char timeout[32];
    std::snprintf(timeout, sizeof(timeout), "%g", m_Settings.m_dOpenTimeout);

    const GstStateChangeReturn paused = ChangeState(GST_STATE_PAUSED);
    if (paused == GST_STATE_CHANGE_FAILURE) {
        error = FailureReason("the pipeline cannot go to PAUSED");
        return false;
    }
    GstAppSink* sink = GST_APP_SINK(m_pSink.get());
    if (paused == GST_STATE_CHANGE_NO_PREROLL) {
        // A live source makes frames only while playing: it plays until the first one is in.
        m_bLive = true;
        gst_app_sink_set_drop(sink, TRUE);
        if (!SetState(GST_STATE_PLAYING, error)) {
            return false;
        }
        std::unique_lock<std::mutex> lock(m_Mutex);
        const bool woken = WaitUntil(deadline, lock, true);
        GstSample* sample = woken && !m_bFailed ? gst_app_sink_try_pull_sample(sink, 0) : nullptr;
        const std::string failure = m_bFailed ? m_strError : std::string();
        lock.unlock();
        if (sample != nullptr) {
            GstCaps* sampleCaps = gst_sample_get_caps(sample);
            caps.reset(sampleCaps != nullptr ? gst_caps_ref(sampleCaps) : nullptr);
            gst_sample_unref(sample);
        }
        if (!failure.empty()) {
            error = failure;
        } else if (!woken) {
            error = std::string("no frame came within ") + timeout + " s (open_timeout)";
        } else if (!caps) {
            error = "the pipeline ended before its first frame";
        } else {
            return true;
        }
        caps.reset();
        return false;
    }
    if (paused == GST_STATE_CHANGE_ASYNC) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        const bool woken = WaitUntil(deadline, lock, false);
        if (m_bFailed) {
            error = m_strError;
            return false;
        }
        if (!woken) {
            error = std::string("the pipeline did not preroll within ") + timeout +
                    " s (open_timeout): a source that makes no frames?";
            return false;
        }
    }
    // The preroll frame stays where it is: PLAYING hands it over as the first sample.
    GstSample* preroll = gst_app_sink_try_pull_preroll(sink, 0);
    if (preroll != nullptr) {
        GstCaps* prerollCaps = gst_sample_get_caps(preroll);
        caps.reset(prerollCaps != nullptr ? gst_caps_ref(prerollCaps) : nullptr);
        gst_sample_unref(preroll);
    }
    if (!caps) {
        error = "the pipeline ended before its first frame";
        return false;
    }
    return true;
}

bool SapGStreamerSource::Renew(std::string& error)
{
    Teardown();
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ForgetStream();
    }
    if (!Build(error)) {
        return false;
    }
    if (m_bLive) {
        // Ready: the device is open, its controls can be set.
        if (!SetState(GST_STATE_READY, error)) {
            return false;
        }
        const std::int64_t exposure = m_nExposure.load(std::memory_order_relaxed);
        std::string ignored;
        if (exposure >= 0 && m_pV4l2) {
            SetV4l2Exposure(m_pV4l2.get(), static_cast<std::int32_t>(exposure), ignored);
        }
        m_bUsed = false;
        return true;
    }
    CapsPtr caps;
    if (!Preroll(caps, error)) {
        return false;
    }
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps.get()) ||
        GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_INFO_FORMAT(&m_Info) ||
        GST_VIDEO_INFO_WIDTH(&info) != GST_VIDEO_INFO_WIDTH(&m_Info) ||
        GST_VIDEO_INFO_HEIGHT(&info) != GST_VIDEO_INFO_HEIGHT(&m_Info)) {
        error = "the pipeline now gives frames of another format or size";
        return false;
    }
    return true;
}

void SapGStreamerSource::ForgetStream()
{
    m_bAsyncDone = false;
    m_bEos = false;
    m_bFailed = false;
    m_bEnded = false;
    m_strError.clear();
    m_nSamples = 0;
    m_nAfterError = 0;
    m_nArrivalHead = 0;
    m_nArrivalCount = 0;
    m_nArrived = 0;
    m_nDropped.store(0, std::memory_order_relaxed);
    if (m_pPending != nullptr) {
        gst_sample_unref(m_pPending);
        m_pPending = nullptr;
    }
}

GstStateChangeReturn SapGStreamerSource::ChangeState(GstState state)
{
    if (!m_pPipeline) {
        return GST_STATE_CHANGE_FAILURE;
    }
    HappensBefore(this);
    const GstStateChangeReturn result = gst_element_set_state(m_pPipeline.get(), state);
    HappensAfter(this);
    return result;
}

bool SapGStreamerSource::SetState(GstState state, std::string& error)
{
    if (ChangeState(state) == GST_STATE_CHANGE_FAILURE) {
        error = FailureReason(std::string("the pipeline cannot go to ") + gst_element_state_get_name(state));
        return false;
    }
    return true;
}

std::string SapGStreamerSource::FailureReason(const std::string& what)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_bFailed ? m_strError : what;
}

SapFrameSource::Geometry SapGStreamerSource::GetGeometry() const { return m_Geometry; }

bool SapGStreamerSource::SetParameter(Parameter parameter, std::int32_t value, std::string& error)
{
    switch (parameter) {
        case kTriggerMethod:
            if (value != 1) {
                error =
                    "a GStreamer pipeline has no trigger: it runs free, trigger method 1, not " + std::to_string(value);
                return false;
            }
            m_nTriggerMethod.store(value, std::memory_order_relaxed);
            return true;
        case kTriggerEnable:
            if (value != 0 && value != 1) {
                error =
                    "a GStreamer pipeline has no trigger: trigger enable must be 0 or 1, not " + std::to_string(value);
                return false;
            }
            m_nTriggerEnable.store(value, std::memory_order_relaxed);
            return true;
        case kTriggerSource:
            if (value != 0) {
                error =
                    "a GStreamer pipeline has no trigger inputs: trigger source 0 only, not " + std::to_string(value);
                return false;
            }
            m_nTriggerSource.store(value, std::memory_order_relaxed);
            return true;
        case kExposureTime:
            return SetExposure(value, error);
        case kParameterCount:
            break;
    }
    error = "unknown parameter";
    return false;
}

bool SapGStreamerSource::GetParameter(Parameter parameter, std::int32_t& value, std::string& error)
{
    switch (parameter) {
        case kTriggerMethod:
            value = m_nTriggerMethod.load(std::memory_order_relaxed);
            return true;
        case kTriggerEnable:
            value = m_nTriggerEnable.load(std::memory_order_relaxed);
            return true;
        case kTriggerSource:
            value = m_nTriggerSource.load(std::memory_order_relaxed);
            return true;
        case kExposureTime:
            return GetExposure(value, error);
        case kParameterCount:
            break;
    }
    error = "unknown parameter";
    return false;
}

bool SapGStreamerSource::SetExposure(std::int32_t microseconds, std::string& error)
{
    std::lock_guard<std::mutex> control(m_ControlMutex);
    if (!m_pV4l2) {
        error = "the pipeline has no exposure control (only a v4l2src's exposure_time_absolute is driven)";
        return false;
    }
    if (!SetV4l2Exposure(m_pV4l2.get(), microseconds, error)) {
        return false;
    }
    m_nExposure.store(microseconds, std::memory_order_relaxed);
    return true;
}

bool SapGStreamerSource::GetExposure(std::int32_t& microseconds, std::string& error)
{
    std::lock_guard<std::mutex> control(m_ControlMutex);
    if (!m_pV4l2) {
        error = "the pipeline has no exposure control (only a v4l2src's exposure_time_absolute is driven)";
        return false;
    }
    return GetV4l2Exposure(m_pV4l2.get(), microseconds, error);
}

bool SapGStreamerSource::AttachBuffers(unsigned char* const* buffers, int count, std::string&)
{
    m_ppBuffers = buffers;
    m_nBufferCount = count;
    return true;
}

void SapGStreamerSource::DetachBuffers()
{
    m_ppBuffers = nullptr;
    m_nBufferCount = 0;
}

bool SapGStreamerSource::PrepareTransfer(std::string&) { return true; }

bool SapGStreamerSource::Start(std::int64_t, std::string& error)
{
    bool renew = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bInterrupted = false;
        if (m_bDelivering && m_DeliveringId == std::this_thread::get_id()) {
            // Started again from inside the transfer's callback: the pipeline plays on as it is
            // (its state cannot change on this thread), the next frames count from 1.
            m_nDropped.store(0, std::memory_order_relaxed);
            RenumberWaiting();
            return true;
        }
        // A live pipeline that has played; another once its stream has ended and nothing of it
        // waits any more, or once it failed.
        renew = m_bLive ? m_bUsed : m_bEnded || m_bFailed || (m_bEos && m_nArrivalCount == 0 && m_pPending == nullptr);
    }
    if (renew || !m_pPipeline) {
        std::lock_guard<std::mutex> control(m_ControlMutex);
        if (!Renew(error)) {
            error = "the pipeline does not start again: " + error;
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_nDropped.store(0, std::memory_order_relaxed);
        RenumberWaiting();
    }
    m_bUsed = true;
    if (!SetState(GST_STATE_PLAYING, error)) {
        Stop();
        return false;
    }
    return true;
}

// Frames that wait (a paused stream, a frame the last transfer refused) are the next ones,
// counted from 1 again.
void SapGStreamerSource::RenumberWaiting()
{
    std::uint64_t number = 0;
    if (m_pPending != nullptr) {
        m_nPendingNumber = ++number;
    }
    for (std::size_t i = 0; i < m_nArrivalCount; ++i) {
        m_Arrivals[(m_nArrivalHead + i) % m_Arrivals.size()].m_nNumber = ++number;
    }
    m_nArrived = number;
}

bool SapGStreamerSource::MayDeliver() const
{
    return m_pReceiver != nullptr && !m_bEnough && !m_bInterrupted && !m_bClosing;
}

// The transfer's thread hands over what waits when the transfer begins (and at the end of the
// stream), then sleeps: the streaming thread delivers every later frame itself (OnNewSample).
SapFrameSource::Next SapGStreamerSource::Deliver(Receiver& receiver, std::string& reason)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_pReceiver = &receiver;
    m_bEnough = false;
    m_bInDeliver = true;
    m_DeliverId = std::this_thread::get_id();
    Next next = Next::kFrame;
    for (;;) {
        if (m_bClosing || m_bInterrupted) {
            next = Next::kInterrupted;
            break;
        }
        if (m_bEnough) {
            next = Next::kFrame;
            break;
        }
        if (!m_bDelivering) {
            if (DeliverWaiting(lock, true)) {
                return Next::kFrame;  // destroyed inside the callback: nothing of it is left to touch
            }
            if (!MayDeliver()) {
                continue;
            }
            // Nothing waits any more (after an error: or a queue's worth has been handed over).
            if (m_bFailed || m_bEos) {
                m_bEnded = true;
                try {
                    reason = m_bFailed ? "the pipeline failed: " + m_strError : std::string("end of stream");
                } catch (const std::bad_alloc&) {
                    reason.clear();
                }
                next = Next::kEnded;
                break;
            }
        }
        m_Changed.wait(lock, [&] {
            return m_bClosing || m_bInterrupted || m_bEnough || (!m_bDelivering && (m_bEos || m_bFailed));
        });
    }
    // A frame being handed over on the streaming thread is the transfer's to the end: its
    // callback has returned when Deliver does. The source destroyed inside that callback (it
    // cleared m_pGone) is the one exception, and it waits for this Deliver to leave.
    m_Changed.wait(lock, [&] {
        return !m_bDelivering || m_DeliveringId == std::this_thread::get_id() || (m_bClosing && m_pGone == nullptr);
    });
    m_pReceiver = nullptr;
    m_bInDeliver = false;
    m_Changed.notify_all();
    return next;
}

bool SapGStreamerSource::DeliverWaiting(std::unique_lock<std::mutex>& lock, bool yield)
{
    GstAppSink* sink = GST_APP_SINK(m_pSink.get());
    bool gone = false;
    m_bDelivering = true;
    m_DeliveringId = std::this_thread::get_id();
    m_pGone = &gone;
    while (MayDeliver()) {
        GstSample* sample = nullptr;
        std::uint64_t number = 0;
        if (m_pPending != nullptr) {
            sample = m_pPending;
            number = m_nPendingNumber;
            m_pPending = nullptr;
        } else if (!m_bFailed || m_nAfterError < static_cast<std::uint64_t>(m_Settings.m_nMaxBuffers)) {
            // After an error, what reached the appsink before it is still handed over, at most a
            // queue's worth, so that a stream that goes on regardless cannot hold the end off.
            sample = gst_app_sink_try_pull_sample(sink, 0);
            if (sample != nullptr) {
                number = TakeArrival(gst_sample_get_buffer(sample));
                if (m_bFailed) {
                    ++m_nAfterError;
                }
            }
        }
        if (sample == nullptr) {
            break;
        }
        Receiver* const receiver = m_pReceiver;
        lock.unlock();
        Frame frame;
        frame.m_nFrameId = number;
        const GstBuffer* buffer = gst_sample_get_buffer(sample);
        frame.m_nTimestamp = buffer != nullptr && GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : 0;
        frame.m_bAddress = true;
        frame.m_nBuffer = receiver->NextBuffer();
        GstVideoFrame video{};
        bool mapped = false;
        frame.m_bTrash = !HandOver(sample, frame, video, mapped);
        const Taken taken = receiver->Receive(frame);
        if (mapped) {
            gst_video_frame_unmap(&video);
        }
        if (gone) {
            gst_sample_unref(sample);
            lock.release();  // unlocked, and its mutex is gone with the source
            return true;
        }
        if (taken != Taken::kRefused) {
            gst_sample_unref(sample);
        }
        lock.lock();
        if (taken == Taken::kRefused) {
            // The transfer is stopping: the frame is the first of the next one.
            m_pPending = sample;
            m_nPendingNumber = number;
        }
        if (taken != Taken::kMore) {
            m_bEnough = true;
        }
        if (yield && m_bWantToken) {
            break;  // the streaming thread has a frame: it goes on from here
        }
    }
    m_pGone = nullptr;
    m_bDelivering = false;
    m_bWantToken = false;
    if (m_nTokenWaiters > 0 || !MayDeliver() || m_bEos || m_bFailed) {
        m_Changed.notify_all();
    }
    return false;
}

bool SapGStreamerSource::HandOver(GstSample* sample, Frame& frame, GstVideoFrame& video, bool& mapped)
{
    int index = frame.m_nBuffer;
    if (index < 0 || index >= m_nBufferCount) {
        index = 0;
    }
    frame.m_nBuffer = index;
    frame.m_pData = nullptr;
    mapped = false;

    GstCaps* caps = gst_sample_get_caps(sample);
    if (caps != m_pSampleCaps.get()) {
        GstVideoInfo info;
        m_bSampleCapsMatch = caps != nullptr && gst_video_info_from_caps(&info, caps) &&
                             GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_INFO_FORMAT(&m_Info) &&
                             GST_VIDEO_INFO_WIDTH(&info) == GST_VIDEO_INFO_WIDTH(&m_Info) &&
                             GST_VIDEO_INFO_HEIGHT(&info) == GST_VIDEO_INFO_HEIGHT(&m_Info);
        m_pSampleCaps.reset(caps != nullptr ? gst_caps_ref(caps) : nullptr);
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!m_bSampleCapsMatch || buffer == nullptr || m_ppBuffers == nullptr ||
        !gst_video_frame_map(&video, &m_Info, buffer, GST_MAP_READ)) {
        return false;
    }
    const auto* data = static_cast<const unsigned char*>(GST_VIDEO_FRAME_PLANE_DATA(&video, 0));
    const std::ptrdiff_t stride = GST_VIDEO_FRAME_PLANE_STRIDE(&video, 0);
    if (stride == static_cast<std::ptrdiff_t>(m_nRowBytes)) {
        // Packed as the grabber buffers are: handed over where it is, mapped while it is received.
        frame.m_nBuffer = -1;
        frame.m_pData = const_cast<unsigned char*>(data);
        mapped = true;
        return true;
    }
    unsigned char* destination = m_ppBuffers[index];
    for (int y = 0; y < m_Geometry.m_nHeight; ++y) {
        std::memcpy(destination + static_cast<std::size_t>(y) * m_nRowBytes, data + y * stride, m_nRowBytes);
    }
    gst_video_frame_unmap(&video);
    return true;
}

void SapGStreamerSource::Stop()
{
    if (m_pPipeline) {
        std::string ignored;
        SetState(m_bLive ? GST_STATE_READY : GST_STATE_PAUSED, ignored);
    }
}

void SapGStreamerSource::Interrupt()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bInterrupted = true;
    m_Changed.notify_all();
}

std::uint64_t SapGStreamerSource::GetDropped() const { return m_nDropped.load(std::memory_order_relaxed); }

// Every buffer that reaches the appsink's pad is noted, in order, until it is pulled or known to
// be lost (see OnNewSample and TakeArrival).
void SapGStreamerSource::PushArrival(const GstBuffer* buffer)
{
    const std::size_t capacity = m_Arrivals.size();
    if (m_nArrivalCount == capacity) {
        DropOldestArrival();  // only a buffer list longer than the slack gets here
    }
    m_Arrivals[(m_nArrivalHead + m_nArrivalCount) % capacity] = Arrival{buffer, ++m_nArrived};
    ++m_nArrivalCount;
}

void SapGStreamerSource::DropOldestArrival()
{
    m_nArrivalHead = (m_nArrivalHead + 1) % m_Arrivals.size();
    --m_nArrivalCount;
    m_nDropped.store(m_nDropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// A pulled buffer is the oldest that waited in the appsink: the arrivals before it were dropped.
// A buffer's address can come back for a later buffer only once the buffer is gone, so the
// latest arrival of that address is the one pulled.
std::uint64_t SapGStreamerSource::TakeArrival(const GstBuffer* buffer)
{
    const std::size_t capacity = m_Arrivals.size();
    for (std::size_t i = m_nArrivalCount; i-- > 0;) {
        const Arrival& arrival = m_Arrivals[(m_nArrivalHead + i) % capacity];
        if (arrival.m_pBuffer == buffer) {
            const std::uint64_t number = arrival.m_nNumber;
            m_nDropped.store(m_nDropped.load(std::memory_order_relaxed) + i, std::memory_order_relaxed);
            m_nArrivalHead = (m_nArrivalHead + i + 1) % capacity;
            m_nArrivalCount -= i + 1;
            return number;
        }
    }
    return 0;
}

GstPadProbeReturn SapGStreamerSource::OnBuffer(GstPad*, GstPadProbeInfo* info, gpointer self)
{
    auto* source = static_cast<SapGStreamerSource*>(self);
    HappensAfter(source);
    std::lock_guard<std::mutex> lock(source->m_Mutex);
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
        source->PushArrival(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
            source->PushArrival(gst_buffer_list_get(list, i));
        }
    }
    HappensBefore(source);
    return GST_PAD_PROBE_OK;
}

// Called on the streaming thread once a sample is queued, before the next buffer reaches the
// pad. The appsink drops the oldest it holds and the transfer pulls the oldest, so what waits in
// it is always the newest of the arrivals not pulled, at most max_buffers of them: older arrivals
// are lost (dropped by the appsink when full, or by the sink as late or outside the segment).
// While a transfer takes frames, the sample is handed over here, on the streaming thread, with
// whatever else waits; otherwise it waits in the appsink for the next transfer.
GstFlowReturn SapGStreamerSource::OnNewSample(GstAppSink*, gpointer self)
{
    auto* source = static_cast<SapGStreamerSource*>(self);
    HappensAfter(source);
    std::unique_lock<std::mutex> lock(source->m_Mutex);
    while (source->m_nArrivalCount > static_cast<std::size_t>(source->m_Settings.m_nMaxBuffers)) {
        source->DropOldestArrival();
    }
    ++source->m_nSamples;
    if (source->m_pReceiver == nullptr) {
        lock.unlock();
        source->m_Changed.notify_all();  // for the waits of Open and Start
        HappensBefore(source);
        return GST_FLOW_OK;
    }
    if (source->m_bDelivering) {
        // The transfer's thread hands over what waited when the transfer began: it gives the
        // delivery to this thread after the frame in hand, and this thread goes on in order.
        ++source->m_nTokenWaiters;
        source->m_bWantToken = true;
        source->m_Changed.wait(lock, [&] { return !source->m_bDelivering || source->m_bClosing; });
        --source->m_nTokenWaiters;
        if (source->m_bClosing) {
            source->m_Changed.notify_all();  // the destruction waits for this thread to leave
            lock.unlock();
            return GST_FLOW_FLUSHING;
        }
    }
    if (source->DeliverWaiting(lock, false)) {
        return GST_FLOW_FLUSHING;  // the source was destroyed inside the callback
    }
    lock.unlock();
    HappensBefore(source);
    return GST_FLOW_OK;
}

void SapGStreamerSource::OnEos(GstAppSink*, gpointer self)
{
    auto* source = static_cast<SapGStreamerSource*>(self);
    HappensAfter(source);
    {
        std::lock_guard<std::mutex> lock(source->m_Mutex);
        source->m_bEos = true;
    }
    source->m_Changed.notify_all();
    HappensBefore(source);
}

GstBusSyncReply SapGStreamerSource::OnBusMessage(GstBus*, GstMessage* message, gpointer data)
{
    auto* link = static_cast<BusLink*>(data);
    HappensAfter(link);
    std::lock_guard<std::mutex> linked(link->m_Mutex);
    SapGStreamerSource* const source = link->m_pSource;
    if (source == nullptr) {
        return GST_BUS_DROP;  // the source is gone; its pipeline is on its way to NULL
    }
    HappensAfter(source);
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_ERROR: {
            try {
                std::string text = ErrorText(message);
                std::lock_guard<std::mutex> lock(source->m_Mutex);
                if (!source->m_bFailed) {
                    source->m_bFailed = true;
                    source->m_strError = std::move(text);
                }
            } catch (const std::bad_alloc&) {
                std::lock_guard<std::mutex> lock(source->m_Mutex);
                source->m_bFailed = true;
            }
            source->m_Changed.notify_all();
            break;
        }
        case GST_MESSAGE_ASYNC_DONE:
            // Only the pipeline posts it on its bus (a bin keeps its children's to itself).
            {
                std::lock_guard<std::mutex> lock(source->m_Mutex);
                source->m_bAsyncDone = true;
            }
            source->m_Changed.notify_all();
            break;
        default:
            break;
    }
    HappensBefore(source);
    return GST_BUS_DROP;
}

std::unique_ptr<SapFrameSource> SapOpenGStreamerSource(const std::vector<SapConfigEntry>& entries,
                                                       const SapLocation& location, std::string& error)
{
    SapGStreamerSource::Settings settings;
    if (!SapGStreamerSource::Parse(entries, settings, error)) {
        return nullptr;
    }
    return SapOpenParsedSource<SapGStreamerSource>(std::move(settings), location, error);
}
