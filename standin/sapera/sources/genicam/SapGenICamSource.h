// SapGenICamSource: a GigE Vision or USB3 Vision camera, through Aravis 0.8, as a frame source.
#pragma once

#include <arv.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "SapFrameSource.h"
#include "SapGenICamConfig.h"

// The camera of a configuration file with source = genicam (Linux builds that find Aravis 0.8;
// elsewhere the source is refused with the reason). Its keys:
//   device = fake | A.B.C.D | ID (required):
//     fake     Aravis's in-process fake camera (its Fake interface): no network at all.
//     A.B.C.D  the GigE Vision camera at this IPv4 address, opened directly from the local
//              address the system routes to it; nothing is discovered.
//     ID       any other value is an Aravis device id (as arv-tool-0.8 lists them, e.g.
//              "Aravis-Fake-GV01"). Finding a camera by id discovers devices on every interface,
//              GigE Vision by broadcast: name a network camera by its address where you can.
//   width, height (1-65535), offset_x, offset_y (0-65535): the region of interest.
//   pixel_format = Mono8 | Mono16 | RGB8 | BGR8 | BayerRG8 | BayerGR8 | BayerGB8 | BayerBG8.
//   frame_rate (frames per second, above 0), exposure_us (microseconds, above 0), gain (the
//   camera's own units, Gain or GainRaw), packet_size (bytes; GigE Vision cameras only).
//   mono16_endian = little (default) | big: the byte order of the camera's 16-bit samples
//     (Aravis's fake cameras send big-endian samples under the Mono16 name).
//   feature.NAME = VALUE (any number, a name may come again): any feature of the camera's node
//     map, written with the node's own type (SapGenICamFeatures.h: integer, float, enumeration
//     entry, true or false, string, or execute for a command such as UserSetLoad), in the order
//     the file gives them, after the keys above; then the settings of SapSimulator::SetFeatures.
//     A feature the camera does not have, one not writable now, or a value it refuses makes
//     Create fail with the line and the camera's reason ("line 9: GainRaw takes 0 to 10, not 99").
// Create writes each key given to the camera (pixel format, region, frame rate, exposure, gain,
// packet size), so that the camera's refusal names the file's line (frame_rate is written to
// AcquisitionFrameRate or AcquisitionFrameRateAbs, with AcquisitionFrameRateEnable set where the
// camera has it, and leaves the trigger settings alone); a key not given leaves the
// camera's own value, which cameras keep between connections. The geometry is then read back
// from the camera: width, height, and bytes per pixel and pixel depth of its pixel format;
// Create refuses a camera whose format is none of the above. Frames are stored as: Mono8 and
// Bayer*8 as sent, 1 byte per pixel (Bayer raw, not demosaiced); Mono16 as 2 bytes little-endian
// (big-endian samples are swapped in place); RGB8 as blue, green, red, as every 3-byte pixel of
// the system (swapped in place); BGR8 as sent. SapBuffer::GetFormatName says "mono8", "mono16",
// "bgr8" or "bayer_rg8" (gr, gb, bg).
//
// The location must be server 0, resource 0: a file names one camera. Create fails with the
// reason when the camera does not answer or another host holds its control channel.
//
// Streaming: the grabber buffers are what Aravis fills (one Aravis buffer wraps each), in the
// order its stream returns them. A frame that arrives incomplete or failed (missing packets, a
// timeout, another size or format) is delivered as trash in its buffer; frames that never arrive
// (no buffer was free, or all their packets were lost) count in SapBuffer's frames lost since the
// start (GigE Vision: the gaps in the camera's frame ids; others: the stream's underruns). The
// transfer counts the frames of a Snap: the camera runs in Continuous mode, and frames after the
// count are discarded. Freeze ends with AcquisitionStop, Abort with AcquisitionAbort where the
// camera has it (otherwise AcquisitionStop); either waits for a frame still arriving. For GigE
// Vision the packet size is negotiated with the camera when the buffers are created, unless
// packet_size is given, and the stream socket's receive buffer is raised to twice the frame size,
// at least 4 MiB, before the first packet (the kernel caps it at net.core.rmem_max for a normal
// user: raise that for frames above half of it). A camera that stops answering (unplugged,
// switched off, its process killed: the device's control is lost, which Aravis notices within
// about six seconds) ends the transfer with the reason "the camera stopped answering: control
// lost"; every later start and parameter is refused with it. Destroying the buffer and
// acquisition objects of such a camera takes about five seconds more: Aravis's last writes to a
// GigE Vision camera (its stream channel, its control) time out.
//
// Parameters:
//   0x082C0004 (trigger signal): 8 sets TriggerSelector = FrameStart, TriggerMode = On (the
//     camera waits for a trigger per frame); any other value sets TriggerMode = Off (free-running).
//     Read back as 8 while the camera's FrameStart trigger is On, otherwise as the last other value
//     written (1 at first). A camera without TriggerMode refuses 8 and takes the other values.
//   0x084D0004 (trigger enable): stored only.
//   0x08620004 (trigger source): 0 is TriggerSource = Software, n >= 1 is Line(n - 1); refused
//     when the camera has no such source. Read back from the camera.
//   0x08250004 (exposure time, microseconds): ExposureTime or ExposureTimeAbs, whichever the
//     camera has; read back rounded to a whole microsecond.
// A refusal carries the camera's reason. SapSimulator::FireSoftwareTrigger executes
// TriggerSoftware on the camera (with TriggerSource = Software, one frame per trigger). While the
// camera waits for software triggers (its FrameStart trigger On with TriggerSource = Software, as
// read back at Start and after each trigger parameter), each frame carries the number of the
// trigger that made it: the latest trigger fired before the frame began to arrive (the buffer's
// system timestamp; triggers fired before it that made no frame are dropped). That is exact as
// long as the camera has begun to send a frame before the next trigger is fired (exposure and
// latency shorter than the trigger period); frames in any other mode carry 0.
// SapSimulator::DescribeFeatures, ReadFeature and SaveFeatures reach the node map
// (SapGenICamFeatures.h); a saved camera file names the same device, keeps mono16_endian and
// packet_size as given, and holds the feature lines.
//
// Threads: as SapFrameSource. Every call on the camera's features (Open, the parameters, Start,
// Stop, the software trigger) is serialised by m_CameraMutex, since Aravis's feature tree is not
// safe for concurrent use. Aravis calls OnStreamEvent on its stream thread and OnControlLost on
// the device's heartbeat thread; both only take m_Mutex, which guards the state NextFrame waits
// on. Stop waits for a frame still arriving, so that nothing writes the grabber buffers between
// transfers (SapBuffer::Clear). Aravis's in-process fake camera streams whenever its stream's
// thread runs, so for it the thread runs from Start to Stop only, and Stop waits until the thread
// ends, which it does after its current frame period.
class SapGenICamSource final : public SapFrameSource {
public:
    explicit SapGenICamSource(SapGenICamConfig config);
    ~SapGenICamSource() override;

    // Opens and configures the camera: false with the reason.
    bool Open(const SapLocation& location, std::string& error);

    Geometry GetGeometry() const override;
    bool SetParameter(Parameter parameter, std::int32_t value, std::string& error) override;
    bool GetParameter(Parameter parameter, std::int32_t& value, std::string& error) override;
    bool AttachBuffers(unsigned char* const* buffers, int count, std::string& error) override;
    void DetachBuffers() override;
    bool PrepareTransfer(std::string& error) override;
    bool Start(std::int64_t count, std::string& error) override;
    Next NextFrame(Frame& frame, std::string& reason) override;
    void Release(const Frame& frame) override;
    void Stop() override;
    void Abort() override;
    void Interrupt() override;
    std::uint64_t GetDropped() const override;
    bool FireSoftwareTrigger(std::uint64_t trigger, std::string& error) override;
    bool DescribeFeatures(const std::string& pattern, std::string& text, std::string& error) override;
    bool ReadFeature(const std::string& name, std::string& value, std::string& error) override;
    bool SaveFeatures(std::string& file, std::string& error) override;

private:
    bool OpenDevice(std::string& error);
    bool Configure(std::string& error);
    bool ReadGeometry(std::string& error);
    // Whether the camera's control is lost: true with the reason in error.
    bool IsLost(std::string& error);
    void StopCamera(bool abort);  // with m_CameraMutex held
    void DestroyStream();         // with m_CameraMutex held
    bool SetTriggerMode(bool on, std::string& error);
    // The bodies of the calls of the same names, with m_CameraMutex held; they may throw
    // std::bad_alloc, which the calls turn into a refusal.
    bool SetParameterLocked(Parameter parameter, std::int32_t value, std::string& error);
    bool GetParameterLocked(Parameter parameter, std::int32_t& value, std::string& error);
    bool AttachBuffersLocked(unsigned char* const* buffers, int count, std::string& error);
    bool StartLocked(std::string& error);
    bool FireSoftwareTriggerLocked(std::uint64_t trigger, std::string& error);
    // Reads back whether the camera waits for software triggers, with m_CameraMutex held.
    void ReadSoftwareTriggered();
    // The trigger that made a frame which began to arrive at systemTime (ns since 1970), 0 for none.
    std::uint64_t TakeTrigger(std::uint64_t systemTime);
    // A feature operation with m_CameraMutex held, refused with the reason once the camera is lost.
    template <typename Operation>
    bool WithFeatures(std::string& error, Operation operation);
    // Fills frame from a buffer the stream returned: false for a buffer that is not one of ours.
    bool Hand(ArvBuffer* buffer, Frame& frame);
    void Convert(unsigned char* data) const;
    // Adds the frames missing before this frame id to the frames lost.
    void CountLost(std::uint64_t frameId);

    static void OnStreamEvent(void* self, ArvStreamCallbackType type, ArvBuffer* buffer);
    static void OnControlLost(ArvDevice* device, void* self);

    SapGenICamConfig m_Config;
    Geometry m_Geometry;
    const SapGenICamConfig::PixelFormat* m_pFormat = nullptr;
    SapGenICamConfig::Conversion m_eConversion = SapGenICamConfig::Conversion::kNone;
    std::size_t m_nFrameBytes = 0;

    // The camera and what is known of it; the objects live from Open to destruction.
    std::mutex m_CameraMutex;
    ArvDevice* m_pDevice = nullptr;
    ArvCamera* m_pCamera = nullptr;
    unsigned long m_nLostHandler = 0;
    bool m_bGigE = false;
    bool m_bThreadPerTransfer = false;  // the stream's thread runs from Start to Stop only
    bool m_bHasAbort = false;
    bool m_bHasSoftwareTrigger = false;
    bool m_bHasTriggerMode = false;
    bool m_bHasTriggerSelector = false;
    std::int32_t m_nTriggerSignal = 1;  // the last value of 0x082C0004 other than 8
    std::int32_t m_nTriggerEnable = 0;
    bool m_bAcquiring = false;  // AcquisitionStart sent and not stopped

    // The stream and the Aravis buffers around the grabber buffers, from AttachBuffers to
    // DetachBuffers; the held flags on the transfer's thread while a transfer runs.
    ArvStream* m_pStream = nullptr;
    unsigned char* const* m_ppBuffers = nullptr;
    std::vector<ArvBuffer*> m_Buffers;
    std::vector<char> m_Held;  // taken from the stream and not yet given back
    bool m_bStreamRunning = false;
    // Frames lost since Start: for GigE Vision from the gaps in the frame ids, otherwise from the
    // stream's underruns; on the transfer's thread.
    std::uint64_t m_nUnderrunsAtStart = 0;
    bool m_bLastFrameId = false;
    std::uint64_t m_nLastFrameId = 0;
    std::uint64_t m_nDropped = 0;
    std::array<std::uint64_t, 64> m_Missing{};  // the latest ids counted lost, 0 for none
    std::size_t m_nMissingNext = 0;

    // What NextFrame waits on; guarded by m_Mutex.
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_bInterrupted = false;
    bool m_bLost = false;
    std::uint64_t m_nCompleted = 0;  // buffers the stream has finished, successful or not
    int m_nInProgress = 0;           // buffers the stream has begun and not finished
    // The software triggers fired and not yet matched to a frame (number, when fired, ns since
    // 1970), while the camera waits for software triggers; guarded by m_Mutex.
    bool m_bSoftwareTriggered = false;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> m_PendingTriggers;
};
