// CCameraControl: the abstract camera controller a host drives, its notification interface
// ICameraControl2Parent, and the factory CameraControlNew.
#pragma once

#include <atomic>

#include "CameraBuffer.h"
#include "CameraControlExport.h"
#include "CameraControlInfo.h"
#include "NarrowString.h"
#include "Win32.h"
#include "ZeqImageData.h"

// The host's notification interface, registered with SetCC2P. The library never deletes it.
// OnFrameGrabbed and OnGrabCompleted are called on the thread on which the controller's frames
// arrive, OnFrameGrabbed first; a handler may call Freeze, Abort and GetGrabbing of the controller.
class ICameraControl2Parent {
public:
    // A back end's event other than a frame (a lost connection, an error) with its own code.
    virtual void OnCameraEvent(int controllerIndex, int eventCode)
    {
        (void)controllerIndex;
        (void)eventCode;
    }
    // A frame has arrived for ring slot frameSlot (0 to frameCount - 1); the slot holds it unless
    // the frame had to be dropped.
    virtual void OnFrameGrabbed(int controllerIndex, int frameSlot, int frameCount)
    {
        (void)controllerIndex;
        (void)frameSlot;
        (void)frameCount;
    }
    // The frame just stored is the last of the number the running acquisition requested.
    virtual void OnGrabCompleted(int controllerIndex, int requestedFrames)
    {
        (void)controllerIndex;
        (void)requestedFrames;
    }

protected:
    ~ICameraControl2Parent() = default;
};

// Every host's one view of a camera, whichever back end drives it (CameraControlNew makes the
// frame-grabber one, CameraControl_Sapera.h, which says what it does beyond this contract).
// Results: 1 success, 0 failure or not possible in the present state; Connect, the starts and
// Abort add the negative codes given below. Nothing throws and nothing is logged.
//
// Threads: host threads call every operation. The frame-grabber library's callback thread
// stores frames and reads m_pCC2P, m_pFrameBuffer, m_nFrameCount, m_nFlipMode, the geometry,
// m_nIndex and m_nScanIndex, and writes m_nFrameIndex, without a lock; the values it shares
// with host setters are atomic. m_csImage serialises the host's readers of the newest frame.
// Connect, AllocateFrameBuffer and DeleteFrameBuffer must not run while host threads read
// frames or a transfer runs.
class CAMCTL_API CCameraControl {
public:
    explicit CCameraControl(int index);
    virtual ~CCameraControl();
    CCameraControl(const CCameraControl&) = delete;
    CCameraControl& operator=(const CCameraControl&) = delete;

    // Opens the record's camera and creates the frame buffer, block "Sapera_%02d_SCAN_000" of its
    // camera number: 1; 0 already connected; -1 the frame-grabber objects could not be allocated;
    // -2 one of them could not be created (they then stay until Disconnect).
    virtual int Connect(const CCameraControlInfo& info) = 0;
    // Starts a continuous acquisition into the ring: 1; 0 when there is nothing to start (no
    // camera objects, before Connect or after Disconnect or a failed Connect; no frame buffer; no
    // frame slot; the connected flag is not looked at); -1 an acquisition already runs; -2 the
    // camera refused to start.
    virtual int Grab() = 0;
    // Acquires count frames, waits up to timeout ms for them and stops: 1, also when fewer came;
    // 0, -1, -2 as Grab. Blocks the calling thread.
    virtual int Snap(int count, unsigned int timeout) = 0;
    // Starts the acquisition of count frames and returns at once: results as Grab.
    virtual int Snap(int count) = 0;
    // Starts the acquisition of one frame: results as Grab.
    virtual int Snap() = 0;
    // Ends the acquisition after the frame in progress, waiting up to 1 s: 1 when nothing ran;
    // 0 without camera objects; otherwise the camera's result of the request.
    virtual int Freeze() = 0;
    // Ends the acquisition at once: 1 aborted, or no camera objects; -1 nothing ran.
    virtual int Abort() = 0;
    // Stops and releases the frame-grabber objects; the connected flag and the frame buffer with
    // its frames stay (SetConnected(0) before connecting again): always 1.
    virtual int Disconnect() = 0;

    // Optional camera settings: the base does nothing and returns 1 (GetExposureTime leaves time
    // as it was); a back end that supports one replaces it.
    virtual int SetExposureTime(double time);
    virtual int GetExposureTime(double& time);
    virtual int SetExposureAuto(int mode);
    virtual int SetFrameRate(double rate);
    virtual int SetTriggerProcess(int, int);
    virtual int SetTriggerProcess();

    // Frame access. The forms without a frame argument read the newest frame (the slot of the
    // ring index) under m_csImage; the others read slot frame (0 to GetFrameCount() - 1) without
    // a lock. Null or 0 when there is no frame buffer, no block, no frame yet or the slot is
    // out of range. A copy never runs past the slot or the image: the forms that copy into the
    // work image fail while it is not exactly one slot (its creation failed, or the host
    // re-created it), and GetImageData re-creates a host image whose width, height or channels
    // differ from the controller's or whose size in bytes differs from a slot's.
    // Copies the slot into the work image and saves it with the work image's SaveImage(path, 95):
    // that result; 0 when there is no such frame.
    virtual int SaveImage(int frame, const CString& path);
    virtual int SaveImage(const CString& path);  // the same for the newest frame
    // Copies the slot into the work image, then its GetSubImage(left, top, width, height,
    // channels, destination): that result; 0 when there is no such frame.
    virtual int GetImage(int frame, int left, int top, int width, int height, unsigned char* destination);
    virtual int GetImage(int left, int top, int width, int height, unsigned char* destination);  // newest frame
    virtual void* GetImageAddress(int frame);                   // the slot in the shared block, no copy; null when none
    virtual void* GetImageAddress();                            // the newest frame's slot, no copy; null when none
    virtual int GetImageData(int frame, CZeqImageData* image);  // copy into the host's image: 1, or 0
    virtual int GetImageData(CZeqImageData* image);             // the newest frame into the host's image: 1, or 0
    virtual CZeqImageData* GetImagePtr(int frame);  // the work image after a copy of the slot; null when none
    virtual CZeqImageData* GetImagePtr();           // the work image after a copy of the newest frame; null when none
    // Zeroes every frame slot of block 0 (the header keeps its content): 1; 0 without a block.
    // The argument is not read; no lock is taken.
    virtual int ClearSharedMemory(int);

    virtual int GetConnected() const;          // the connected flag, 0 or 1
    virtual void SetConnected(int connected);  // stores the flag; 0 lets a disconnected controller connect again
    virtual int DisconnectCheck();             // the base returns 1

    // Geometry as the camera reported it at Connect; 0 before.
    virtual int GetWidth() const;      // pixels per line
    virtual int GetWidthStep() const;  // the camera buffer's line pitch in bytes (slots are packed)
    virtual int GetHeight() const;     // lines
    virtual int GetChannels() const;   // bytes per pixel
    virtual int GetDepth() const;      // pixel depth in bits
    // Counters a back end may keep; 0 unless it does.
    virtual int GetLostFrames() const;
    virtual int GetLostPackets() const;
    virtual int GetSwCount() const;
    virtual int GetHwCount() const;
    virtual int GetGrabbing() const;       // the cached flag
    virtual int GetFrameIndex() const;     // the ring index: slot written last, -1 for none
    virtual void SetFlipMode(int mode);    // 0 none, 1 rows, 2 mirror, 3 both; picked up at the next frame
    virtual int GetFlipMode() const;       // the mode last set
    virtual int GetTriggerMode() const;    // the mode last set; Connect sets 1
    virtual int GetTriggerSource() const;  // the source last set
    // Stores the mode (the second argument is not read); a back end may also write it to its
    // camera.
    virtual void SetTriggerMode(int mode, int);
    // Stores the source; a back end may also write it to its camera.
    virtual void SetTriggerSource(int source);
    virtual int GetIndex() const;          // the controller index given to CameraControlNew
    virtual int GetFrameCount() const;     // frame slots in the ring, from the record at Connect
    virtual void SetScanIndex(int index);  // the value written into the header; frames still go to block 0
    virtual int GetScanIndex() const;      // the scan index last set, 0 at first

    // Registers the host's notification interface; null switches notifications off.
    void SetCC2P(ICameraControl2Parent* parent);
    // The controller's own settings record, which keeps its defaults; lives as the controller.
    const CCameraControlInfo* GetControlInfo();
    // The frame buffer, null before the first Connect; its GetCreateReason tells why it holds no
    // block when Connect could not make one. Lives until the next Connect or the controller's end.
    const CCameraBuffer* GetFrameBuffer() const;

protected:
    // Replaces the frame buffer by one of m_nFrameCount slots of width x height x channels under
    // base name name (the frameCount argument is not read) and creates the work image to match.
    void AllocateFrameBuffer(int width, int height, int channels, int frameCount, const CString& name);
    void DeleteFrameBuffer();
    // Copies a frame from source to destination (separate areas of width x height x bytesPerPixel
    // bytes, packed rows), reversing rows (mode 1), pixels within rows (2) or both (3): 1. Any
    // other mode writes nothing and returns 0.
    static int ImageFlip(int mode, unsigned char* source, unsigned char* destination, int width, int height,
                         int bytesPerPixel);

    // The steps of the frame-arrival path that belong here; a back end picks the slot and calls
    // them on its callback thread.
    // Copies one frame from source into slot of block 0, flipped as the flip mode says, publishes
    // it (the slot's record, the header), moves the ring index to slot and wakes the readers:
    // true; false, with nothing written, when the frame buffer holds no such slot.
    bool StoreFrame(int slot, unsigned char* source, const CCameraFrameStamp& stamp);
    // Counts a frame that arrived but could not be stored (trash, no address) in the companion.
    void CountDroppedFrame();
    // The start of an acquisition: the ring index goes back to -1, the header of block 0 to frame
    // number 0 with this controller's indices, and the companion begins a new acquisition.
    void BeginAcquisition();
    // Makes this controller the writer of its block, whose frames have the pixel format format
    // (null: unknown). When another writer has the block the frame buffer lets it go and holds no
    // block (GetFrameBuffer()->GetCreateReason() says which process writes it).
    void ClaimFrameBuffer(const char* format);

    int m_nIndex;
    std::atomic<ICameraControl2Parent*> m_pCC2P;
    CCameraControlInfo m_ControlInfo;
    int m_bConnected;
    int m_nCameraNo;
    std::atomic<int> m_nScanIndex;
    int m_nBufferCount;
    int m_nFrameCount;
    std::atomic<int> m_nFlipMode;
    int m_nWidth;
    int m_nWidthStep;
    int m_nHeight;
    int m_nChannels;
    int m_nDepth;
    int m_nLostFrames;
    int m_nLostPackets;
    int m_nSwCount;
    int m_nHwCount;
    std::atomic<int> m_bGrabbing;
    std::atomic<int> m_nFrameIndex;
    int m_nTriggerMode;
    int m_nTriggerSource;
    CZeqImageData m_Image;
    CCameraBuffer* m_pFrameBuffer;
    CRITICAL_SECTION m_csImage;
};

// Creates the frame-grabber back end for controller index index; null when it cannot be
// allocated. The caller owns it and deletes it through CCameraControl's virtual destructor.
extern "C" CAMCTL_API CCameraControl* CameraControlNew(int index);
