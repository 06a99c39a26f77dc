// camserve's server: the mount points that follow the blocks, their shared pipelines, and what
// happens to a pipeline when its block's writer changes or goes.
#include "ServeServer.h"

#include <glib-unix.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <new>

#include "CameraBlock.h"
#include "ServeAuth.h"
#include "ToolBlocks.h"

namespace {

constexpr guint kScanMs = 250;
constexpr guint kSessionCleanupSeconds = 2;
// After a pipeline is ended (its clients got RTCP BYE), how long it lingers before it is stopped
// and its factory lets go of it, so that the BYE reaches every client.
constexpr guint kEndToStopMs = 1000;
// Sessions at once, over all streams: what clients that come and vanish can hold at most.
constexpr guint kMaxSessions = 256;
// The H.264 encoder gets a key frame at least this often (clients that join a shared stream start
// at the next one).
constexpr GstClockTime kKeyFrameInterval = GST_SECOND;

struct CWeakRefDeleter {
    void operator()(GWeakRef* ref) const
    {
        g_weak_ref_clear(ref);
        delete ref;
    }
};
using CWeakRef = std::unique_ptr<GWeakRef, CWeakRefDeleter>;

enum EPath { kH264 = 0, kRaw = 1 };

}  // namespace

// A block the server knows: its two factories (made once, kept while the server runs, so that a
// writer's return finds the pipeline its clients still play) and the pipelines of its clients.
// The main thread owns everything here but m_Medias, which the client threads add to.
struct CServeServer::CBlock {
    CServeServer* m_pServer = nullptr;
    std::string m_strName;
    GstRTSPMediaFactory* m_pFactories[2] = {nullptr, nullptr};
    bool m_bMounted = false;
    bool m_bBayer = false;
    gint64 m_nGoneSince = 0;  // monotonic microseconds since the writer went; 0 while it runs
    bool m_bEnded = false;    // the pipelines were ended after the grace
    std::mutex m_Mutex;
    std::vector<CWeakRef> m_Medias;
};

// What one pipeline (a GstRTSPMedia) needs in its probes: made by the client thread that builds
// the pipeline, then used by that pipeline's streaming thread alone (m_bEnded is set by the main
// thread too); freed with the media.
struct CServeServer::CMediaWatch {
    CBlock* m_pBlock = nullptr;
    bool m_bRaw = false;
    GstRTSPMedia* m_pMedia = nullptr;  // not held: the media holds this watch
    GstElement* m_pCrop = nullptr;     // held; H.264 only
    GstPad* m_pSourcePad = nullptr;    // held
    gulong m_nSourceProbe = 0;
    GstPad* m_pEncoderPad = nullptr;  // held; H.264 only
    gulong m_nEncoderProbe = 0;
    std::atomic<bool> m_bEnded{false};
    bool m_bHaveCaps = false;
    std::string m_strCapsName;  // "video/x-raw" or "video/x-bayer"
    std::string m_strGeometry;  // format and size
    GstClockTime m_nLastKeyRequest = GST_CLOCK_TIME_NONE;
    guint m_nKeyRequests = 0;

    ~CMediaWatch()
    {
        if (m_pSourcePad != nullptr) {
            gst_pad_remove_probe(m_pSourcePad, m_nSourceProbe);
            gst_object_unref(m_pSourcePad);
        }
        if (m_pEncoderPad != nullptr) {
            gst_pad_remove_probe(m_pEncoderPad, m_nEncoderProbe);
            gst_object_unref(m_pEncoderPad);
        }
        if (m_pCrop != nullptr) {
            gst_object_unref(m_pCrop);
        }
    }
};

namespace {

using CBlock = CServeServer::CBlock;
using CMediaWatch = CServeServer::CMediaWatch;

// The stream's name in camserve's messages: "NAME (H.264)", "NAME/raw".
std::string StreamName(const CMediaWatch& watch)
{
    return watch.m_pBlock->m_strName + (watch.m_bRaw ? "/raw" : " (H.264)");
}

gboolean StopMediaLater(gpointer data)
{
    gst_rtsp_media_unprepare(static_cast<GstRTSPMedia*>(data));
    return G_SOURCE_REMOVE;
}

// Has the main loop stop a media that was ended, after a while: it then leaves its factory's
// cache, so the next client gets a new pipeline. Any thread.
void StopMediaSoon(GstRTSPMedia* media)
{
    g_timeout_add_full(G_PRIORITY_DEFAULT, kEndToStopMs, StopMediaLater, g_object_ref(media), g_object_unref);
}

// Even width and height for the encoder (4:2:0 wants them): the crop takes off an odd last column
// and an odd last line.
void SetCrop(GstElement* crop, int width, int height)
{
    g_object_set(crop, "right", width & 1, "bottom", height & 1, nullptr);
}

// The caps that leave camctlsrc: a new geometry either goes on (H.264: the crop follows it, the
// encoder starts anew with a key frame and its parameter sets in-band) or ends the stream (raw
// video, whose clients took the geometry from the session's description, and a change between
// Bayer and other formats, which the pipeline was not built for): the caps event becomes the end of
// the stream, and the media is stopped soon after. Frames after an end are dropped.
GstPadProbeReturn OnSourceData(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* watch = static_cast<CMediaWatch*>(data);
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
        return watch->m_bEnded.load(std::memory_order_acquire) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    }
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) {
        return GST_PAD_PROBE_OK;
    }
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    const GstStructure* structure = caps != nullptr ? gst_caps_get_structure(caps, 0) : nullptr;
    if (structure == nullptr) {
        return GST_PAD_PROBE_OK;
    }
    int width = 0;
    int height = 0;
    gst_structure_get_int(structure, "width", &width);
    gst_structure_get_int(structure, "height", &height);
    const gchar* format = gst_structure_get_string(structure, "format");
    const std::string name = gst_structure_get_name(structure);
    const std::string geometry =
        std::string(format != nullptr ? format : "") + " " + std::to_string(width) + "x" + std::to_string(height);
    if (!watch->m_bHaveCaps || (!watch->m_bRaw && name == watch->m_strCapsName)) {
        watch->m_bHaveCaps = true;
        watch->m_strCapsName = name;
        watch->m_strGeometry = geometry;
        if (watch->m_pCrop != nullptr) {
            SetCrop(watch->m_pCrop, width, height);
        }
        return GST_PAD_PROBE_OK;
    }
    if (geometry == watch->m_strGeometry && name == watch->m_strCapsName) {
        return GST_PAD_PROBE_OK;
    }
    std::printf("camserve: %s: the writer's frames are now %s, the stream ends\n", StreamName(*watch).c_str(),
                geometry.c_str());
    std::fflush(stdout);
    watch->m_bEnded.store(true, std::memory_order_release);
    gst_event_unref(event);
    GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_eos();
    StopMediaSoon(watch->m_pMedia);
    return GST_PAD_PROBE_OK;
}

// Before the encoder: a key frame is asked for when a second of frames has passed since the last
// request (by the frames' timestamps; a timestamp that goes back, a new writer's, starts anew).
GstPadProbeReturn OnEncoderInput(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    auto* watch = static_cast<CMediaWatch*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const GstClockTime pts = buffer != nullptr ? GST_BUFFER_PTS(buffer) : GST_CLOCK_TIME_NONE;
    if (!GST_CLOCK_TIME_IS_VALID(pts)) {
        return GST_PAD_PROBE_OK;
    }
    const GstClockTime last = watch->m_nLastKeyRequest;
    if (GST_CLOCK_TIME_IS_VALID(last) && pts >= last && pts - last < kKeyFrameInterval) {
        return GST_PAD_PROBE_OK;
    }
    watch->m_nLastKeyRequest = pts;
    gst_pad_push_event(
        pad, gst_video_event_new_downstream_force_key_unit(GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE,
                                                           GST_CLOCK_TIME_NONE, TRUE, watch->m_nKeyRequests++));
    return GST_PAD_PROBE_OK;
}

void FreeWatch(gpointer data)
{
    auto* watch = static_cast<CMediaWatch*>(data);
    std::printf("camserve: %s: pipeline stopped\n", StreamName(*watch).c_str());
    std::fflush(stdout);
    delete watch;
}

// A pipeline of a block's stream was built (a client thread): its probes go in, and the block
// keeps a weak reference to it, to end it when the writer does not come back.
void OnMediaConfigure(GstRTSPMediaFactory* factory, GstRTSPMedia* media, gpointer data)
{
    auto* block = static_cast<CBlock*>(data);
    auto* watch = new (std::nothrow) CMediaWatch;
    if (watch == nullptr) {
        return;
    }
    watch->m_pBlock = block;
    watch->m_bRaw = factory == block->m_pFactories[kRaw];
    watch->m_pMedia = media;
    GstElement* element = gst_rtsp_media_get_element(media);
    GstElement* source = gst_bin_get_by_name(GST_BIN(element), "src");
    if (source != nullptr) {
        watch->m_pSourcePad = gst_element_get_static_pad(source, "src");
        gst_object_unref(source);
    }
    if (watch->m_pSourcePad != nullptr) {
        watch->m_nSourceProbe = gst_pad_add_probe(
            watch->m_pSourcePad,
            static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_BUFFER), OnSourceData,
            watch, nullptr);
    }
    if (!watch->m_bRaw) {
        watch->m_pCrop = gst_bin_get_by_name(GST_BIN(element), "even");
        GstElement* filter = gst_bin_get_by_name(GST_BIN(element), "i420");
        if (filter != nullptr) {
            watch->m_pEncoderPad = gst_element_get_static_pad(filter, "src");
            gst_object_unref(filter);
        }
        if (watch->m_pEncoderPad != nullptr) {
            watch->m_nEncoderProbe =
                gst_pad_add_probe(watch->m_pEncoderPad, GST_PAD_PROBE_TYPE_BUFFER, OnEncoderInput, watch, nullptr);
        }
    }
    gst_object_unref(element);
    g_object_set_data_full(G_OBJECT(media), "camserve-watch", watch, FreeWatch);
    // One pipeline serves every client of the stream: this line comes once for all of them.
    std::printf("camserve: %s: pipeline started\n", StreamName(*watch).c_str());
    std::fflush(stdout);

    auto* ref = new (std::nothrow) GWeakRef;
    if (ref != nullptr) {
        g_weak_ref_init(ref, media);
        std::lock_guard<std::mutex> lock(block->m_Mutex);
        block->m_Medias.emplace_back(ref);
    }
}

// Ends a media of a block whose writer did not come back: the end of the stream goes in right
// after camctlsrc (which waits for a writer and sends nothing meanwhile), the clients get RTCP
// BYE, and the media is stopped soon after. Main thread.
void EndMedia(GstRTSPMedia* media)
{
    auto* watch = static_cast<CMediaWatch*>(g_object_get_data(G_OBJECT(media), "camserve-watch"));
    if (watch == nullptr || watch->m_pSourcePad == nullptr ||
        watch->m_bEnded.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    GstPad* peer = gst_pad_get_peer(watch->m_pSourcePad);
    if (peer != nullptr) {
        gst_pad_send_event(peer, gst_event_new_eos());
        gst_object_unref(peer);
    }
    StopMediaSoon(media);
}

gboolean OnCleanupTimer(gpointer data)
{
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(static_cast<GstRTSPServer*>(data));
    gst_rtsp_session_pool_cleanup(pool);
    g_object_unref(pool);
    return G_SOURCE_CONTINUE;
}

GstRTSPFilterResult RemoveClient(GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; }

// The host without the brackets around an IPv6 address.
std::string Unbracketed(const std::string& host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

}  // namespace

CServeServer::CServeServer(const CServeSettings& settings) : m_Settings(settings) {}

CServeServer::~CServeServer()
{
    for (unsigned& source : m_nSources) {
        if (source != 0) {
            g_source_remove(source);
            source = 0;
        }
    }
    if (m_pServer != nullptr) {
        gst_rtsp_server_client_filter(m_pServer, RemoveClient, nullptr);
    }
    for (auto& entry : m_Blocks) {
        CBlock& block = *entry.second;
        if (block.m_bMounted) {
            Unmount(block);
        }
        for (GstRTSPMediaFactory*& factory : block.m_pFactories) {
            if (factory != nullptr) {
                g_signal_handlers_disconnect_by_data(factory, &block);
                g_object_unref(factory);
                factory = nullptr;
            }
        }
    }
    if (m_pMounts != nullptr) {
        g_object_unref(m_pMounts);
    }
    if (m_pServer != nullptr) {
        g_object_unref(m_pServer);
    }
    if (m_pLoop != nullptr) {
        g_main_loop_unref(m_pLoop);
    }
}

bool CServeServer::Start(std::string& error)
{
    m_pServer = gst_rtsp_server_new();
    const std::string host = Unbracketed(m_Settings.m_strHost);
    gst_rtsp_server_set_address(m_pServer, host.c_str());
    gst_rtsp_server_set_service(m_pServer, std::to_string(m_Settings.m_nPort).c_str());
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(m_pServer);
    gst_rtsp_session_pool_set_max_sessions(pool, kMaxSessions);
    g_object_unref(pool);

    const bool tls = !m_Settings.m_strTlsCert.empty();
    GstRTSPAuth* auth = nullptr;
    if (!m_Settings.m_strUsersFile.empty()) {
        if (!m_Users.Load(m_Settings.m_strUsersFile, error)) {
            error = "the password file is refused: " + error;
            return false;
        }
        auth = camserve::NewPasswordAuth(&m_Users, &m_Logins);
    } else if (!m_Settings.m_bEveryone) {
        auth = camserve::NewOwnUserAuth();
    } else if (tls) {
        // TLS needs an auth to carry its certificate: one that lets every client in.
        auth = camserve::NewOpenAuth();
    }
    if (tls) {
        GError* tlsError = nullptr;
        GTlsCertificate* certificate = g_tls_certificate_new_from_files(m_Settings.m_strTlsCert.c_str(),
                                                                        m_Settings.m_strTlsKey.c_str(), &tlsError);
        if (certificate == nullptr) {
            error = std::string("cannot take the certificate and key: ") +
                    (tlsError != nullptr ? tlsError->message : "unknown error");
            g_clear_error(&tlsError);
            g_object_unref(auth);
            return false;
        }
        gst_rtsp_auth_set_tls_certificate(auth, certificate);
        g_object_unref(certificate);
    }
    if (auth != nullptr) {
        gst_rtsp_server_set_auth(m_pServer, auth);
        g_object_unref(auth);
    }
    m_pMounts = gst_rtsp_server_get_mount_points(m_pServer);

    m_pLoop = g_main_loop_new(nullptr, FALSE);
    GError* bindError = nullptr;
    GSource* source = gst_rtsp_server_create_source(m_pServer, nullptr, &bindError);
    if (source == nullptr) {
        error = "cannot listen on " + m_Settings.m_strHost + ":" + std::to_string(m_Settings.m_nPort) + ": " +
                (bindError != nullptr ? bindError->message : "unknown error");
        g_clear_error(&bindError);
        return false;
    }
    m_nSources[0] = g_source_attach(source, nullptr);
    g_source_unref(source);

    const std::string port = std::to_string(gst_rtsp_server_get_bound_port(m_pServer));
    m_strUrl = std::string(tls ? "rtsps://" : "rtsp://") + m_Settings.m_strHost + ":" + port;

    m_nSources[1] = g_timeout_add(kScanMs, OnScanTimer, this);
    m_nSources[2] = g_timeout_add_seconds(kSessionCleanupSeconds, OnCleanupTimer, m_pServer);
    return true;
}

std::string CServeServer::GetUrl() const { return m_strUrl; }

const char* CServeServer::Run()
{
    struct CSignal {
        int m_nNumber;
        const char* m_szName;
        CServeServer* m_pServer;
        guint m_nWatch;
    };
    CSignal signals[] = {{SIGINT, "SIGINT", this, 0}, {SIGTERM, "SIGTERM", this, 0}, {SIGHUP, "SIGHUP", this, 0}};
    const auto onSignal = [](gpointer data) -> gboolean {
        auto* signal = static_cast<CSignal*>(data);
        signal->m_pServer->m_szSignal = signal->m_szName;
        signal->m_pServer->Stop();
        return G_SOURCE_CONTINUE;
    };
    for (CSignal& signal : signals) {
        signal.m_nWatch = g_unix_signal_add(signal.m_nNumber, onSignal, &signal);
    }
    m_szSignal = nullptr;
    Scan();
    g_main_loop_run(m_pLoop);
    for (CSignal& signal : signals) {
        g_source_remove(signal.m_nWatch);
    }
    return m_szSignal;
}

void CServeServer::Stop()
{
    if (m_pLoop != nullptr) {
        g_main_loop_quit(m_pLoop);
    }
}

gboolean CServeServer::OnScanTimer(gpointer data)
{
    static_cast<CServeServer*>(data)->Scan();
    return G_SOURCE_CONTINUE;
}

void CServeServer::Scan()
{
    std::vector<std::string> names = m_Settings.m_Names.empty() ? camctl_tools::ListUserBlocks() : m_Settings.m_Names;
    // The blocks known from earlier scans are looked at too, to notice that they have gone.
    for (const auto& entry : m_Blocks) {
        if (m_Settings.m_Names.empty() && !std::binary_search(names.begin(), names.end(), entry.first)) {
            names.push_back(entry.first);
        }
    }
    const gint64 now = g_get_monotonic_time();
    for (const std::string& name : names) {
        bool running = false;
        bool bayer = false;
        if (camctl_tools::IsUserBlock(name)) {
            CCameraBlockReader reader;
            if (reader.Open(name.c_str()) == 1 && reader.HasCompanion() && reader.LoadState().m_bWriterAlive) {
                running = true;
                bayer = std::string(reader.GetGeometry().m_Format).rfind("bayer", 0) == 0;
            }
        }
        std::unique_ptr<CBlock>& slot = m_Blocks[name];
        if (slot == nullptr) {
            slot.reset(new (std::nothrow) CBlock);
            if (slot == nullptr) {
                m_Blocks.erase(name);
                continue;
            }
            slot->m_pServer = this;
            slot->m_strName = name;
        }
        CBlock& block = *slot;
        PruneMedias(block);
        if (running) {
            block.m_nGoneSince = 0;
            block.m_bEnded = false;
            if (!block.m_bMounted || bayer != block.m_bBayer) {
                Mount(block, bayer);
            }
        } else {
            if (block.m_bMounted) {
                Unmount(block);
                block.m_nGoneSince = now;
            }
            if (block.m_nGoneSince != 0 && !block.m_bEnded &&
                now - block.m_nGoneSince >= static_cast<gint64>(m_Settings.m_nGraceMs) * 1000) {
                block.m_bEnded = true;
                EndMedias(block);
            }
        }
    }
}

void CServeServer::PruneMedias(CBlock& block)
{
    std::lock_guard<std::mutex> lock(block.m_Mutex);
    auto& medias = block.m_Medias;
    for (auto it = medias.begin(); it != medias.end();) {
        gpointer media = g_weak_ref_get(it->get());
        if (media == nullptr) {
            it = medias.erase(it);
        } else {
            g_object_unref(media);
            ++it;
        }
    }
}

void CServeServer::EndMedias(CBlock& block)
{
    std::vector<GstRTSPMedia*> medias;
    {
        std::lock_guard<std::mutex> lock(block.m_Mutex);
        for (const CWeakRef& ref : block.m_Medias) {
            if (gpointer media = g_weak_ref_get(ref.get())) {
                medias.push_back(static_cast<GstRTSPMedia*>(media));
            }
        }
    }
    if (!medias.empty()) {
        std::printf("camserve: %s: no writer came back, its streams end\n", block.m_strName.c_str());
        std::fflush(stdout);
    }
    for (GstRTSPMedia* media : medias) {
        EndMedia(media);
        g_object_unref(media);
    }
}

std::string CServeServer::Launch(const std::string& name, bool raw, bool bayer) const
{
    // The block's name has passed IsBlockName: one word of the description, nothing to quote.
    std::string launch = "( camctlsrc name=src block-name=" + name + " wait-for-writer=true ! ";
    if (bayer) {
        launch += "bayer2rgb ! ";
    }
    if (raw) {
        // Lossless for every format but 16-bit grey (RTP raw video has no 16-bit grey; it goes
        // as 8-bit RGB) and Bayer (the colour image goes, not the sensor's samples).
        launch += "videoconvert ! video/x-raw,format=(string){ BGR, RGB, BGRA } ! rtpvrawpay name=pay0 pt=96 )";
    } else {
        launch +=
            "videoconvert ! videocrop name=even ! capsfilter name=i420 caps=video/x-raw,format=I420,colorimetry=bt601 "
            "! "
            "x264enc tune=zerolatency speed-preset=superfast bitrate=" +
            std::to_string(m_Settings.m_nBitrate) +
            " ! rtph264pay name=pay0 pt=96 config-interval=-1 aggregate-mode=zero-latency )";
    }
    return launch;
}

GstRTSPMediaFactory* CServeServer::NewFactory(CBlock& block, bool raw, bool bayer)
{
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, Launch(block.m_strName, raw, bayer).c_str());
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    // Unicast UDP and TCP interleaved; multicast is not offered (it would leave the networks the
    // server was asked to serve).
    gst_rtsp_media_factory_set_protocols(
        factory, static_cast<GstRTSPLowerTrans>(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP));
    gst_rtsp_media_factory_add_role(factory, camserve::kUserRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN,
                                    TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
    g_signal_connect(factory, "media-configure", G_CALLBACK(OnMediaConfigure), &block);
    return factory;
}

void CServeServer::Mount(CBlock& block, bool bayer)
{
    for (int path : {kH264, kRaw}) {
        if (block.m_pFactories[path] == nullptr) {
            block.m_pFactories[path] = NewFactory(block, path == kRaw, bayer);
        } else if (bayer != block.m_bBayer) {
            // Pipelines made from now on take the other kind of frames; those that run end at
            // the new caps (OnSourceData).
            gst_rtsp_media_factory_set_launch(block.m_pFactories[path],
                                              Launch(block.m_strName, path == kRaw, bayer).c_str());
        }
    }
    block.m_bBayer = bayer;
    if (!block.m_bMounted) {
        const std::string path = "/" + block.m_strName;
        gst_rtsp_mount_points_add_factory(m_pMounts, path.c_str(),
                                          GST_RTSP_MEDIA_FACTORY(g_object_ref(block.m_pFactories[kH264])));
        gst_rtsp_mount_points_add_factory(m_pMounts, (path + "/raw").c_str(),
                                          GST_RTSP_MEDIA_FACTORY(g_object_ref(block.m_pFactories[kRaw])));
        block.m_bMounted = true;
        std::printf("camserve: %s at %s%s (H.264) and %s%s/raw (raw)\n", block.m_strName.c_str(), m_strUrl.c_str(),
                    path.c_str(), m_strUrl.c_str(), path.c_str());
        std::fflush(stdout);
    }
}

void CServeServer::Unmount(CBlock& block)
{
    const std::string path = "/" + block.m_strName;
    gst_rtsp_mount_points_remove_factory(m_pMounts, path.c_str());
    gst_rtsp_mount_points_remove_factory(m_pMounts, (path + "/raw").c_str());
    block.m_bMounted = false;
    std::printf("camserve: %s has no writer, its paths are gone\n", block.m_strName.c_str());
    std::fflush(stdout);
}
