// The frame-grabber class library: acquisition, buffer and transfer objects and the transfer
// callback. This stand-in takes its frames from the camera a configuration file names (see
// SapAcquisition): a simulated camera that generates them, or a real camera where the build has
// its library; they arrive on a thread of the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SapParameterIds.h"
#include "SapSimExport.h"
#include "Win32.h"

// Where an acquisition device sits: a server (board) and a resource on it. A value type, used
// on any thread.
class SAPSIM_API SapLocation {
public:
    SapLocation(int serverIndex = 0, int resourceIndex = 0) noexcept;
    int GetServerIndex() const noexcept;    // as constructed
    int GetResourceIndex() const noexcept;  // as constructed

private:
    int m_nServerIndex;
    int m_nResourceIndex;
};

class SapXferCallbackInfo;
typedef void (*SapXferCallback)(SapXferCallbackInfo* info);
typedef void (*SapAcqCallback)(void* info);

// Every object below reports failure as FALSE (0) and then changes nothing; the reason is kept
// as SapSimulator::GetLastError(). Create is refused while the created flag is set, Destroy
// while it is clear. The created flag (operator bool) is read without a call.

// The camera. Create() reads the configuration file and opens the camera it names. The file is
// text lines of "key = value" ('#' starts a comment; blank lines, a UTF-8 byte-order mark and the
// spaces around keys and values are ignored; a key given twice takes its later value; only a
// regular file of at most 1 MiB is read). The key source picks the camera:
//   source = simulated (the default), genicam or gstreamer.
// The simulated camera takes these keys, each optional:
//   width (1-65535) = 640, height (1-65535) = 480, bytes_per_pixel (1-8) = 1,
//   pixel_depth (1-64, at most 8 x bytes_per_pixel) = 8 x bytes_per_pixel,
//   frame_rate (frames per second: 0, as fast as possible, or from 0.001) = 30,
//   pattern = gradient | bars | checker | noise | black,
//   stamp = bytes (the frame number in the frame's first four bytes only) | blocks (also drawn
//   over the top-left corner as 32 black and white squares, 32 x 32 pixels where they fit, that
//   survive lossy compression; SapSimPattern.h gives the layout), servers = 1, resources = 1,
//   fail = none | acquisition | buffer | transfer | start | freeze,
//   trash = 1-based frame numbers delivered as trash, no_address = 1-based frame numbers whose
//   GetAddress fails (comma-separated lists; frames are counted from each start).
// The frame (width x height x bytes_per_pixel) must fit 2147483647 bytes. A missing file, an
// unknown key, a bad value or a location outside the configured servers and resources makes
// Create() return 0, e.g. with "line 3: width must be 1 to 65535". The keys of the real cameras
// are given where their sources are described (SapGenICamSource.h: GigE Vision and USB3 Vision
// cameras through Aravis, Linux only; SapGStreamerSource.h); a build without a camera's library
// refuses its source with the reason.
//
// Parameters: SetParameter stores any of the known identifiers (SapParameterIds.h: 0x082C0004,
// 0x084D0004 and 0x08620004, the trigger settings, and 0x08250004, the exposure time in
// microseconds) and GetParameter writes it back as a 32-bit value; an unknown identifier is
// refused, and so is either call before Create. For the simulated camera Create sets them to 1, 0, 0 and 10000; it
// is free-running: trigger values are only stored. The exposure time scales the brightness of the
// generated pattern: at 10000 the pattern shows at full scale, brightness is proportional to the
// time and saturates above it, and 0 or less gives black frames. A real camera takes the values
// as its source says, and refuses what it cannot do.
//
// Threads: host threads. SetParameter may be called while a transfer runs; the new exposure
// applies from the next frame.
class SAPSIM_API SapAcquisition {
public:
    // Copies the path; nothing can fail before Create.
    SapAcquisition(SapLocation location, const char* configFile, int eventType = 0, SapAcqCallback callback = nullptr,
                   void* context = nullptr);
    virtual ~SapAcquisition();
    SapAcquisition(const SapAcquisition&) = delete;
    SapAcquisition& operator=(const SapAcquisition&) = delete;

    // Reads the configuration file and opens the camera at the location: TRUE, or FALSE (above).
    virtual BOOL Create();
    // Closes the camera: TRUE; FALSE when not created. Destroy the transfer and buffer objects
    // made on it first.
    virtual BOOL Destroy();
    // The created flag: set once Create has succeeded, until Destroy.
    explicit operator bool() const noexcept { return m_bCreated; }

    // Stores a known parameter (updateNow is not read): TRUE; FALSE before Create or unknown.
    BOOL SetParameter(int parameterId, int value, BOOL updateNow = TRUE);
    // Writes the parameter's 32-bit value to *value: TRUE; FALSE before Create or unknown.
    BOOL GetParameter(int parameterId, void* value) const;

protected:
    bool m_bCreated;

private:
    friend class SapBuffer;
    friend class SapTransfer;
    struct Impl;
    Impl* m_pImpl;
};

// What the camera told of the frame in the buffer filled last, beyond its pixels. This is the
// stand-in's own addition to the class library's interface.
struct SapFrameInfo {
    std::uint64_t m_nTimestamp;  // the camera's own timestamp (nanoseconds where known), 0 when it gives none
    std::uint64_t m_nFrameId;    // the camera's own frame id, 0 when it gives none
    std::uint64_t m_nDropped;    // frames the camera's source lost since the start, before this one
    std::uint64_t m_nTrigger;    // the camera's software trigger that made it (SapSimulator::FireSoftwareTrigger,
                                 // 1 for its first since the camera was opened); 0 when no such trigger did
};

// The grabber buffers into which the transfer places frames: count buffers of the camera's
// geometry, packed rows (pitch = width x bytes per pixel), zeroed by Create. Create needs a
// created source node, takes the geometry from it, and is refused for a count below 1 and for
// buffers that together exceed half of the machine's physical memory. The simulated camera fills
// them round robin, 0, 1, ..., count - 1, 0, ...; a real camera in the order its stream returns
// them.
//
// Threads: host threads, and the transfer's callback (GetIndex, GetAddress, ReleaseAddress).
// Clear, ResetIndex and Destroy are for when no transfer into the buffers runs. Destroy the
// transfer before its buffer object.
class SAPSIM_API SapBuffer {
public:
    // Nothing is allocated before Create; type and location are recorded only.
    SapBuffer(int count, SapAcquisition* sourceNode, int type = -1, SapLocation location = SapLocation(0, 0));
    virtual ~SapBuffer();
    SapBuffer(const SapBuffer&) = delete;
    SapBuffer& operator=(const SapBuffer&) = delete;

    virtual BOOL Create();   // allocates the buffers: TRUE, or FALSE (above)
    virtual BOOL Destroy();  // frees them: TRUE; FALSE when not created
    explicit operator bool() const noexcept { return m_bCreated; }

    int GetCount() const;  // the count given at construction
    // The geometry, 0 before Create.
    int GetWidth() const;
    int GetHeight() const;
    int GetPixelDepth() const;
    int GetPitch() const;
    int GetBytesPerPixel() const;

    BOOL Clear();          // zeroes every buffer
    BOOL ResetIndex();     // the next frame goes to buffer 0; GetIndex is -1 until it is in
    int GetIndex() const;  // the buffer filled last, -1 before the first frame (or not created)
    // The address of the buffer filled last (the frame just transferred) into *address; FALSE
    // with *address null before the first frame, and for the frames that the configuration's
    // no_address list names.
    BOOL GetAddress(void** address);
    // FALSE for an address that is not one of the buffers (or the frame just transferred).
    BOOL ReleaseAddress(void* address);

    // The stand-in's own additions. The pixel format of the buffers: "mono8", "mono16", "bgr8",
    // "bgra8", "bayer_rg8" (gr, gb, bg), or "unknown" (also before Create).
    const char* GetFormatName() const;
    // What the camera told of the frame in the buffer filled last: TRUE with *info filled; FALSE
    // before the first frame, before Create or for a null info.
    BOOL GetFrameInfo(SapFrameInfo* info) const;

protected:
    bool m_bCreated;

private:
    friend class SapTransfer;
    struct Impl;
    Impl* m_pImpl;
};

// What a transfer callback receives; made by the transfer's thread for each frame.
class SAPSIM_API SapXferCallbackInfo {
public:
    SapXferCallbackInfo(void* context, BOOL trash) noexcept;
    void* GetContext() const noexcept;  // the context given to the transfer
    BOOL IsTrash() const noexcept;      // TRUE for a frame flagged as trash

private:
    void* m_pContext;
    BOOL m_bTrash;
};

// A transfer from a source to a buffer object. Create needs a created source and destination.
// Frames arrive on a thread of the library as the camera delivers them: the simulated camera at
// its configured frame rate, the first one frame period after the start (at frame_rate 0 one
// after another at once), writing the count of frames delivered since the start (from 1, trash
// frames included) into each frame's first four bytes, little-endian. For every frame the
// transfer makes it the buffer object's current one and then calls the callback with the
// context and the trash flag. A frame that a real camera hands over in memory of its own (see
// its source) has an address only during its callback.
//
// Threads: host threads, and the callback. The callback runs on the transfer's thread (for a
// GStreamer pipeline: on the pipeline's streaming thread), one call at a time, and never after
// Abort, Destroy or the destructor has returned. From inside the
// callback, IsGrabbing, Init, Freeze, Abort, Wait and the starts may be called; they never block
// there (see Wait), and a start from inside the callback begins the new transfer once the
// callback returns. Destroy is refused inside the callback; the destructor may run there.
class SAPSIM_API SapTransfer {
public:
    virtual ~SapTransfer();  // stops a running transfer first
    SapTransfer(const SapTransfer&) = delete;
    SapTransfer& operator=(const SapTransfer&) = delete;

    virtual BOOL Create();   // TRUE, or FALSE (above)
    virtual BOOL Destroy();  // stops a running transfer first: TRUE; FALSE when not created
    explicit operator bool() const noexcept { return m_bCreated; }

    // Nonzero from a start until the transfer has ended. Inside the callback: nonzero while
    // further frames are to come.
    BOOL IsGrabbing() const;
    BOOL Init(BOOL resetIndex = TRUE);  // refused while a transfer runs
    // The starts are refused while a transfer runs, and when the configuration says fail = start.
    BOOL Grab();               // continuous, until Freeze or Abort
    BOOL Snap(int count = 1);  // count frames (refused below 1)
    // Ends the transfer after the frame being delivered, or at once between frames; does not
    // wait for the end. TRUE also when nothing runs; FALSE (after freezing) with fail = freeze.
    BOOL Freeze();
    // TRUE once the transfer has ended within timeout milliseconds (at once when nothing runs); a
    // negative timeout waits without limit. Inside the callback it answers at once: TRUE when no
    // further frames are to come.
    BOOL Wait(int timeout);
    // Ends the transfer at once and returns when no callback runs any more (inside the callback:
    // none follows it). TRUE also when nothing runs.
    BOOL Abort();

protected:
    SapTransfer(SapAcquisition* source, SapBuffer* destination, SapXferCallback callback, void* context);
    bool m_bCreated;

private:
    struct Impl;
    Impl* m_pImpl;
};

class SAPSIM_API SapAcqToBuf : public SapTransfer {
public:
    // The transfer from an acquisition into its buffer object; callback (may be null) gets context.
    SapAcqToBuf(SapAcquisition* acquisition, SapBuffer* buffer, SapXferCallback callback = nullptr,
                void* context = nullptr);
};

// The stand-in's own controls, beyond the class library's interface. Any thread.
class SAPSIM_API SapSimulator {
public:
    // The frame geometry a simulated camera's configuration file describes, read as Create reads
    // it: TRUE with the three values set; FALSE with the reason in *error (when not null) for a
    // file Create would refuse, and for a real camera's file, whose geometry is the camera's own
    // (a GenICam camera's file that gives width, height and pixel_format answers with those).
    static BOOL ReadCameraGeometry(const char* path, int* width, int* height, int* bytesPerPixel, std::string* error);

    // Fires the software trigger (GenICam TriggerSoftware) of every created acquisition of the
    // process whose camera has one, one camera after the other in one call: how many fired, 0 when
    // none can (the last error then says why). A camera takes it as a frame trigger while its
    // trigger signal is 8 and its trigger source 0 (Software), see SapGenICamSource.h and
    // SapSimSource.h (the simulated camera refuses it otherwise). Each call is the process's next
    // trigger, numbered from 1, and the frame it makes in each camera carries that number
    // (SapFrameInfo::m_nTrigger), so that the frames of one firing are known in every camera. The
    // controller's interface has no such operation, so that a host (camgrab, camrig) calls this.
    static int FireSoftwareTrigger();

    // A GenICam camera's features by name (SapGenICamSource.h), which the controller's interface
    // does not reach, for a host that offers them (camgrab --set, --features, --save-features).
    // Each reports failure as FALSE with the reason kept as GetLastError().
    // Settings "NAME=VALUE" that every later Create of a GenICam camera writes after its file's
    // feature lines, as if the file ended with them; an empty list ends them. A camera file of
    // another source is refused at Create while there are any. FALSE for a setting that is not
    // NAME=VALUE with a feature name, and nothing changes.
    static BOOL SetFeatures(const std::vector<std::string>& settings);
    // The features, whose names contain pattern (any case; null or empty: all), of the camera of
    // the first created acquisition that has them: one line a feature with its type, access,
    // value, and range and increment or entries.
    static BOOL DescribeFeatures(const char* pattern, std::string* text);
    // One feature's current value, as a feature line takes it ("Continuous", "true", "640").
    static BOOL ReadFeature(const char* name, std::string* value);
    // A camera file that opens that camera again and restores the current value of every feature
    // that can be read and written (as feature lines, in an order that writes back).
    static BOOL SaveFeatures(std::string* file);

    // The cameras this machine sees, as text for a person: GenICam cameras from Aravis's device
    // list (id, vendor, model, serial, protocol and address; its in-process fake camera among
    // them) and GStreamer's video devices from its device monitor (name, caps), each followed by
    // the camera-file lines that open it. Listing GigE Vision cameras broadcasts a discovery on
    // every network interface. TRUE (FALSE only when memory runs out); a source this build does
    // not have says so.
    static BOOL ListCameras(std::string* text);

    // Why the last refused operation failed, process-wide, e.g.
    // "line 3: width must be 1 to 65535"; empty when nothing has failed yet.
    static std::string GetLastError();

    // A journal of the calls made on the objects, process-wide, one line per call in the order
    // made, whatever the call's result. Off until enabled. Each line is the class and operation,
    // then the arguments separated by single spaces: integers in decimal, parameter
    // identifiers as 0x and eight upper-case hex digits, BOOL arguments as the integer passed,
    // the configuration path last and as given:
    //   "SapAcquisition::SapAcquisition <server> <resource> <path>"
    //   "SapAcquisition::Create", "SapAcquisition::Destroy", "SapAcquisition::~SapAcquisition"
    //   "SapAcquisition::SetParameter 0x082C0004 1 1", "SapAcquisition::GetParameter 0x08250004"
    //   "SapBuffer::SapBuffer <count> <type> <server> <resource>"
    //   "SapBuffer::Create", "SapBuffer::Destroy", "SapBuffer::~SapBuffer",
    //   "SapBuffer::GetWidth" (and the other geometry getters by name), "SapBuffer::Clear",
    //   "SapBuffer::ResetIndex", "SapBuffer::GetIndex"
    //   "SapAcqToBuf::SapAcqToBuf", "SapTransfer::Create", "SapTransfer::Destroy",
    //   "SapTransfer::~SapTransfer", "SapTransfer::IsGrabbing", "SapTransfer::Init 1",
    //   "SapTransfer::Grab", "SapTransfer::Snap 5", "SapTransfer::Freeze",
    //   "SapTransfer::Wait 1000", "SapTransfer::Abort"
    // The per-frame calls GetAddress and ReleaseAddress are not recorded.
    static void EnableJournal(bool enable);        // starts or stops recording; the lines so far stay
    static std::vector<std::string> GetJournal();  // a copy of the lines recorded so far
    static void ClearJournal();                    // forgets them
};
