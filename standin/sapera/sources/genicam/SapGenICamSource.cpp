// The GenICam frame source: a camera opened through Aravis, streaming into the grabber buffers.
#include "SapGenICamSource.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "SapGenICamFeatures.h"
#include "SapGenICamGlib.h"
#include "SapSourceFactory.h"

namespace {

// GigE Vision's control port; a UDP socket connected to it learns the local address that the
// system routes to the camera, without sending anything.
constexpr std::uint16_t kGvcpPort = 3956;
// The least receive buffer of a GigE Vision stream socket.
constexpr int kMinSocketBuffer = 4 * 1024 * 1024;
// How long NextFrame waits for a buffer the stream has announced as finished: it is on its way
// into the output queue and arrives within microseconds.
constexpr std::uint64_t kAnnouncedPopUs = 20000;
// NextFrame looks at the output queue at least this often, should a finished buffer ever come
// without its announcement.
constexpr auto kIdleLook = std::chrono::milliseconds(100);
// The longest Stop waits for a frame that is still arriving.
constexpr auto kFrameInProgressWait = std::chrono::milliseconds(500);
// Software triggers that wait for their frames at most; beyond that the camera is not keeping up
// and the oldest are forgotten.
constexpr std::size_t kMostPendingTriggers = 64;

// Now, as Aravis gives a buffer's system timestamp: nanoseconds since 1970.
std::uint64_t SystemNowNs()
{
    // The wall clock is used, not a steady one, because TakeTrigger compares these times with the
    // system timestamps of buffers. Both sides have to count from the same epoch in the same unit,
    // or triggers would be matched to the wrong frames.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Shared by IsLost, StartLocked and NextFrame, so a lost camera is reported in the same words
// whichever call meets it first.
const char kControlLost[] = "the camera stopped answering: control lost";

// The strings of an enumeration feature's available entries; empty when it has none.
std::vector<std::string> EnumerationEntries(ArvCamera* camera, const char* feature)
{
    // On failure the call's error is dropped and count stays 0, so callers see an empty list and
    // report "none" through JoinNames. A missing feature and one without available entries
    // therefore look alike here.
    guint count = 0;
    CArvError error;
    const char** names = arv_camera_dup_available_enumerations_as_strings(camera, feature, &count, error.Out());
    return TakeArvStrings(names, count);
}

// An error while asking counts as "not available". Callers can so use the answer directly to
// choose a path, without handling a failure of the question itself.
bool HasFeature(ArvCamera* camera, const char* feature)
{
    CArvError error;
    return arv_camera_is_feature_available(camera, feature, error.Out()) && !error;
}

// The local IPv4 address from which the system reaches address: true with it set.
bool LocalAddressFor(const std::string& address, std::string& local, std::string& error)
{
    // connect on a datagram socket fixes the peer and makes the system choose a route; getsockname
    // then tells the source address of that route. OpenDevice needs it because Aravis takes the
    // host's interface address along with the camera's. local is written on success only, error on
    // failure only.
    sockaddr_in camera{};
    camera.sin_family = AF_INET;
    camera.sin_port = htons(kGvcpPort);
    if (inet_pton(AF_INET, address.c_str(), &camera.sin_addr) != 1) {
        error = "not an IPv4 address: " + address;
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot make a socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_in mine{};
    socklen_t length = sizeof(mine);
    const bool routed = connect(fd, reinterpret_cast<const sockaddr*>(&camera), sizeof(camera)) == 0 &&
                        getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length) == 0;
    // errno is saved before close, which may overwrite it; the message below would otherwise give
    // the wrong cause.
    const int reason = errno;
    close(fd);
    if (!routed) {
        error = "no route to " + address + ": " + std::strerror(reason);
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &mine.sin_addr, text, sizeof(text));
    local = text;
    return true;
}

// Raises the receive buffer of this process's UDP socket bound to port (the stream's) to bytes,
// beyond net.core.rmem_max where the process may. Aravis applies its own setting only once the
// first packet of a frame has arrived, by when the first frame of a fast camera has overflowed the
// system's default buffer.
void RaiseReceiveBuffer(std::uint16_t port, int bytes)
{
    // The socket is looked for among the process's open descriptors, by its bound port. If the
    // folder cannot be opened, the function returns quietly: the larger buffer is a help against
    // lost packets, not a condition for streaming.
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        return;
    }
    const int own = dirfd(folder);
    while (const dirent* entry = readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which have no digits to parse, the descriptor of the listing itself,
        // and numbers that would not survive the cast to int below.
        if (end == entry->d_name || *end != '\0' || fd == own || fd < 0 || fd > std::numeric_limits<int>::max()) {
            continue;
        }
        sockaddr_in bound{};
        socklen_t length = sizeof(bound);
        int type = 0;
        socklen_t typeLength = sizeof(type);
        // Descriptors that are not sockets fail getsockname and are passed over. The family is
        // tested before the port, since sin_port means something for IPv4 addresses only, and the
        // type test keeps out a TCP socket that happens to have the same port number.
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
            bound.sin_family != AF_INET || ntohs(bound.sin_port) != port ||
            getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM) {
            continue;
        }
        // SO_RCVBUFFORCE may exceed the system limit but needs a privilege. Without it the plain
        // option is tried, which the kernel cuts down to net.core.rmem_max. The result of that
        // second call is not looked at, so a process without the privilege streams with whatever
        // it gets.
        if (setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0) {
            setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
        }
    }
    closedir(folder);
}

// Works in place on packed pixels of three bytes: 10 20 30 becomes 30 20 10. Running it twice
// restores the input, so it must run exactly once per filled buffer; Hand sees to that.
void SwapRedBlue(unsigned char* pixel, std::size_t pixels)
{
    for (std::size_t i = 0; i < pixels; ++i, pixel += 3) {
        const unsigned char red = pixel[0];
        pixel[0] = pixel[2];
        pixel[2] = red;
    }
}

// Works in place on samples of two bytes: 0x12 0x34, which a little-endian host reads as 0x3412,
// becomes 0x34 0x12, read as 0x1234. As with SwapRedBlue, a second run would undo the first.
void SwapBytes16(unsigned char* sample, std::size_t samples)
{
    for (std::size_t i = 0; i < samples; ++i, sample += 2) {
        const unsigned char high = sample[0];
        sample[0] = sample[1];
        sample[1] = high;
    }
}

}  // namespace

const char* SapGenICamMissing() { return nullptr; }

// Parsing comes first, so a faulty configuration is reported before a camera is touched. The
// parsed configuration is then moved into the new source and must not be used here afterwards.
std::unique_ptr<SapFrameSource> SapOpenGenICamSource(const std::vector<SapConfigEntry>& entries,
                                                     const SapLocation& location, std::string& error)
{
    SapGenICamConfig config;
    if (!SapGenICamConfig::Parse(entries, config, error)) {
        return nullptr;
    }
    return SapOpenParsedSource<SapGenICamSource>(std::move(config), location, error);
}

// Stores the configuration and nothing else. The camera is first contacted in Open, which can
// report a failure as text where a constructor could not.
SapGenICamSource::SapGenICamSource(SapGenICamConfig config) : m_Config(std::move(config)) {}

// Teardown runs from the camera inwards: acquisition is stopped, the stream and its thread go,
// then the camera, then the device they were using. Each step tolerates a member that was never
// set, so the destructor also cleans up after an Open that failed half way.
SapGenICamSource::~SapGenICamSource()
{
    std::lock_guard<std::mutex> lock(m_CameraMutex);
    StopCamera(true);
    DestroyStream();
    if (m_pCamera != nullptr) {
        g_object_unref(m_pCamera);
        m_pCamera = nullptr;
    }
    if (m_pDevice != nullptr) {
        // The handler stays connected until the device is finalised with this last reference,
        // which ends its heartbeat thread: no call of OnControlLost can outlive this object.
        if (m_nLostHandler != 0) {
            g_signal_handler_disconnect(m_pDevice, m_nLostHandler);
        }
        g_object_unref(m_pDevice);
        m_pDevice = nullptr;
    }
}

bool SapGenICamSource::Open(const SapLocation& location, std::string& error)
{
    if (location.GetServerIndex() != 0 || location.GetResourceIndex() != 0) {
        error = "SapAcquisition::Create: no camera at server " + std::to_string(location.GetServerIndex()) +
                ", resource " + std::to_string(location.GetResourceIndex()) +
                " (a GenICam camera file names one camera, at server 0, resource 0)";
        return false;
    }
    std::lock_guard<std::mutex> lock(m_CameraMutex);
    // The order matters. Configure needs the device, and ReadGeometry must come after it because
    // pixel format, region and feature lines can change the frame size. The first step that fails
    // sets error and ends the chain; what was opened so far stays in the members for the
    // destructor to release.
    return OpenDevice(error) && Configure(error) && ReadGeometry(error);
}

// Leaves two references behind on success, m_pDevice and m_pCamera, each released by the
// destructor. The fake and address cases make the device first and wrap a camera round it further
// down; the id case gets the camera first and takes the device from it.
bool SapGenICamSource::OpenDevice(std::string& error)
{
    const std::string& name = m_Config.m_strDevice;
    CArvError failure;
    switch (m_Config.m_eDevice) {
        case SapGenICamConfig::Device::kFake:
            m_pDevice = arv_fake_device_new("CAMCTL-FAKE", failure.Out());
            break;
        case SapGenICamConfig::Device::kAddress: {
            std::string local;
            if (!LocalAddressFor(name, local, error)) {
                // error appears on both sides: the cause that LocalAddressFor wrote is built into
                // the longer message before the assignment replaces it.
                error = "SapAcquisition::Create: cannot reach the camera at " + name + ": " + error;
                return false;
            }
            GInetAddress* interfaceAddress = g_inet_address_new_from_string(local.c_str());
            GInetAddress* deviceAddress = g_inet_address_new_from_string(name.c_str());
            if (interfaceAddress != nullptr && deviceAddress != nullptr) {
                m_pDevice = arv_gv_device_new(interfaceAddress, deviceAddress, failure.Out());
            }
            // The two address objects belong to this function and are released whether or not the
            // device could be made, and also when just one of them could be created.
            if (interfaceAddress != nullptr) {
                g_object_unref(interfaceAddress);
            }
            if (deviceAddress != nullptr) {
                g_object_unref(deviceAddress);
            }
            break;
        }
        case SapGenICamConfig::Device::kId:
            m_pCamera = arv_camera_new(name.c_str(), failure.Out());
            if (m_pCamera != nullptr) {
                m_pDevice = arv_camera_get_device(m_pCamera);
                if (m_pDevice != nullptr) {
                    // arv_camera_get_device lends its device without giving a reference. One is
                    // taken here because the destructor unrefs m_pDevice in all cases; without it
                    // the device would be released once too often.
                    g_object_ref(m_pDevice);
                }
            }
            break;
    }
    if (m_pDevice == nullptr) {
        // Aravis may return null without setting an error, for instance when no device matches, so
        // failure is tested before its message is used.
        const std::string reason = failure ? failure.Message() : std::string("no such camera");
        error = "SapAcquisition::Create: no GenICam camera answers at device = " + name + " (" + reason + ")";
        return false;
    }
    m_bGigE = ARV_IS_GV_DEVICE(m_pDevice);
    // The fake camera's stream fills every buffer it is given, whatever AcquisitionStart and
    // AcquisitionStop say: only stopping its thread stops it.
    m_bThreadPerTransfer = ARV_IS_FAKE_DEVICE(m_pDevice);
    // A GigE Vision device can be opened while another application holds control; registers could
    // then be read but not written. Checking now gives one clear message instead of a refused
    // write at some later setting.
    if (m_bGigE && !arv_gv_device_is_controller(ARV_GV_DEVICE(m_pDevice))) {
        error = "SapAcquisition::Create: the camera at device = " + name +
                " is held by another host (it refused control access)";
        return false;
    }
    if (m_pCamera == nullptr) {
        m_pCamera = arv_camera_new_with_device(m_pDevice, failure.Out());
        if (m_pCamera == nullptr) {
            error = "SapAcquisition::Create: the camera at device = " + name + " cannot be used (" +
                    (failure ? failure.Message() : std::string("no reason given")) + ")";
            return false;
        }
    }
    // The handler is given a bare this, so the object must stay at its address while connected.
    // From here on OnControlLost can run on another thread at any moment, and for that reason it
    // touches nothing but what m_Mutex guards.
    m_nLostHandler = g_signal_connect(m_pDevice, "control-lost", G_CALLBACK(OnControlLost), this);
    // Out-of-range values are refused with the feature's bounds rather than written.
    arv_camera_set_range_check_policy(m_pCamera, ARV_RANGE_CHECK_POLICY_ENABLE);
    return true;
}

// Applies the settings in an order in which the later ones depend on the earlier: pixel format,
// region, rate, exposure, gain, packet size, and at last the free feature lines. The first refusal
// ends it with the line of the configuration to blame. Settings already written stay in the
// camera.
bool SapGenICamSource::Configure(std::string& error)
{
    const SapGenICamConfig& config = m_Config;
    CArvError failure;
    // Reads failure when it is called, not when it is made, so it must be called before the next
    // failure.Out(), which frees the error and its message.
    const auto refused = [&](int line, const std::string& what) {
        error = SapConfigFile::LineError(line, what + " refused by the camera: " + failure.Message());
        return false;
    };
    if (config.m_PixelFormat.Given()) {
        const char* name = config.m_PixelFormat.m_Value->m_pszName;
        const std::vector<std::string> offered = EnumerationEntries(m_pCamera, "PixelFormat");
        // The format is looked up among the camera's own entries before it is written, so the
        // message can list what would have been accepted instead of passing on a bare refusal.
        if (std::find(offered.begin(), offered.end(), name) == offered.end()) {
            error =
                SapConfigFile::LineError(config.m_PixelFormat.m_nLine, std::string("pixel_format ") + name +
                                                                           ": the camera offers " + JoinNames(offered));
            return false;
        }
        arv_camera_set_pixel_format_from_string(m_pCamera, name, failure.Out());
        if (failure) {
            return refused(config.m_PixelFormat.m_nLine, std::string("pixel_format ") + name);
        }
    }
    if (config.m_Width.Given() || config.m_Height.Given() || config.m_OffsetX.Given() || config.m_OffsetY.Given()) {
        gint x = 0;
        gint y = 0;
        gint width = 0;
        gint height = 0;
        // The region is written as a whole, so the parts that were not given are filled in with
        // the camera's present values. With only width = 640 given on a camera at 2048 x 1088 from
        // (0, 0), the call below gets 0, 0, 640, 1088.
        arv_camera_get_region(m_pCamera, &x, &y, &width, &height, failure.Out());
        if (failure) {
            error = "SapAcquisition::Create: the camera does not tell its region: " + failure.Message();
            return false;
        }
        x = config.m_OffsetX.Given() ? config.m_OffsetX.m_Value : x;
        y = config.m_OffsetY.Given() ? config.m_OffsetY.m_Value : y;
        width = config.m_Width.Given() ? config.m_Width.m_Value : width;
        height = config.m_Height.Given() ? config.m_Height.m_Value : height;
        arv_camera_set_region(m_pCamera, x, y, width, height, failure.Out());
        if (failure) {
            // Four settings take part in one call and the camera does not say which it minded, so
            // the error points at the furthest down of their lines.
            const int line = std::max(
                {config.m_Width.m_nLine, config.m_Height.m_nLine, config.m_OffsetX.m_nLine, config.m_OffsetY.m_nLine});
            return refused(line, "the region " + std::to_string(width) + " x " + std::to_string(height) + " at (" +
                                     std::to_string(x) + ", " + std::to_string(y) + ")");
        }
    }
    if (config.m_FrameRate.Given()) {
        // The frame-rate feature itself: Aravis's frame-rate call also switches the frame trigger
        // off, and the trigger settings are the parameters' to make.
        const double rate = config.m_FrameRate.m_Value;
        // Two names are in use for the same setting, the newer being tried first. Bounds and value
        // below go to whichever was found, so a camera with just the Abs form is served as well.
        const char* feature = HasFeature(m_pCamera, "AcquisitionFrameRate")      ? "AcquisitionFrameRate"
                              : HasFeature(m_pCamera, "AcquisitionFrameRateAbs") ? "AcquisitionFrameRateAbs"
                                                                                 : nullptr;
        if (feature == nullptr) {
            error = SapConfigFile::LineError(config.m_FrameRate.m_nLine,
                                             "frame_rate: the camera has no "
                                             "AcquisitionFrameRate");
            return false;
        }
        // Where this switch exists, a camera may ignore the rate or refuse to write it while the
        // switch is off, so it goes before the bounds are read and the value is written.
        if (HasFeature(m_pCamera, "AcquisitionFrameRateEnable")) {
            arv_camera_set_boolean(m_pCamera, "AcquisitionFrameRateEnable", TRUE, failure.Out());
        }
        double low = 0.0;
        double high = 0.0;
        // The steps are chained through failure: once one has failed, the later ones are skipped,
        // because their failure.Out() would erase the first error before refused can report it.
        if (!failure) {
            arv_camera_get_float_bounds(m_pCamera, feature, &low, &high, failure.Out());
        }
        if (!failure && (rate < low || rate > high)) {
            char bounds[96];
            std::snprintf(bounds, sizeof(bounds), "frame_rate %g: the camera takes %g to %g frames per second", rate,
                          low, high);
            error = SapConfigFile::LineError(config.m_FrameRate.m_nLine, bounds);
            return false;
        }
        if (!failure) {
            arv_camera_set_float(m_pCamera, feature, rate, failure.Out());
        }
        if (failure) {
            return refused(config.m_FrameRate.m_nLine, "frame_rate");
        }
    }
    if (config.m_Exposure.Given()) {
        arv_camera_set_exposure_time(m_pCamera, config.m_Exposure.m_Value, failure.Out());
        if (failure) {
            return refused(config.m_Exposure.m_nLine, "exposure_us");
        }
    }
    if (config.m_Gain.Given()) {
        arv_camera_set_gain(m_pCamera, config.m_Gain.m_Value, failure.Out());
        if (failure) {
            return refused(config.m_Gain.m_nLine, "gain");
        }
    }
    if (config.m_PacketSize.Given()) {
        if (!m_bGigE) {
            error = SapConfigFile::LineError(config.m_PacketSize.m_nLine,
                                             "packet_size applies to GigE Vision cameras only");
            return false;
        }
        arv_camera_gv_set_packet_size(m_pCamera, config.m_PacketSize.m_Value, failure.Out());
        if (failure) {
            return refused(config.m_PacketSize.m_nLine, "packet_size");
        }
        // A size given by the configuration is kept as it is. Without this, Aravis could negotiate
        // another one when the stream is created and overwrite the setting.
        arv_camera_gv_set_packet_size_adjustment(m_pCamera, ARV_GV_PACKET_SIZE_ADJUSTMENT_NEVER);
    } else if (m_bGigE) {
        // The largest packet that reaches this host, found when the stream is created.
        arv_camera_gv_set_packet_size_adjustment(m_pCamera, ARV_GV_PACKET_SIZE_ADJUSTMENT_ONCE);
    }
    // Written last and in their given order, so a feature line wins over a dedicated setting that
    // touches the same feature, and a selector line takes effect for the lines after it.
    for (const SapGenICamConfig::FeatureSetting& feature : config.m_Features) {
        std::string reason;
        if (!SapGenICamFeatures::Write(m_pDevice, feature.m_strName, feature.m_strValue, reason)) {
            error = SapGenICamConfig::Where(feature) + ": " + reason;
            return false;
        }
    }
    // The camera's abilities are asked once, after the feature lines, and remembered, so that
    // stopping and triggering need no extra questions to the camera.
    m_bHasAbort = HasFeature(m_pCamera, "AcquisitionAbort");
    m_bHasSoftwareTrigger = HasFeature(m_pCamera, "TriggerSoftware");
    m_bHasTriggerMode = HasFeature(m_pCamera, "TriggerMode");
    if (HasFeature(m_pCamera, "TriggerSelector")) {
        const std::vector<std::string> selectors = EnumerationEntries(m_pCamera, "TriggerSelector");
        // True only if FrameStart is among the entries, not merely if the selector exists. The
        // other methods write "FrameStart" whenever this flag is set, and a camera without that
        // entry would refuse it.
        m_bHasTriggerSelector = std::find(selectors.begin(), selectors.end(), "FrameStart") != selectors.end();
    }
    return true;
}

bool SapGenICamSource::ReadGeometry(std::string& error)
{
    CArvError failure;
    gint x = 0;
    gint y = 0;
    gint width = 0;
    gint height = 0;
    arv_camera_get_region(m_pCamera, &x, &y, &width, &height, failure.Out());
    // The format is not asked for when the region has already failed: another failure.Out() would
    // lose the first error. The 0 stands in until the test below returns.
    const ArvPixelFormat code = failure ? 0 : arv_camera_get_pixel_format(m_pCamera, failure.Out());
    if (failure) {
        error = "SapAcquisition::Create: the camera does not tell its geometry: " + failure.Message();
        return false;
    }
    m_pFormat = SapGenICamConfig::FindFormat(static_cast<std::uint32_t>(code));
    if (m_pFormat == nullptr) {
        const char* name = arv_camera_get_pixel_format_as_string(m_pCamera, nullptr);
        char hex[16];
        // The name may be unknown to the node map or to Aravis, so the numeric code is given too:
        // a code of 0x01080001, for example, is printed with its leading zero.
        std::snprintf(hex, sizeof(hex), "0x%08X", static_cast<unsigned>(code));
        error = std::string("SapAcquisition::Create: the camera sends pixel format ") + (name != nullptr ? name : "?") +
                " (" + hex + "), which cannot be stored; give pixel_format = one of " + SapGenICamConfig::FormatNames();
        return false;
    }
    // The product is formed in 64 bits because each int factor may be large: 40000 x 40000 pixels
    // of 2 bytes are 3200000000 bytes, beyond a 32-bit int. The test below then refuses that
    // frame, along with an empty one.
    const long long frameBytes = static_cast<long long>(width) * height * m_pFormat->m_nBytesPerPixel;
    if (width < 1 || height < 1 || frameBytes > std::numeric_limits<std::int32_t>::max()) {
        error = "SapAcquisition::Create: the camera's frame of " + std::to_string(width) + " x " +
                std::to_string(height) + " pixels cannot be stored (at most 2147483647 bytes)";
        return false;
    }
    // From here these values are the contract for the stream: AttachBuffersLocked compares the
    // payload with m_nFrameBytes, and Hand marks a frame as trash if its size or format differs
    // from them.
    m_Geometry.m_nWidth = width;
    m_Geometry.m_nHeight = height;
    m_Geometry.m_nBytesPerPixel = m_pFormat->m_nBytesPerPixel;
    m_Geometry.m_nPixelDepth = m_pFormat->m_nPixelDepth;
    m_Geometry.m_pszFormat = m_pFormat->m_pszFormat;
    m_eConversion = m_Config.ConversionFor(*m_pFormat);
    m_nFrameBytes = static_cast<std::size_t>(frameBytes);
    return true;
}

// Takes m_Mutex itself, so it must not be called with that mutex held. error is changed only when
// the answer is true. A camera may still be lost right after a false answer; the Aravis call that
// follows then reports a failure of its own.
bool SapGenICamSource::IsLost(std::string& error)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_bLost) {
        error = kControlLost;
    }
    return m_bLost;
}

SapFrameSource::Geometry SapGenICamSource::GetGeometry() const { return m_Geometry; }

// To be called with m_CameraMutex held. TriggerMode exists once per trigger type, and the selector
// decides which one a write reaches, so FrameStart is chosen each time: a feature line or another
// caller may have left the selector elsewhere.
bool SapGenICamSource::SetTriggerMode(bool on, std::string& error)
{
    CArvError failure;
    if (m_bHasTriggerSelector) {
        arv_camera_set_string(m_pCamera, "TriggerSelector", "FrameStart", failure.Out());
    }
    if (!failure) {
        arv_camera_set_string(m_pCamera, "TriggerMode", on ? "On" : "Off", failure.Out());
    }
    if (failure) {
        error = std::string("the camera refused TriggerMode ") + (on ? "On" : "Off") + ": " + failure.Message();
        return false;
    }
    return true;
}

// The pattern of the public calls: take m_CameraMutex, do the work in a Locked twin, turn
// std::bad_alloc into a false result. The mutex is not recursive, so code that already holds it
// has to call the Locked twin. Where both mutexes are needed, m_CameraMutex is taken first and
// m_Mutex second.
bool SapGenICamSource::SetParameter(Parameter parameter, std::int32_t value, std::string& error)
{
    std::lock_guard<std::mutex> cameraLock(m_CameraMutex);
    try {
        return SetParameterLocked(parameter, value, error);
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return false;
    }
}

bool SapGenICamSource::SetParameterLocked(Parameter parameter, std::int32_t value, std::string& error)
{
    if (IsLost(error)) {
        return false;
    }
    CArvError failure;
    switch (parameter) {
        case kTriggerMethod:
            // A camera without TriggerMode runs free, so any method but 8 is accepted as it
            // stands, and 8 is refused because nothing would make the camera wait.
            if (!m_bHasTriggerMode) {
                if (value == 8) {
                    error = "the camera has no TriggerMode: it cannot wait for triggers";
                    return false;
                }
            } else if (!SetTriggerMode(value == 8, error)) {
                return false;
            }
            // The camera knows just On and Off, so the number behind Off is kept here for
            // GetParameterLocked. After setting 3 and then 8 the camera reports On and the answer
            // is 8; if the mode is switched off by other means, the answer is 3 again.
            if (value != 8) {
                m_nTriggerSignal = value;
            }
            // The mode decides whether a software trigger belongs to a frame, so the cached flag
            // is refreshed after the change. Triggers still pending are forgotten with it.
            ReadSoftwareTriggered();
            return true;
        case kTriggerEnable:
            m_nTriggerEnable = value;
            return true;
        case kTriggerSource: {
            if (value < 0) {
                error = "trigger source " + std::to_string(value) + ": 0 is Software, 1 and above Line0, Line1, ...";
                return false;
            }
            // The numbers are shifted by one to leave 0 for Software: 1 is Line0 and 3 is Line2.
            // GetParameterLocked does the reverse, and the two must be changed together.
            const std::string name = value == 0 ? std::string("Software") : "Line" + std::to_string(value - 1);
            // A camera without TriggerSource gets an empty list and so falls into the same error
            // as one that lacks this source; the message then ends with "it has none".
            const std::vector<std::string> sources = HasFeature(m_pCamera, "TriggerSource")
                                                         ? EnumerationEntries(m_pCamera, "TriggerSource")
                                                         : std::vector<std::string>();
            if (std::find(sources.begin(), sources.end(), name) == sources.end()) {
                error = "the camera has no trigger source " + name + " (it has " + JoinNames(sources) + ")";
                return false;
            }
            if (m_bHasTriggerSelector) {
                arv_camera_set_string(m_pCamera, "TriggerSelector", "FrameStart", failure.Out());
            }
            if (!failure) {
                arv_camera_set_string(m_pCamera, "TriggerSource", name.c_str(), failure.Out());
            }
            if (failure) {
                error = "the camera refused TriggerSource " + name + ": " + failure.Message();
                return false;
            }
            ReadSoftwareTriggered();
            return true;
        }
        case kExposureTime:
            arv_camera_set_exposure_time(m_pCamera, static_cast<double>(value), failure.Out());
            if (failure) {
                error = "the camera refused an exposure time of " + std::to_string(value) + " us: " + failure.Message();
                return false;
            }
            return true;
        case kParameterCount:
            break;
    }
    error = "unknown parameter";
    return false;
}

bool SapGenICamSource::GetParameter(Parameter parameter, std::int32_t& value, std::string& error)
{
    std::lock_guard<std::mutex> cameraLock(m_CameraMutex);
    try {
        return GetParameterLocked(parameter, value, error);
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return false;
    }
}

bool SapGenICamSource::GetParameterLocked(Parameter parameter, std::int32_t& value, std::string& error)
{
    // Answered before the lost check because the value is held here and needs no camera, so it can
    // still be read after control is lost.
    if (parameter == kTriggerEnable) {
        value = m_nTriggerEnable;
        return true;
    }
    if (IsLost(error)) {
        return false;
    }
    CArvError failure;
    switch (parameter) {
        case kTriggerMethod: {
            if (!m_bHasTriggerMode) {
                value = m_nTriggerSignal;
                return true;
            }
            if (m_bHasTriggerSelector) {
                arv_camera_set_string(m_pCamera, "TriggerSelector", "FrameStart", failure.Out());
            }
            const char* mode = failure ? nullptr : arv_camera_get_string(m_pCamera, "TriggerMode", failure.Out());
            if (failure || mode == nullptr) {
                error = "the camera does not tell its TriggerMode: " + failure.Message();
                return false;
            }
            // Whatever is not exactly "On" counts as off and yields the number last set by
            // kTriggerMethod.
            value = std::strcmp(mode, "On") == 0 ? 8 : m_nTriggerSignal;
            return true;
        }
        case kTriggerSource: {
            if (!HasFeature(m_pCamera, "TriggerSource")) {
                error = "the camera has no TriggerSource";
                return false;
            }
            if (m_bHasTriggerSelector) {
                arv_camera_set_string(m_pCamera, "TriggerSelector", "FrameStart", failure.Out());
            }
            const char* source = failure ? nullptr : arv_camera_get_string(m_pCamera, "TriggerSource", failure.Out());
            if (failure || source == nullptr) {
                error = "the camera does not tell its TriggerSource: " + failure.Message();
                return false;
            }
            int line = 0;
            if (std::strcmp(source, "Software") == 0) {
                value = 0;
            } else if (std::strncmp(source, "Line", 4) == 0 &&
                       SapConfigFile::ParseInt(source + 4, 0, std::numeric_limits<int>::max() - 1, line)) {
                value = line + 1;
            } else {
                error = std::string("the camera's trigger source is ") + source +
                        ", which has no number (0 is Software, n >= 1 Line(n - 1))";
                return false;
            }
            return true;
        }
        case kExposureTime: {
            const double exposure = arv_camera_get_exposure_time(m_pCamera, failure.Out());
            if (failure) {
                error = "the camera does not tell its exposure time: " + failure.Message();
                return false;
            }
            // The camera may hold fractions of a microsecond: 1999.6 is reported as 2000. Values
            // beyond the 32-bit range are clamped before the cast, since converting a double that
            // does not fit is undefined.
            const double rounded = std::round(exposure);
            value = rounded >= 2147483647.0    ? std::numeric_limits<std::int32_t>::max()
                    : rounded <= -2147483648.0 ? std::numeric_limits<std::int32_t>::min()
                                               : static_cast<std::int32_t>(rounded);
            return true;
        }
        case kTriggerEnable:
        case kParameterCount:
            break;
    }
    error = "unknown parameter";
    return false;
}

bool SapGenICamSource::AttachBuffers(unsigned char* const* buffers, int count, std::string& error)
{
    std::lock_guard<std::mutex> cameraLock(m_CameraMutex);
    try {
        return AttachBuffersLocked(buffers, count, error);
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return false;
    }
}

bool SapGenICamSource::AttachBuffersLocked(unsigned char* const* buffers, int count, std::string& error)
{
    if (IsLost(error)) {
        return false;
    }
    // One stream per camera: a second buffer object has to wait until DetachBuffers has taken the
    // first one away. Replacing the stream here would leave the first owner's memory in use by a
    // stream no longer known.
    if (m_pStream != nullptr) {
        error = "the camera streams into another buffer object already";
        return false;
    }
    CArvError failure;
    const guint payload = arv_camera_get_payload(m_pCamera, failure.Out());
    // The camera must send exactly the bytes the caller's buffers were laid out for. A larger
    // payload would not fit into the memory given to arv_buffer_new_full, and a smaller one would
    // leave part of each image stale.
    if (failure || payload != m_nFrameBytes) {
        error = failure ? "the camera does not tell its payload size: " + failure.Message()
                        : "the camera sends " + std::to_string(payload) + " bytes per frame where the frame has " +
                              std::to_string(m_nFrameBytes) + " (chunk data or padding: switch them off)";
        return false;
    }
    try {
        // Both lists are sized before the stream exists, so running out of memory here leaves no
        // stream to take down. The lists go by the caller's buffer index throughout.
        m_Buffers.assign(static_cast<std::size_t>(count), nullptr);
        m_Held.assign(static_cast<std::size_t>(count), 0);
    } catch (const std::bad_alloc&) {
        error = "out of memory for the stream's buffers";
        return false;
    }
    m_pStream = arv_camera_create_stream(m_pCamera, OnStreamEvent, this, failure.Out());
    if (m_pStream == nullptr) {
        error = "the camera cannot stream: " + (failure ? failure.Message() : std::string("no reason given"));
        return false;
    }
    m_bStreamRunning = true;
    // Aravis starts the stream's thread on creation. For the fake camera it is ended at once,
    // before buffers are pushed, so that nothing is written until StartLocked starts it again.
    if (m_bThreadPerTransfer) {
        arv_stream_stop_thread(m_pStream, FALSE);
        m_bStreamRunning = false;
    }
    if (m_bGigE) {
        // Room for two frames, but no less than 4 MiB: a frame of 307200 bytes gets 4194304, one
        // of 2304000 bytes gets 4608000. The cap at half the largest int leaves room for the
        // kernel, which doubles the value it is given.
        const long long wanted = std::max<long long>(kMinSocketBuffer, 2LL * static_cast<long long>(m_nFrameBytes));
        const int bytes = static_cast<int>(std::min<long long>(wanted, std::numeric_limits<int>::max() / 2));
        g_object_set(m_pStream, "socket-buffer", ARV_GV_STREAM_SOCKET_BUFFER_FIXED, "socket-buffer-size", bytes,
                     nullptr);
        RaiseReceiveBuffer(arv_gv_stream_get_port(ARV_GV_STREAM(m_pStream)), bytes);
    }
    // The array of pointers is kept, not copied: Hand compares and converts through it. The caller
    // must leave both the array and the memory it points to in place until DetachBuffers returns.
    m_ppBuffers = buffers;
    for (int i = 0; i < count; ++i) {
        // The index travels as user data, shifted by one so that buffer 0 does not become a null
        // pointer; Hand takes the one off again. Aravis wraps the caller's memory and does not
        // free it. Pushing hands the buffer's reference to the stream, so m_Buffers merely borrows
        // it.
        m_Buffers[static_cast<std::size_t>(i)] =
            arv_buffer_new_full(m_nFrameBytes, buffers[i], GINT_TO_POINTER(i + 1), nullptr);
        arv_stream_push_buffer(m_pStream, m_Buffers[static_cast<std::size_t>(i)]);
    }
    return true;
}

// The camera is told to stop before the stream is dismantled. Once this returns, the stream's
// thread has ended and the caller may free its memory.
void SapGenICamSource::DetachBuffers()
{
    std::lock_guard<std::mutex> cameraLock(m_CameraMutex);
    StopCamera(false);
    DestroyStream();
}

// Needs m_CameraMutex held and acquisition stopped. Without a stream it just clears the lists, so
// it may be called again or after an AttachBuffers that failed.
void SapGenICamSource::DestroyStream()
{
    if (m_pStream != nullptr) {
        // The stream ends its thread when it goes, and insists on one to end.
        if (!m_bStreamRunning) {
            arv_stream_start_thread(m_pStream);
        }
        m_bStreamRunning = false;
        // The stream lets go of the buffers in its queues; those taken and never given back (a
        // transfer deleted from inside its callback) go here.
        g_object_unref(m_pStream);
        m_pStream = nullptr;
        for (std::size_t i = 0; i < m_Buffers.size(); ++i) {
            // m_Held tells who owns a buffer: 0 means it is in one of the stream's queues and went
            // with the stream, anything else that Hand took it out and its reference is ours.
            // Mixing these up would leak a buffer or release it twice.
            if (m_Held[i] != 0 && m_Buffers[i] != nullptr) {
                g_object_unref(m_Buffers[i]);
            }
        }
    }
    m_Buffers.clear();
    m_Held.clear();
    m_ppBuffers = nullptr;
}

bool SapGenICamSource::PrepareTransfer(std::string& error)
{
    std::lock_guard<std::mutex> cameraLock(m_CameraMutex);
    if (m_pStream == nullptr) {
        error = "the camera has no buffers to stream into";
        return false;
    }
    return true;
}

bool SapGenICamSource::Start(std::int64_t, std::string& error)
{
    std::lock_guard<std::mutex> cameraLock(m_CameraMutex);
    try {
        return StartLocked(error);
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return false;
    }
}

// Counters, the interrupt flag and the pending triggers are reset before the camera is started,
// because frames may arrive as soon as it is. With m_bAcquiring already set, the reset is all that
// happens.
bool SapGenICamSource::StartLocked(std::string& error)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_bLost) {
            error = kControlLost;
            return false;
        }
        // An interrupt holds until the next start: NextFrame keeps returning kInterrupted until
        // this line clears the flag.
        m_bInterrupted = false;
    }
    if (m_pStream == nullptr) {
        error = "the camera has no buffers to stream into";
        return false;
    }
    if (!m_bStreamRunning) {
        arv_stream_start_thread(m_pStream);
        m_bStreamRunning = true;
    }
    // Frames finished since the last transfer are not this transfer's.
    while (ArvBuffer* stale = arv_stream_try_pop_buffer(m_pStream)) {
        arv_stream_push_buffer(m_pStream, stale);
    }
    // Frame ids may restart or jump between transfers. Forgetting the last one makes the first
    // frame a new starting point, so the jump is not counted as loss. m_Missing is emptied for the
    // same reason: an old id must not match a new frame.
    m_bLastFrameId = false;
    m_nDropped = 0;
    m_Missing.fill(0);
    ReadSoftwareTriggered();
    guint64 completed = 0;
    guint64 failures = 0;
    // The stream's statistics run on over its whole life, so the underruns so far are noted here
    // and GetDropped subtracts them. The other two values are required by the call but not used.
    arv_stream_get_statistics(m_pStream, &completed, &failures, &m_nUnderrunsAtStart);
    if (m_bAcquiring) {
        return true;  // started again from inside the callback: the camera never stopped
    }
    CArvError failure;
    if (HasFeature(m_pCamera, "AcquisitionMode")) {
        // Cameras keep settings between connections: another program may have left SingleFrame.
        arv_camera_set_acquisition_mode(m_pCamera, ARV_ACQUISITION_MODE_CONTINUOUS, failure.Out());
    }
    arv_camera_start_acquisition(m_pCamera, failure.Out());
    if (failure) {
        error = "the camera refused to start: " + failure.Message();
        return false;
    }
    m_bAcquiring = true;
    return true;
}

// Turns a finished buffer into a Frame and marks it as held, after which Release has to give it
// back. A damaged frame is still handed over, as trash, so the caller sees it and its buffer
// returns to the stream.
bool SapGenICamSource::Hand(ArvBuffer* buffer, Frame& frame)
{
    const int index = GPOINTER_TO_INT(arv_buffer_get_user_data(buffer)) - 1;
    if (index < 0 || static_cast<std::size_t>(index) >= m_Buffers.size() ||
        m_Buffers[static_cast<std::size_t>(index)] != buffer) {
        return false;  // not one of ours: every buffer of the stream is, so this is not reached
    }
    // Set before anything else is done with the buffer: Release ignores an index that is not held,
    // and such a buffer would be missing from the stream for good.
    m_Held[static_cast<std::size_t>(index)] = 1;
    size_t size = 0;
    const void* data = arv_buffer_get_data(buffer, &size);
    // The tests are ordered: width, height and pixel format have meaning for image payloads only,
    // so the payload type is tested ahead of them. Any mismatch with the geometry read in Open
    // makes the frame trash, for example after a region changed behind this class.
    const bool complete = arv_buffer_get_status(buffer) == ARV_BUFFER_STATUS_SUCCESS &&
                          arv_buffer_get_payload_type(buffer) == ARV_BUFFER_PAYLOAD_TYPE_IMAGE &&
                          data == m_ppBuffers[index] && size == m_nFrameBytes &&
                          arv_buffer_get_image_width(buffer) == m_Geometry.m_nWidth &&
                          arv_buffer_get_image_height(buffer) == m_Geometry.m_nHeight &&
                          static_cast<std::uint32_t>(arv_buffer_get_image_pixel_format(buffer)) == m_pFormat->m_nCode;
    if (complete) {
        // Converted here, in the caller's own memory, once per fill. An incomplete frame is left
        // as it arrived, since its content may not have the layout the conversion expects.
        Convert(m_ppBuffers[index]);
    }
    frame.m_nBuffer = index;
    frame.m_pData = nullptr;
    frame.m_bTrash = !complete;
    frame.m_bAddress = true;
    const guint64 timestamp = arv_buffer_get_timestamp(buffer);
    // Some cameras give no timestamp of their own; the host's time of arrival then takes its
    // place. The two clocks need not agree, so trigger matching below uses the system time alone.
    frame.m_nTimestamp = timestamp != 0 ? timestamp : arv_buffer_get_system_timestamp(buffer);
    frame.m_nFrameId = arv_buffer_get_frame_id(buffer);
    const guint64 systemTime = arv_buffer_get_system_timestamp(buffer);
    frame.m_nTrigger = TakeTrigger(systemTime != 0 ? systemTime : SystemNowNs());
    // Trash frames are counted too: their id did arrive, so skipping them would make the next good
    // frame report them as lost.
    CountLost(frame.m_nFrameId);
    return true;
}

// The count of pixels is formed in size_t to avoid an int overflow on large frames. For 16-bit
// formats it is also the count of samples, one to a pixel.
void SapGenICamSource::Convert(unsigned char* data) const
{
    const std::size_t pixels = static_cast<std::size_t>(m_Geometry.m_nWidth) * m_Geometry.m_nHeight;
    switch (m_eConversion) {
        case SapGenICamConfig::Conversion::kSwapRedBlue:
            SwapRedBlue(data, pixels);
            break;
        case SapGenICamConfig::Conversion::kSwapBytes16:
            SwapBytes16(data, pixels);
            break;
        case SapGenICamConfig::Conversion::kNone:
            break;
    }
}

// Waits without m_CameraMutex, so parameters can be set and triggers fired meanwhile. The stream
// and the buffer lists are used unlocked, which means that buffers must not be attached or
// detached while a call is running.
SapFrameSource::Next SapGenICamSource::NextFrame(Frame& frame, std::string& reason)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    // The counter is read before the queue is first looked at. A frame finishing between that look
    // and the wait then makes m_nCompleted differ from seen, and the wait ends at once instead of
    // missing it.
    std::uint64_t seen = m_nCompleted;
    lock.unlock();
    for (;;) {
        ArvBuffer* buffer = arv_stream_try_pop_buffer(m_pStream);
        // Taking m_Mutex after the buffer also orders the stream thread's writes into it (done
        // before it announced the buffer under this mutex) before the reads that follow.
        lock.lock();
        // An interrupt takes precedence over a frame that is ready. The buffer popped a moment ago
        // goes back to be filled again, since it would otherwise be lost to the stream.
        if (m_bInterrupted) {
            lock.unlock();
            if (buffer != nullptr) {
                arv_stream_push_buffer(m_pStream, buffer);
            }
            return Next::kInterrupted;
        }
        // A ready frame is handed out before the loss of the camera is considered, so frames that
        // were complete when control was lost still reach the caller.
        if (buffer != nullptr) {
            lock.unlock();
            if (Hand(buffer, frame)) {
                return Next::kFrame;
            }
            // The code below, down to the wait, needs the lock held, whichever way this branch is
            // left.
            lock.lock();
        }
        if (m_bLost) {
            try {
                // The message may be too long for a string without an allocation. If memory is
                // short, the end is reported without a reason rather than by an exception.
                reason = kControlLost;
            } catch (const std::bad_alloc&) {
                reason.clear();
            }
            return Next::kEnded;
        }
        // The predicate covers a spurious wake-up as well as an event that came before the wait
        // began. When the time runs out instead, nothing is announced and the loop looks at the
        // queue again.
        m_Changed.wait_for(lock, kIdleLook, [&] { return m_bInterrupted || m_bLost || m_nCompleted != seen; });
        const bool announced = m_nCompleted != seen && !m_bInterrupted && !m_bLost;
        // One wake-up may stand for several frames. One of them is popped below; the others lie in
        // the queue and are found by the first look of the following calls.
        seen = m_nCompleted;
        lock.unlock();
        if (announced) {
            buffer = arv_stream_timeout_pop_buffer(m_pStream, kAnnouncedPopUs);
            if (buffer != nullptr) {
                // Up to 20 ms may have passed in the pop, so the interrupt is looked at once more
                // before the frame is handed out. If no buffer came in that time, the loop simply
                // goes round again.
                lock.lock();
                const bool interrupted = m_bInterrupted;
                lock.unlock();
                if (interrupted) {
                    arv_stream_push_buffer(m_pStream, buffer);
                    return Next::kInterrupted;
                }
                if (Hand(buffer, frame)) {
                    return Next::kFrame;
                }
            }
        }
    }
}

// A frame released twice, one with an index out of range, or one left over after DetachBuffers is
// ignored. Pushing the same buffer twice would let the stream fill it while a caller is still
// reading.
void SapGenICamSource::Release(const Frame& frame)
{
    const int index = frame.m_nBuffer;
    if (index < 0 || static_cast<std::size_t>(index) >= m_Buffers.size() ||
        m_Held[static_cast<std::size_t>(index)] == 0) {
        return;
    }
    // Cleared before the push: from then on the stream owns the buffer, and DestroyStream must not
    // release it as well.
    m_Held[static_cast<std::size_t>(index)] = 0;
    {
        // Orders this thread's reads of the buffer before the stream thread fills it again (it
        // takes the mutex when it starts a buffer).
        std::lock_guard<std::mutex> lock(m_Mutex);
    }
    arv_stream_push_buffer(m_pStream, m_Buffers[static_cast<std::size_t>(index)]);
}

// Needs m_CameraMutex held. The camera is told first and the wait comes after, since a camera
// still sending would begin new frames all the time. Calling it on a stopped camera is allowed and
// sends no command.
void SapGenICamSource::StopCamera(bool abort)
{
    bool lost = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        lost = m_bLost;
    }
    // A lost camera is not spoken to: each command would run into its timeout before failing.
    if (m_bAcquiring && !lost) {
        CArvError failure;
        if (abort && m_bHasAbort) {
            arv_camera_abort_acquisition(m_pCamera, failure.Out());
        }
        // Stop is the fallback for a camera without AcquisitionAbort and for one that refused it.
        // An error from stopping itself is dropped, as the callers have no way to report it.
        if (!abort || !m_bHasAbort || failure) {
            arv_camera_stop_acquisition(m_pCamera, failure.Out());
        }
    }
    m_bAcquiring = false;
    // A frame still arriving goes on into its buffer: wait for it, so that nothing writes the
    // buffers between transfers (SapBuffer::Clear). A frame whose packets stopped coming ends as
    // failed within the stream's frame retention.
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // wait_for gives m_Mutex up while it sleeps; the stream thread needs it to announce the
        // end of the frame. A lost camera ends the wait early, and half a second ends it in any
        // case.
        m_Changed.wait_for(lock, kFrameInProgressWait, [this] { return m_nInProgress == 0 || m_bLost; });
    }
    if (m_bThreadPerTransfer && m_pStream != nullptr && m_bStreamRunning) {
        arv_stream_stop_thread(m_pStream, FALSE);
        m_bStreamRunning = false;
    }
}

void SapGenICamSource::Stop()
{
    std::lock_guard<std::mutex> cameraLock(m_CameraMutex);
    StopCamera(false);
}

void SapGenICamSource::Abort()
{
    std::lock_guard<std::mutex> cameraLock(m_CameraMutex);
    StopCamera(true);
}

// Takes m_Mutex alone, so it gets through even while another thread holds m_CameraMutex in a slow
// camera call. The flag is set under the mutex so that NextFrame cannot check it and fall asleep
// in between.
void SapGenICamSource::Interrupt()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bInterrupted = true;
    m_Changed.notify_all();
}

// GigE Vision cameras answer from the gaps found by CountLost. For others the stream's underruns
// since the start are used: 12 at the start and 15 now give 3. Should the total be below the start
// value, 0 is returned rather than a wrapped unsigned number.
std::uint64_t SapGenICamSource::GetDropped() const
{
    if (m_bGigE || m_pStream == nullptr) {
        return m_nDropped;
    }
    guint64 completed = 0;
    guint64 failures = 0;
    guint64 underruns = 0;
    arv_stream_get_statistics(m_pStream, &completed, &failures, &underruns);
    return underruns >= m_nUnderrunsAtStart ? underruns - m_nUnderrunsAtStart : 0;
}

void SapGenICamSource::CountLost(std::uint64_t frameId)
{
    // A GigE Vision camera's frame ids run on by one per frame it sent, lost ones included; its
    // 16-bit ids run 1 to 65535 and wrap round. Its stream counts underruns per packet, so the
    // gaps are what tells frames lost for want of a free buffer or on the way. Other streams
    // (USB3 Vision, the fake camera) count their underruns per frame.
    if (!m_bGigE || frameId == 0) {
        return;  // a frame whose id is not known
    }
    // The first known id of a transfer has nothing to be compared with, so it is just remembered.
    // Frames lost before it do not show up in the count.
    if (!m_bLastFrameId) {
        m_nLastFrameId = frameId;
        m_bLastFrameId = true;
        return;
    }
    const std::uint64_t last = m_nLastFrameId;
    // How far on the id is: 16-bit ids on their circle of 65535, wider ones on the line. An id
    // more than half the circle on is an earlier one that came late.
    const bool narrow = last <= 0xFFFF && frameId <= 0xFFFF;
    // Narrow example: after 65534 comes 2, so (2 + 65535 - 65534) % 65535 = 3, and two ids between
    // are lost. For 8 after 10 the result is 65533, more than half the circle, so the frame counts
    // as late. In the wide case an earlier id wraps to a huge number, and for that reason the test
    // below compares the ids themselves.
    const std::uint64_t ahead = narrow ? (frameId + 0xFFFF - last) % 0xFFFF : frameId - last;
    if (narrow ? ahead != 0 && ahead < 0x8000 : frameId > last) {
        // The ids between are lost; the latest of them are kept, should one come late after all.
        std::uint64_t id = last;
        for (std::uint64_t i = 1; i < ahead; ++i) {
            // Walks through the missing ids with the same wrap as the camera's, from 65535 to 1
            // and leaving out 0. In the example of 65534 followed by 2 it visits 65535 and 1.
            id = narrow && id == 0xFFFF ? 1 : id + 1;
            ++m_nDropped;
            // A ring: when it is full, the oldest id is overwritten. That id stays in the count
            // and can no longer be taken back should its frame arrive after all.
            m_Missing[m_nMissingNext] = id;
            m_nMissingNext = (m_nMissingNext + 1) % m_Missing.size();
        }
        m_nLastFrameId = frameId;
        return;
    }
    // An earlier frame after later ones (a failed frame the stream closed late), or one that came
    // twice: only one counted lost is here after all.
    for (std::uint64_t& missing : m_Missing) {
        if (missing == frameId) {
            // 0 marks a free place, which cannot match a frame because id 0 was turned away at the
            // top. Clearing the entry makes a second arrival of the same id find nothing, so the
            // count goes down once per lost frame.
            missing = 0;
            --m_nDropped;
            break;
        }
    }
}

bool SapGenICamSource::FireSoftwareTrigger(std::uint64_t trigger, std::string& error)
{
    std::lock_guard<std::mutex> cameraLock(m_CameraMutex);
    try {
        return FireSoftwareTriggerLocked(trigger, error);
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return false;
    }
}

// Needs m_CameraMutex held, and leaves the selector on FrameStart. The camera is asked before
// m_Mutex is taken, so that the stream thread does not wait for a network answer in its callbacks.
// If the answer is unclear, the result is false and frames are given trigger 0.
void SapGenICamSource::ReadSoftwareTriggered()
{
    bool triggered = false;
    if (m_bHasTriggerMode && HasFeature(m_pCamera, "TriggerSource")) {
        CArvError failure;
        if (m_bHasTriggerSelector) {
            arv_camera_set_string(m_pCamera, "TriggerSelector", "FrameStart", failure.Out());
        }
        const char* mode = failure ? nullptr : arv_camera_get_string(m_pCamera, "TriggerMode", failure.Out());
        const bool on = !failure && mode != nullptr && std::strcmp(mode, "On") == 0;
        const char* source = on ? arv_camera_get_string(m_pCamera, "TriggerSource", failure.Out()) : nullptr;
        triggered = on && !failure && source != nullptr && std::strcmp(source, "Software") == 0;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bSoftwareTriggered = triggered;
    // Triggers noted under the former settings would otherwise be matched with frames that they
    // did not cause.
    m_PendingTriggers.clear();
}

// Takes out all triggers fired no later than the frame's time and returns the latest of them, or 0
// for none. With trigger 5 at time 100 and 6 at 200, a frame at 150 gets 5 and leaves 6 waiting; a
// frame at 250 gets 6, and 5 is dropped as one whose frame never came.
std::uint64_t SapGenICamSource::TakeTrigger(std::uint64_t systemTime)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::uint64_t trigger = 0;
    while (!m_PendingTriggers.empty() && m_PendingTriggers.front().second <= systemTime) {
        trigger = m_PendingTriggers.front().first;
        m_PendingTriggers.pop_front();
    }
    return trigger;
}

bool SapGenICamSource::FireSoftwareTriggerLocked(std::uint64_t trigger, std::string& error)
{
    if (IsLost(error)) {
        return false;
    }
    if (!m_bHasSoftwareTrigger) {
        error = "the camera has no TriggerSoftware";
        return false;
    }
    // Noted before it is executed: the frame may begin to arrive before the call returns.
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Noted only while the camera waits for software triggers. Otherwise the command goes out
        // all the same, but the frames have other causes and must not carry its number.
        if (m_bSoftwareTriggered) {
            if (m_PendingTriggers.size() >= kMostPendingTriggers) {
                m_PendingTriggers.pop_front();
            }
            m_PendingTriggers.emplace_back(trigger, SystemNowNs());
        }
    }
    CArvError failure;
    arv_camera_software_trigger(m_pCamera, failure.Out());
    if (failure) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The entry is withdrawn only if it is still the newest: it may not have been noted at
        // all, or a frame may have taken it already.
        if (!m_PendingTriggers.empty() && m_PendingTriggers.back().first == trigger) {
            m_PendingTriggers.pop_back();
        }
        error = "the camera refused TriggerSoftware: " + failure.Message();
        return false;
    }
    return true;
}

// The common frame of the three feature calls: lock the camera, refuse when it is lost, run the
// operation, turn std::bad_alloc into an error. The operation runs with m_CameraMutex held, as the
// node map requires, and so must not call a public method that locks it again.
template <typename Operation>
bool SapGenICamSource::WithFeatures(std::string& error, Operation operation)
{
    std::lock_guard<std::mutex> cameraLock(m_CameraMutex);
    try {
        return !IsLost(error) && operation();
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return false;
    }
}

bool SapGenICamSource::DescribeFeatures(const std::string& pattern, std::string& text, std::string& error)
{
    return WithFeatures(error, [&] {
        text = SapGenICamFeatures::Describe(m_pDevice, pattern);
        return true;
    });
}

bool SapGenICamSource::ReadFeature(const std::string& name, std::string& value, std::string& error)
{
    return WithFeatures(error, [&] { return SapGenICamFeatures::Read(m_pDevice, name, value, error); });
}

bool SapGenICamSource::SaveFeatures(std::string& file, std::string& error)
{
    return WithFeatures(error, [&] {
        const SapGenICamConfig& config = m_Config;
        std::string text =
            "# The features of the camera at device = " + config.m_strDevice +
            ", as they were when saved: this file restores them.\nsource = genicam\ndevice = " + config.m_strDevice +
            "\n";
        // The byte order is a setting of this program, not a feature of the camera, so Save cannot
        // supply it and it is carried over from the configuration.
        if (config.m_bMono16BigEndian) {
            text += "mono16_endian = big\n";
        }
        // Carried over because Save leaves out the transport layer's features. When it was not
        // given, it is not written, and the next opening finds the packet size for itself again.
        if (config.m_PacketSize.Given()) {
            text += "packet_size = " + std::to_string(config.m_PacketSize.m_Value) + "\n";
        }
        // The file text is assigned in one step at the end, so if memory runs out on the way, the
        // caller's string keeps its former content.
        file = text + SapGenICamFeatures::Save(m_pDevice);
        return true;
    });
}

// Runs on the stream's thread. Kinds of event other than these two, such as the thread's start and
// end, pass without effect.
void SapGenICamSource::OnStreamEvent(void* self, ArvStreamCallbackType type, ArvBuffer*)
{
    auto* source = static_cast<SapGenICamSource*>(self);
    if (type == ARV_STREAM_CALLBACK_TYPE_BUFFER_DONE) {
        std::lock_guard<std::mutex> lock(source->m_Mutex);
        ++source->m_nCompleted;
        // A buffer may be reported as done without having been started, and the test keeps the
        // count from going below zero. StopCamera waits for it to reach 0.
        if (source->m_nInProgress > 0) {
            --source->m_nInProgress;
        }
        source->m_Changed.notify_all();
    } else if (type == ARV_STREAM_CALLBACK_TYPE_START_BUFFER) {
        // Taking the mutex also orders the transfer's last reads of this buffer (before it gave
        // it back under this mutex) before the writes that follow.
        std::lock_guard<std::mutex> lock(source->m_Mutex);
        ++source->m_nInProgress;
    }
}

// Called from Aravis's thread. The notification wakes NextFrame and StopCamera, which both have
// m_bLost in their wait conditions and would otherwise sleep until their time is up.
void SapGenICamSource::OnControlLost(ArvDevice*, void* self)
{
    auto* source = static_cast<SapGenICamSource*>(self);
    std::lock_guard<std::mutex> lock(source->m_Mutex);
    source->m_bLost = true;
    source->m_Changed.notify_all();
}
