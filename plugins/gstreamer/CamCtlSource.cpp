// CCamCtlSource: opens a shared frame block, negotiates its caps and fills buffers with its frames.
#include "CamCtlSource.h"

#include <gst/video/video.h>

#include <chrono>
#include <cstring>

#include "CamCtlPrintable.h"

// The element's debug category, made by the plugin when it is loaded (GstCamCtlSrc.cpp).
GST_DEBUG_CATEGORY(camctl_src_debug);
#define GST_CAT_DEFAULT camctl_src_debug

namespace {

// The longest wait for a frame before the element looks at flushing and at the writer again.
constexpr unsigned int kWaitMs = 100;
// Reads of the newest frame that may come back torn (the writer lapping the ring during the
// copy) before the element skips it.
constexpr int kTornAttempts = 4;

std::uint64_t RealTimeNow()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Moves the rows of a frame read packed to the start of buf into their places stride bytes
// apart, last row first, so that no row is overwritten before it has moved.
void SpreadRows(unsigned char* buf, int rowBytes, int stride, int height)
{
    for (int y = height - 1; y > 0; --y) {
        std::memmove(buf + static_cast<gsize>(y) * static_cast<gsize>(stride),
                     buf + static_cast<gsize>(y) * static_cast<gsize>(rowBytes), static_cast<gsize>(rowBytes));
    }
}

}  // namespace

CCamCtlSource::CCamCtlSource(GstBaseSrc* element)
    : m_pElement(element),
      m_pCaps(nullptr),
      m_nSlots(0),
      m_nRateNumerator(0),
      m_nRateDenominator(1),
      m_bNegotiated(false),
      m_bFlushing(false),
      m_bNeedNegotiation(false),
      m_nLastSlot(-1),
      m_nAcquisition(0),
      m_nLastSequence(0),
      m_nOffset(0),
      m_bDiscont(true)
{
}

CCamCtlSource::~CCamCtlSource()
{
    if (m_pCaps != nullptr) {
        gst_caps_unref(m_pCaps);
    }
}

CCamCtlSettings CCamCtlSource::GetSettings() const
{
    std::lock_guard<std::mutex> lock(m_SettingsMutex);
    return m_Settings;
}

void CCamCtlSource::UpdateSettings(const std::function<void(CCamCtlSettings&)>& change)
{
    std::lock_guard<std::mutex> lock(m_SettingsMutex);
    change(m_Settings);
}

bool CCamCtlSource::Start()
{
    std::lock_guard<std::mutex> stream(m_StreamMutex);
    m_Active = GetSettings();
    {
        std::lock_guard<std::mutex> lock(m_CapsMutex);
        m_nRateNumerator = m_Active.m_nRateNumerator;
        m_nRateDenominator = m_Active.m_nRateDenominator;
    }
    m_ClockMap.Reset();
    m_bNeedNegotiation = false;
    m_strShownName = CamCtlPrintable(m_Active.m_strBlockName.c_str());
    const char* name = m_Active.m_strBlockName.c_str();
    const char* shown = m_strShownName.c_str();
    if (*name == '\0') {
        GST_ELEMENT_ERROR(m_pElement, RESOURCE, SETTINGS, ("No block to read: set block-name or camera."), (nullptr));
        return false;
    }
    const int opened = m_Reader.Open(name);
    if (opened == 0) {
        if (m_Active.m_bWaitForWriter) {
            GST_INFO_OBJECT(m_pElement, "no block %s yet: waiting for its writer", shown);
            return true;
        }
        GST_ELEMENT_ERROR(m_pElement, RESOURCE, NOT_FOUND, ("No shared frame block is named \"%s\".", shown),
                          ("No writer holds it: start the writer first, or set wait-for-writer=true to wait for "
                           "one."));
        return false;
    }
    if (opened < 0) {
        GST_ELEMENT_ERROR(
            m_pElement, RESOURCE, OPEN_READ,
            ("Cannot read the shared frame block \"%s\": %s.", shown, CamCtlPrintable(m_Reader.GetReason()).c_str()),
            (nullptr));
        return false;
    }
    if (!Configure()) {
        m_Reader.Close();
        return false;
    }
    m_bNeedNegotiation = false;  // the base class negotiates after the start
    Baseline(false);
    return true;
}

void CCamCtlSource::Stop()
{
    std::lock_guard<std::mutex> stream(m_StreamMutex);
    m_Reader.Close();
    std::lock_guard<std::mutex> lock(m_CapsMutex);
    if (m_pCaps != nullptr) {
        gst_caps_unref(m_pCaps);
        m_pCaps = nullptr;
    }
    m_nSlots = 0;
    m_nRateNumerator = 0;
    m_bNegotiated = false;
}

// The format and geometry of the open block, from its companion or the properties, and its
// caps. False with an element error posted.
bool CCamCtlSource::Configure()
{
    const char* name = m_strShownName.c_str();
    const CCamCtlFormat* given = nullptr;
    if (!m_Active.m_strFormat.empty()) {
        given = CamCtlFormatOfName(m_Active.m_strFormat.c_str());
        if (given == nullptr) {
            GST_ELEMENT_ERROR(m_pElement, RESOURCE, SETTINGS,
                              ("Unknown format \"%s\": use one of %s.",
                               CamCtlPrintable(m_Active.m_strFormat.c_str()).c_str(), CamCtlFormatNames()),
                              (nullptr));
            return false;
        }
    }
    const CCamCtlFormat* format = nullptr;
    if (m_Reader.HasCompanion()) {
        const CCameraBlockGeometry& geometry = m_Reader.GetGeometry();
        format = CamCtlFormatOfCompanion(geometry.m_Format);
        if (given != nullptr) {
            if (given->m_nBytesPerPixel != geometry.m_nBytesPerPixel) {
                GST_ELEMENT_ERROR(m_pElement, RESOURCE, SETTINGS,
                                  ("Format %s has %d byte(s) per pixel, the frames of block \"%s\" have %d.",
                                   given->m_pszCaps, given->m_nBytesPerPixel, name, geometry.m_nBytesPerPixel),
                                  (nullptr));
                return false;
            }
            format = given;  // the user knows better, e.g. a Bayer sensor written as "mono8"
        }
        if (format == nullptr) {
            GST_ELEMENT_ERROR(
                m_pElement, STREAM, FORMAT,
                ("The frames of block \"%s\" have pixel format \"%s\", %d byte(s) per pixel, which "
                 "camctlsrc cannot give as caps.",
                 name, CamCtlPrintable(geometry.m_Format, sizeof geometry.m_Format).c_str(), geometry.m_nBytesPerPixel),
                ("Set format to one of %s when you know what the bytes are.", CamCtlFormatNames()));
            return false;
        }
    } else {
        if (m_Active.m_nWidth < 1 || m_Active.m_nHeight < 1 || given == nullptr) {
            GST_ELEMENT_ERROR(m_pElement, RESOURCE, SETTINGS,
                              ("Block \"%s\" has no companion describing its frames: set width, height and format "
                               "(and slots, 10 by default).",
                               name),
                              (nullptr));
            return false;
        }
        if (m_Reader.SetGeometry(m_Active.m_nWidth, m_Active.m_nHeight, given->m_nBytesPerPixel, m_Active.m_nSlots) !=
            1) {
            GST_ELEMENT_ERROR(m_pElement, RESOURCE, SETTINGS,
                              ("Block \"%s\" does not fit the geometry given: %s.", name,
                               CamCtlPrintable(m_Reader.GetReason()).c_str()),
                              (nullptr));
            return false;
        }
        format = given;
    }
    const CCameraBlockGeometry& geometry = m_Reader.GetGeometry();
    GstCaps* caps = geometry.m_nWidth > 0 && geometry.m_nHeight > 0 && geometry.m_nSlots > 0
                        ? CamCtlFormatCaps(*format, geometry.m_nWidth, geometry.m_nHeight, m_Active.m_nRateNumerator,
                                           m_Active.m_nRateDenominator)
                        : nullptr;
    if (caps == nullptr) {
        GST_ELEMENT_ERROR(m_pElement, STREAM, FORMAT,
                          ("Block \"%s\" describes %d slots of %d x %d pixels, which camctlsrc cannot read.", name,
                           geometry.m_nSlots, geometry.m_nWidth, geometry.m_nHeight),
                          (nullptr));
        return false;
    }
    GST_DEBUG_OBJECT(m_pElement, "block %s: %d slots, caps %" GST_PTR_FORMAT, name, geometry.m_nSlots,
                     static_cast<void*>(caps));
    std::lock_guard<std::mutex> lock(m_CapsMutex);
    const bool changed = m_pCaps == nullptr || !gst_caps_is_equal(m_pCaps, caps);
    if (m_pCaps != nullptr) {
        gst_caps_unref(m_pCaps);
    }
    m_pCaps = caps;
    m_nSlots = geometry.m_nSlots;
    m_bNeedNegotiation = changed || !m_bNegotiated;
    return true;
}

// Where delivery starts: after the newest frame stored now, or (deliverNewest) with it.
void CCamCtlSource::Baseline(bool deliverNewest)
{
    const int number = m_Reader.LoadHeader().m_nFrameNumber;
    m_nLastSlot = deliverNewest ? -1 : number - 1;
    const CCameraBlockState state = m_Reader.LoadState();
    m_nAcquisition = state.m_nAcquisition;
    m_nLastSequence = deliverNewest ? 0 : state.m_nFramesStored;
    m_nOffset = 0;
    m_bDiscont = true;
}

// With wait-for-writer: the block again once a running writer holds it. 1 when it is open and
// configured, 0 while there is none yet, -1 for a block that cannot be read (error posted).
int CCamCtlSource::Reopen()
{
    const int opened = m_Reader.Open(m_Active.m_strBlockName.c_str());
    const char* name = m_strShownName.c_str();
    if (opened <= 0) {
        // A block being made can show a companion that is not complete yet: look again later.
        if (opened < 0) {
            GST_DEBUG_OBJECT(m_pElement, "block %s not readable yet: %s", name,
                             CamCtlPrintable(m_Reader.GetReason()).c_str());
        }
        return 0;
    }
    if (m_Reader.HasCompanion() && !m_Reader.LoadState().m_bWriterAlive) {
        m_Reader.Close();  // still the old writer's: let go of it, so that a new writer may make a new one
        return 0;
    }
    if (!m_Reader.HasCompanion() && m_Active.m_nWidth < 1) {
        // A block is made before its companion and let go of after it: without the geometry
        // properties, a block alone is one on its way in or out.
        m_Reader.Close();
        return 0;
    }
    int slotsBefore = 0;
    {
        std::lock_guard<std::mutex> lock(m_CapsMutex);
        slotsBefore = m_nSlots;
    }
    if (!Configure()) {
        m_Reader.Close();
        return -1;
    }
    GST_INFO_OBJECT(m_pElement, "block %s has a writer again", name);
    if (m_Active.m_nRateNumerator > 0 && m_Reader.GetGeometry().m_nSlots != slotsBefore) {
        // The most latency follows the ring: the pipeline asks again.
        gst_element_post_message(GST_ELEMENT(m_pElement), gst_message_new_latency(GST_OBJECT(m_pElement)));
    }
    Baseline(true);
    return 1;
}

GstCaps* CCamCtlSource::GetCaps() const
{
    std::lock_guard<std::mutex> lock(m_CapsMutex);
    return m_pCaps != nullptr ? gst_caps_ref(m_pCaps) : nullptr;
}

bool CCamCtlSource::SetCaps(GstCaps* caps)
{
    CCamCtlLayout layout;
    if (!CamCtlLayoutOfCaps(caps, layout)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_CapsMutex);
    if (m_pCaps == nullptr || !gst_caps_is_equal(m_pCaps, caps)) {
        return false;
    }
    m_Layout = layout;
    m_bNegotiated = true;
    return true;
}

void CCamCtlSource::GetLatency(GstClockTime& min, GstClockTime& max) const
{
    std::lock_guard<std::mutex> lock(m_CapsMutex);
    min = 0;
    max = GST_CLOCK_TIME_NONE;
    if (m_nRateNumerator > 0) {
        const auto numerator = static_cast<guint64>(m_nRateNumerator);
        const auto denominator = static_cast<guint64>(m_nRateDenominator);
        min = gst_util_uint64_scale(GST_SECOND, denominator, numerator);
        if (m_nSlots > 0) {
            max = gst_util_uint64_scale(static_cast<guint64>(m_nSlots) * GST_SECOND, denominator, numerator);
        }
    }
}

bool CCamCtlSource::DecideAllocation(GstQuery* query)
{
    CCamCtlLayout layout;
    {
        std::lock_guard<std::mutex> lock(m_CapsMutex);
        layout = m_Layout;
    }
    GstCaps* caps = nullptr;
    gst_query_parse_allocation(query, &caps, nullptr);
    GstBufferPool* pool = nullptr;
    guint size = 0;
    guint min = 0;
    guint max = 0;
    const bool proposed = gst_query_get_n_allocation_pools(query) > 0;
    if (proposed) {
        gst_query_parse_nth_allocation_pool(query, 0, &pool, &size, &min, &max);
    }
    size = MAX(size, static_cast<guint>(layout.m_nSize));
    if (pool == nullptr) {
        pool = layout.m_bBayer ? gst_buffer_pool_new() : gst_video_buffer_pool_new();
    }
    GstStructure* config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, caps, size, min, max);
    if (!layout.m_bBayer && gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr)) {
        gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
    }
    if (!gst_buffer_pool_set_config(pool, config)) {
        // A pool of downstream's that changed the settings: take them when they still fit.
        config = gst_buffer_pool_get_config(pool);
        if (!gst_buffer_pool_config_validate_params(config, caps, size, min, max)) {
            gst_structure_free(config);
            gst_object_unref(pool);
            return false;
        }
        if (!gst_buffer_pool_set_config(pool, config)) {
            gst_object_unref(pool);
            return false;
        }
    }
    if (proposed) {
        gst_query_set_nth_allocation_pool(query, 0, pool, size, min, max);
    } else {
        gst_query_add_allocation_pool(query, pool, size, min, max);
    }
    gst_object_unref(pool);
    return true;
}

void CCamCtlSource::Unlock()
{
    std::lock_guard<std::mutex> lock(m_FlushMutex);
    m_bFlushing.store(true, std::memory_order_release);
    m_FlushChanged.notify_all();
}

void CCamCtlSource::UnlockStop()
{
    std::lock_guard<std::mutex> lock(m_FlushMutex);
    m_bFlushing.store(false, std::memory_order_release);
}

void CCamCtlSource::SleepUnlessFlushing(unsigned int ms)
{
    std::unique_lock<std::mutex> lock(m_FlushMutex);
    m_FlushChanged.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Flushing(); });
}

GstFlowReturn CCamCtlSource::Create(GstBuffer** buffer)
{
    std::lock_guard<std::mutex> stream(m_StreamMutex);
    // Whether the companion is worth a look (ReadNext): after a wait that timed out, or after a
    // second wake-up in a row that brought no frame. The first such wake-up is most often the one
    // of a frame read before the wait began; the companion's look at the writer's process costs
    // more than a frame of 640 x 480.
    int wakes = 0;
    bool timedOut = false;
    for (;;) {
        if (Flushing()) {
            return GST_FLOW_FLUSHING;
        }
        if (!m_Reader.IsOpen()) {
            const int found = Reopen();
            if (found < 0) {
                return GST_FLOW_ERROR;
            }
            if (found == 0) {
                SleepUnlessFlushing(kWaitMs);  // nothing to wait on until the block is there
                continue;
            }
            wakes = 0;
            timedOut = false;
        }
        if (m_bNeedNegotiation) {
            m_bNeedNegotiation = false;
            if (!gst_base_src_negotiate(m_pElement)) {
                GstCaps* caps = GetCaps();
                GST_ELEMENT_ERROR(m_pElement, CORE, NEGOTIATION, ("Downstream does not take the block's frames."),
                                  ("caps %" GST_PTR_FORMAT, static_cast<void*>(caps)));
                gst_caps_unref(caps);
                return GST_FLOW_NOT_NEGOTIATED;
            }
        }
        const bool look = timedOut || wakes >= 2 || (wakes == 1 && m_Reader.GetGeometry().m_nSlots == 1);
        switch (m_Reader.HasCompanion() ? ReadNext(look, buffer) : ReadWithoutCompanion(buffer)) {
            case ERead::kDelivered:
                return GST_FLOW_OK;
            case ERead::kFailed:
                return GST_FLOW_ERROR;
            case ERead::kFlushing:
                return GST_FLOW_FLUSHING;
            case ERead::kWriterGone:
                if (!m_Active.m_bWaitForWriter) {
                    GST_INFO_OBJECT(m_pElement, "the writer of %s has gone", m_strShownName.c_str());
                    return GST_FLOW_EOS;
                }
                GST_INFO_OBJECT(m_pElement, "the writer of %s has gone: waiting for a new one", m_strShownName.c_str());
                m_Reader.Close();
                continue;
            case ERead::kChanged:
                // The frames of the new geometry go out with caps that describe them, from their
                // first one on.
                GST_INFO_OBJECT(m_pElement, "a writer of another geometry took %s", m_strShownName.c_str());
                if (!Configure()) {
                    return GST_FLOW_ERROR;
                }
                Baseline(true);
                continue;
            case ERead::kNothing:
                break;
        }
        timedOut = m_Reader.WaitForFrame(kWaitMs) == 0;
        ++wakes;
    }
}

// The next frame of a block with a companion into a new buffer (*buffer): the one after the
// frame delivered last while the ring holds it, otherwise the newest.
CCamCtlSource::ERead CCamCtlSource::ReadNext(bool lookAtCompanion, GstBuffer** buffer)
{
    const int newest = m_Reader.LoadHeader().m_nFrameNumber - 1;  // -1: no frame in this acquisition yet
    const bool moved = newest >= 0 && newest != m_nLastSlot;
    if (!moved) {
        // The header shows nothing new. The companion tells whether the writer is still there and
        // whether a frame hides in the slot read last (a lap of the ring, a ring of one slot, a
        // new acquisition that began there).
        if (!lookAtCompanion) {
            return ERead::kNothing;
        }
        const CCameraBlockState state = m_Reader.LoadState();
        if (!state.m_bWriterAlive) {
            return ERead::kWriterGone;
        }
        if (newest < 0 || (state.m_nAcquisition == m_nAcquisition && state.m_nFramesStored <= m_nLastSequence)) {
            return ERead::kNothing;
        }
    }
    GstBuffer* frame = nullptr;
    const ERead acquired = AcquireBuffer(&frame);
    if (frame == nullptr) {
        return acquired;
    }
    CCameraFrameRecord record;
    int result = CCameraBlockReader::kNoFrame;
    if (moved && m_nLastSlot >= 0 && m_nLastSequence > 0) {
        // Writers go round the ring: the next frame is in the next slot unless it was overwritten.
        const int next = (m_nLastSlot + 1) % m_Reader.GetGeometry().m_nSlots;
        result = ReadSlot(next, frame, record);
        if (result == CCameraBlockReader::kChanged) {
            gst_buffer_unref(frame);
            return ERead::kChanged;
        }
        if (result == CCameraBlockReader::kWhole &&
            (record.m_nAcquisition != m_nAcquisition || record.m_nSequence != m_nLastSequence + 1)) {
            result = CCameraBlockReader::kNoFrame;
        }
    }
    if (result != CCameraBlockReader::kWhole) {
        result = ReadNewest(frame, record);
        const int slots = m_Reader.GetGeometry().m_nSlots;
        if (result == CCameraBlockReader::kWhole && (record.m_nAcquisition != m_nAcquisition || m_nLastSequence == 0) &&
            record.m_nSequence > 1 && record.m_nSequence <= static_cast<std::uint64_t>(slots)) {
            // An acquisition new to the element starts with its first frame while the ring holds it.
            const int back = static_cast<int>(record.m_nSequence - 1);
            CCameraFrameRecord first;
            if (ReadSlot((record.m_nSlot - back + slots) % slots, frame, first) == CCameraBlockReader::kWhole &&
                first.m_nAcquisition == record.m_nAcquisition && first.m_nSequence == 1) {
                record = first;
            } else {
                result = ReadNewest(frame, record);
            }
        }
    }
    if (result == CCameraBlockReader::kChanged) {
        gst_buffer_unref(frame);
        return ERead::kChanged;
    }
    if (result == CCameraBlockReader::kError) {
        gst_buffer_unref(frame);
        GST_ELEMENT_ERROR(m_pElement, RESOURCE, READ, ("Cannot read a frame of block \"%s\".", m_strShownName.c_str()),
                          ("%s", CamCtlPrintable(m_Reader.GetReason()).c_str()));
        return ERead::kFailed;
    }
    if (result != CCameraBlockReader::kWhole) {
        // No frame after all, or the newest kept changing under the copy: skipped, and the gap
        // shows at the next one.
        gst_buffer_unref(frame);
        return ERead::kNothing;
    }
    if (record.m_nAcquisition != m_nAcquisition) {
        m_nAcquisition = record.m_nAcquisition;  // a new start: its sequence numbers begin again
        m_bDiscont = true;
    } else if (record.m_nSequence <= m_nLastSequence) {
        gst_buffer_unref(frame);
        return ERead::kNothing;
    } else if (record.m_nSequence != m_nLastSequence + 1) {
        m_bDiscont = true;
    }
    m_nLastSlot = record.m_nSlot;
    m_nLastSequence = record.m_nSequence;
    Deliver(frame, record.m_nSequence, RunningTime(record.m_nReceiveTime != 0 ? &record : nullptr));
    *buffer = frame;
    return ERead::kDelivered;
}

// The newest frame of a block without a companion, when the frame number has changed.
CCamCtlSource::ERead CCamCtlSource::ReadWithoutCompanion(GstBuffer** buffer)
{
    const int newest = m_Reader.LoadHeader().m_nFrameNumber - 1;
    if (newest < 0 || newest == m_nLastSlot) {
        return ERead::kNothing;
    }
    GstBuffer* frame = nullptr;
    const ERead acquired = AcquireBuffer(&frame);
    if (frame == nullptr) {
        return acquired;
    }
    CCameraFrameRecord record;
    if (ReadSlot(newest, frame, record) != CCameraBlockReader::kWhole) {
        gst_buffer_unref(frame);
        GST_ELEMENT_ERROR(m_pElement, RESOURCE, READ, ("Cannot read a frame of block \"%s\".", m_strShownName.c_str()),
                          (nullptr));
        return ERead::kFailed;
    }
    // The frame number names the slot: the slots it moved on are the frames since the last one,
    // as far as a lap of the ring can tell.
    const int slots = m_Reader.GetGeometry().m_nSlots;
    const int advance = m_nLastSlot < 0 ? 1 : (newest - m_nLastSlot + slots) % slots;
    if (advance != 1) {
        m_bDiscont = true;
    }
    m_nOffset += static_cast<std::uint64_t>(advance);
    m_nLastSlot = newest;
    Deliver(frame, m_nOffset, RunningTime(nullptr));
    *buffer = frame;
    return ERead::kDelivered;
}

// Copies a slot (-1: the newest) into the buffer, straight into its memory, rows then spread to
// the buffer's stride where GStreamer pads them. A result of CCameraBlockReader::ReadFrame.
int CCamCtlSource::ReadSlot(int slot, GstBuffer* buffer, CCameraFrameRecord& record)
{
    CCamCtlLayout layout;
    {
        std::lock_guard<std::mutex> lock(m_CapsMutex);
        layout = m_Layout;
    }
    gsize offset = 0;
    int stride = layout.m_nStride;
    if (const GstVideoMeta* meta = gst_buffer_get_video_meta(buffer)) {
        offset = meta->offset[0];
        stride = meta->stride[0];
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        return CCameraBlockReader::kError;
    }
    const gsize needed =
        static_cast<gsize>(layout.m_nHeight - 1) * static_cast<gsize>(stride) + static_cast<gsize>(layout.m_nRowBytes);
    int result = CCameraBlockReader::kError;
    if (stride >= layout.m_nRowBytes && offset <= map.size && map.size - offset >= needed &&
        layout.m_nRowBytes * layout.m_nHeight == m_Reader.GetGeometry().m_nFrameBytes) {
        unsigned char* data = map.data + offset;
        result = m_Reader.ReadFrame(slot, data, map.size - offset, &record);
        if (result == CCameraBlockReader::kWhole && stride != layout.m_nRowBytes) {
            SpreadRows(data, layout.m_nRowBytes, stride, layout.m_nHeight);
        }
    }
    gst_buffer_unmap(buffer, &map);
    return result;
}

// The newest frame, again while the writer laps the ring during the copy, a few times at most.
int CCamCtlSource::ReadNewest(GstBuffer* buffer, CCameraFrameRecord& record)
{
    int result = CCameraBlockReader::kTorn;
    for (int attempt = 0; result == CCameraBlockReader::kTorn && attempt < kTornAttempts; ++attempt) {
        result = ReadSlot(-1, buffer, record);
    }
    return result;
}

// A buffer of the negotiated pool into *buffer; kFlushing while the pool is (the element stops),
// kFailed with an element error posted when there is none.
CCamCtlSource::ERead CCamCtlSource::AcquireBuffer(GstBuffer** buffer)
{
    GstBufferPool* pool = gst_base_src_get_buffer_pool(m_pElement);
    const GstFlowReturn result =
        pool != nullptr ? gst_buffer_pool_acquire_buffer(pool, buffer, nullptr) : GST_FLOW_NOT_NEGOTIATED;
    if (pool != nullptr) {
        gst_object_unref(pool);
    }
    if (result == GST_FLOW_OK) {
        return ERead::kDelivered;
    }
    *buffer = nullptr;
    if (result == GST_FLOW_FLUSHING) {
        return ERead::kFlushing;
    }
    GST_ELEMENT_ERROR(m_pElement, RESOURCE, FAILED, ("No buffer to copy a frame into."),
                      ("%s", gst_flow_get_name(result)));
    return ERead::kFailed;
}

// The running time of a frame: its receive time on the pipeline clock, or the running time now
// (no record); GST_CLOCK_TIME_NONE without a clock.
std::uint64_t CCamCtlSource::RunningTime(const CCameraFrameRecord* record)
{
    GstClock* clock = gst_element_get_clock(GST_ELEMENT(m_pElement));
    if (clock == nullptr) {
        return GST_CLOCK_TIME_NONE;
    }
    const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(m_pElement));
    const GstClockTime now = gst_clock_get_time(clock);
    const std::uint64_t realNow = RealTimeNow();
    gst_object_unref(clock);
    const std::uint64_t running = now > base ? now - base : 0;
    return record != nullptr ? m_ClockMap.Map(record->m_nReceiveTime, realNow, running) : m_ClockMap.Now(running);
}

void CCamCtlSource::Deliver(GstBuffer* buffer, std::uint64_t offset, std::uint64_t pts)
{
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) =
        m_Active.m_nRateNumerator > 0
            ? gst_util_uint64_scale_int(GST_SECOND, m_Active.m_nRateDenominator, m_Active.m_nRateNumerator)
            : GST_CLOCK_TIME_NONE;
    GST_BUFFER_OFFSET(buffer) = offset;
    GST_BUFFER_OFFSET_END(buffer) = offset + 1;
    if (m_bDiscont) {
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        m_bDiscont = false;
    } else {
        GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_DISCONT);
    }
}
