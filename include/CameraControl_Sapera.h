// CCameraControl_Sapera: the frame-grabber back end, which owns the acquisition, grabber buffer
// and transfer objects, starts and stops transfers and stores every transferred frame.
#pragma once

#include <atomic>

#include "CameraControl.h"
#include "SapClassBasic.h"

// Lifecycle: Connect creates the acquisition, grabber buffer and transfer objects (in that
// order) and the frame buffer; Disconnect stops the transfer and releases the three objects but
// keeps the connected flag and the frame buffer with its frames; destruction releases all.
//
// Threads: host threads call every operation except XferCallbackFunc and XferCallback, which the
// frame-grabber library calls on its own thread, one frame at a time, while a transfer runs.
// That path takes no lock and allocates nothing; the values it shares with host threads (ring
// index, requested frames, flip mode, notification pointer, block header) are atomic. The
// notification handlers run on that thread and may call Freeze, Abort and GetGrabbing;
// OnCameraEvent is never called.
// Connect, Disconnect and destruction must not overlap other calls on the same controller.
// A class derived from this one stops a running transfer (Abort) in its own destructor: until
// the transfer is stopped the callback thread calls XferCallback on the object.
class CAMCTL_API CCameraControl_Sapera : public CCameraControl {
public:
    CCameraControl_Sapera(int index = -1);
    ~CCameraControl_Sapera() override;

    // 1 connected; 0 already connected; -1 the objects could not be allocated; -2 one of them
    // could not be created in the frame-grabber library (the objects then stay until Disconnect).
    int Connect(const CCameraControlInfo& info) override;
    // Starts: 1 started; 0 no created transfer object (the connected flag is not looked at), no
    // frame buffer or no frame slot; -1 a transfer already runs; -2 the frame-grabber library
    // refused to start.
    int Grab() override;
    // Snaps count frames, waits up to timeout ms for them, then aborts the transfer: 1.
    int Snap(int count, unsigned int timeout) override;
    int Snap(int count) override;
    int Snap() override;  // one frame; the completion notification counts the whole ring
    // 0 no created transfer object; 1 nothing runs; otherwise the library's freeze result.
    int Freeze() override;
    // 1 no created transfer object, or aborted; -1 nothing runs.
    int Abort() override;
    int Disconnect() override;  // always 1

    // The exposure time, as the frame grabber's parameter 0x08250004 (truncated to an integer):
    // the library's result; 0 when nothing was written (not connected, trigger mode 0, a value
    // whose integer part is no 32-bit int).
    int SetExposureTime(double time) override;
    // 1 when read (the parameter as an unsigned 32-bit value); 0 with time untouched, as above.
    int GetExposureTime(double& time) override;
    int SetExposureAuto(int mode) override;  // not supported: 0
    int SetFrameRate(double rate) override;  // the camera keeps its own rate: 1
    // Stores the mode; a connected camera gets modes 0, 1 and 2 as the frame grabber's trigger
    // parameters (0x084D0004 and 0x082C0004). Mode 0 has no exposure control. Connect sets 1.
    // A mode the camera refuses (a GStreamer pipeline has no trigger) is not stored: the camera
    // gets the parameters of the mode it had back, GetTriggerMode still answers that mode, and
    // the frame grabber's last error says why.
    void SetTriggerMode(int mode, int) override;
    // Stores the source; a connected camera gets it as the parameter 0x08620004. A source the
    // camera refuses is not stored (GetTriggerSource answers the one before; the last error says why).
    void SetTriggerSource(int source) override;

    // The const accessors of the base return the cached values; these ask the frame grabber.
    using CCameraControl::GetFrameIndex;
    using CCameraControl::GetGrabbing;
    // 0 without a created transfer object; otherwise whether a transfer runs (also cached).
    virtual int GetGrabbing();
    // -1 without a created grabber buffer object; otherwise the library's current buffer
    // index, which also becomes the ring index.
    virtual int GetFrameIndex();
    // Stores the frame just transferred into the next ring slot and notifies the host. The
    // argument is not read.
    virtual void XferCallback(SapXferCallbackInfo* info);

protected:
    virtual int AllocateObjects(const SapLocation& location, CString configFile, int bufferCount);
    virtual int CreateObjects();
    virtual void DestoryObjects();
    virtual void DeleteObjects();

    // The transfer callback: drops trash frames, hands the others to the controller named by
    // the callback's context.
    static void XferCallbackFunc(SapXferCallbackInfo* info);

    SapAcquisition* m_pAcq;
    SapBuffer* m_pBuffers;
    SapAcqToBuf* m_pXfer;
    std::atomic<int> m_nRequestedFrames;

private:
    enum class StartKind { kGrab, kSnapOne, kSnapCount, kSnapWait };
    // The start sequence shared by Grab and the Snap forms.
    int StartTransfer(StartKind kind, int count, unsigned int timeout);
    // Writes the trigger parameters of mode to the created acquisition, in order, up to the first
    // one refused: false then. Nothing is written for a mode other than 0, 1 and 2 (true).
    bool WriteTriggerMode(int mode);
};
