// The frame-grabber class library: acquisition, buffer and transfer objects and the transfer
// callback. This is a simulator: the camera is described by a configuration file (see
// SapAcquisition) and frames are generated on a thread of the library.
#pragma once

#include <string>
#include <vector>

#include "SapSimExport.h"
#include "Win32.h"

// Where an acquisition device sits: a server (board) and a resource on it.
class SAPSIM_API SapLocation {
public:
    SapLocation(int serverIndex = 0, int resourceIndex = 0) noexcept;
    int GetServerIndex() const noexcept;
    int GetResourceIndex() const noexcept;

private:
    int m_nServerIndex;
    int m_nResourceIndex;
};

class SapXferCallbackInfo;
typedef void (*SapXferCallback)(SapXferCallbackInfo* info);
typedef void (*SapAcqCallback)(void* info);

// The camera. Create() reads the configuration file, a text file of "key = value" lines
// ('#' starts a comment; blank lines and surrounding spaces are ignored):
//   width (1-65535) = 640, height (1-65535) = 480, bytes_per_pixel (1-4) = 1,
//   pixel_depth (1-32) = 8 x bytes_per_pixel, frame_rate (>= 0, 0: as fast as possible) = 30,
//   pattern = gradient | bars | checker | noise | black, servers = 1, resources = 1,
//   fail = none | acquisition | buffer | transfer | start | freeze,
//   trash = 1-based frame numbers delivered as trash, no_address = 1-based frame numbers whose
//   GetAddress fails (comma-separated lists).
// A missing file, an unknown key, a bad value or a location outside the configured servers and
// resources makes Create() return 0 and sets SapSimulator::GetLastError().
//
// Parameters: SetParameter stores any of the known identifiers (the trigger and exposure
// parameters) and GetParameter reads it back; an unknown identifier is refused. The exposure
// parameter scales the brightness of the generated pattern.
class SAPSIM_API SapAcquisition {
public:
    SapAcquisition(SapLocation location, const char* configFile, int eventType = 0,
                   SapAcqCallback callback = nullptr, void* context = nullptr);
    virtual ~SapAcquisition();
    SapAcquisition(const SapAcquisition&) = delete;
    SapAcquisition& operator=(const SapAcquisition&) = delete;

    virtual BOOL Create();
    virtual BOOL Destroy();
    // The created flag: set once Create has succeeded, until Destroy.
    explicit operator bool() const noexcept { return m_bCreated; }

    BOOL SetParameter(int parameterId, int value, BOOL updateNow = TRUE);
    BOOL GetParameter(int parameterId, void* value) const;

protected:
    bool m_bCreated;

private:
    friend class SapBuffer;
    friend class SapTransfer;
    struct Impl;
    Impl* m_pImpl;
};

// The grabber buffers into which the transfer places frames: count buffers of the camera's
// geometry, packed rows (pitch = width x bytes per pixel). Needs a created source node.
class SAPSIM_API SapBuffer {
public:
    SapBuffer(int count, SapAcquisition* sourceNode, int type = -1, SapLocation location = SapLocation(0, 0));
    virtual ~SapBuffer();
    SapBuffer(const SapBuffer&) = delete;
    SapBuffer& operator=(const SapBuffer&) = delete;

    virtual BOOL Create();  // refused for a count below 1 or a source node not created
    virtual BOOL Destroy();
    explicit operator bool() const noexcept { return m_bCreated; }

    int GetCount() const;
    int GetWidth() const;
    int GetHeight() const;
    int GetPixelDepth() const;
    int GetPitch() const;
    int GetBytesPerPixel() const;

    BOOL Clear();       // zeroes every buffer
    BOOL ResetIndex();  // the next frame goes to buffer 0
    int GetIndex() const;  // the buffer filled last, -1 before the first frame
    // The address of the buffer filled last (the frame just transferred) into *address.
    BOOL GetAddress(void** address);
    BOOL ReleaseAddress(void* address);

protected:
    bool m_bCreated;

private:
    friend class SapTransfer;
    struct Impl;
    Impl* m_pImpl;
};

// What a transfer callback receives.
class SAPSIM_API SapXferCallbackInfo {
public:
    SapXferCallbackInfo(void* context, BOOL trash) noexcept;
    void* GetContext() const noexcept;
    BOOL IsTrash() const noexcept;

private:
    void* m_pContext;
    BOOL m_bTrash;
};

// A transfer from a source to a buffer object. Frames arrive on a thread of the library, one
// callback at a time, never after Abort, Destroy or the destructor has returned. Freeze, Abort,
// Wait and IsGrabbing may be called from inside the callback.
class SAPSIM_API SapTransfer {
public:
    virtual ~SapTransfer();
    SapTransfer(const SapTransfer&) = delete;
    SapTransfer& operator=(const SapTransfer&) = delete;

    virtual BOOL Create();
    virtual BOOL Destroy();
    explicit operator bool() const noexcept { return m_bCreated; }

    BOOL IsGrabbing() const;
    BOOL Init(BOOL resetIndex = TRUE);
    BOOL Grab();              // continuous, until Freeze or Abort
    BOOL Snap(int count = 1); // count frames (refused below 1)
    BOOL Freeze();            // ends after the frame in progress
    BOOL Wait(int timeout);   // TRUE once the transfer has ended within timeout milliseconds
    BOOL Abort();             // ends at once

protected:
    SapTransfer(SapAcquisition* source, SapBuffer* destination, SapXferCallback callback, void* context);
    bool m_bCreated;

private:
    struct Impl;
    Impl* m_pImpl;
};

class SAPSIM_API SapAcqToBuf : public SapTransfer {
public:
    SapAcqToBuf(SapAcquisition* acquisition, SapBuffer* buffer, SapXferCallback callback = nullptr,
                void* context = nullptr);
};

// The simulator's own controls, beyond the class library's interface.
class SAPSIM_API SapSimulator {
public:
    // Why the last refused Create or start failed, process-wide, e.g.
    // "line 3: width must be 1 to 65535"; empty when nothing has failed yet.
    static std::string GetLastError();

    // A journal of the calls made on the objects (not the per-frame GetAddress/ReleaseAddress),
    // one line each, for tests that check the order of calls, for example
    // "SapAcquisition::Create", "SapAcquisition::SetParameter 0x082C0004 1 1",
    // "SapTransfer::Snap 5". Off until enabled.
    static void EnableJournal(bool enable);
    static std::vector<std::string> GetJournal();
    static void ClearJournal();
};
