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
// OnFrameGrabbed and OnGrabCompleted are called on the frame-grabber library's callback thread,
// OnFrameGrabbed first; a handler may call Freeze, Abort and GetGrabbing of the controller.
class ICameraControl2Parent {
public:
    // A back end's event other than a frame (a lost connection, an error) with its own code.
    // This back end never calls it.
    virtual void OnCameraEvent(int controllerIndex, int eventCode) { (void)controllerIndex; (void)eventCode; }
    // A frame has arrived for ring slot frameSlot (0 to frameCount - 1); the slot holds it unless
    // the frame had to be dropped.
    virtual void OnFrameGrabbed(int controllerIndex, int frameSlot, int frameCount)
    {
        (void)controllerIndex; (void)frameSlot; (void)frameCount;
    }
    // The frame just stored is the last of the number the running acquisition requested.
    virtual void OnGrabCompleted(int controllerIndex, int requestedFrames)
    {
        (void)controllerIndex; (void)requestedFrames;
    }

protected:
    ~ICameraControl2Parent() = default;
};

// Results: 1 success, 0 failure or not possible in the present state; Connect, the starts and
// Abort add negative codes (see the back end). Nothing throws and nothing is logged.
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

    virtual int Connect(const CCameraControlInfo& info) = 0;
    virtual int Grab() = 0;
    virtual int Snap(int count, unsigned int timeout) = 0;
    virtual int Snap(int count) = 0;
    virtual int Snap() = 0;
    virtual int Freeze() = 0;
    virtual int Abort() = 0;
    virtual int Disconnect() = 0;

    // Optional camera settings: the base does nothing and returns 1.
    virtual int SetExposureTime(double time);
    virtual int GetExposureTime(double& time);  // time is left as it was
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
    virtual int SaveImage(int frame, const CString& path);  // the work image's SaveImage(path, 95)
    virtual int SaveImage(const CString& path);
    virtual int GetImage(int frame, int left, int top, int width, int height, unsigned char* destination);
    virtual int GetImage(int left, int top, int width, int height, unsigned char* destination);
    virtual void* GetImageAddress(int frame);  // the slot in the shared block, no copy
    virtual void* GetImageAddress();
    virtual int GetImageData(int frame, CZeqImageData* image);  // copy into the host's image
    virtual int GetImageData(CZeqImageData* image);
    virtual CZeqImageData* GetImagePtr(int frame);  // the work image after a copy
    virtual CZeqImageData* GetImagePtr();
    // Zeroes every frame slot of block 0 (the header keeps its content); the argument is not read.
    virtual int ClearSharedMemory(int);

    virtual int GetConnected() const;
    virtual void SetConnected(int connected);
    virtual int DisconnectCheck();  // the base returns 1

    virtual int GetWidth() const;
    virtual int GetWidthStep() const;
    virtual int GetHeight() const;
    virtual int GetChannels() const;
    virtual int GetDepth() const;
    virtual int GetLostFrames() const;
    virtual int GetLostPackets() const;
    virtual int GetSwCount() const;
    virtual int GetHwCount() const;
    virtual int GetGrabbing() const;    // the cached flag
    virtual int GetFrameIndex() const;  // the ring index: slot written last, -1 for none
    virtual void SetFlipMode(int mode); // 0 none, 1 rows, 2 mirror, 3 both; picked up at the next frame
    virtual int GetFlipMode() const;
    virtual int GetTriggerMode() const;
    virtual int GetTriggerSource() const;
    virtual void SetTriggerMode(int mode, int);
    virtual void SetTriggerSource(int source);
    virtual int GetIndex() const;
    virtual int GetFrameCount() const;
    virtual void SetScanIndex(int index);
    virtual int GetScanIndex() const;

    // Registers the host's notification interface; null switches notifications off.
    void SetCC2P(ICameraControl2Parent* parent);
    // The controller's own settings record, which keeps its defaults; lives as the controller.
    const CCameraControlInfo* GetControlInfo();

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
