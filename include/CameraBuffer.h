// CCameraBuffer: the frame buffer, named shared-memory blocks of a header and a ring of frame
// slots, one block per scan, each with its companion, and the writer of their frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CameraBlockFormat.h"
#include "CameraControlExport.h"
#include "SharedMemory.h"

struct CCameraCompanion;

// What the writer knows of a frame it publishes, for the slot's record in the companion.
struct CCameraFrameStamp {
    std::uint64_t m_nReceiveTime = 0;      // nanoseconds since 1970 (UTC) when the host received it
    std::uint64_t m_nCameraTimestamp = 0;  // the camera's own, 0 when it gives none
    std::uint64_t m_nCameraFrameId = 0;    // the camera's own, 0 when it gives none
    std::uint64_t m_nSourceDropped = 0;    // frames the camera's source lost since the start, in all
    std::uint64_t m_nTrigger = 0;          // the process's software trigger that made it (1, 2, ...); 0: not its own
};

// What writes one frame into its slot, for CCameraBuffer::WriteFrame.
//
// Threads: the thread that calls WriteFrame, during the call.
class ICameraSlotWriter {
public:
    // Writes the frame into slot, which holds bytes bytes (the slot's whole length, from the
    // frame buffer's geometry); every byte of it belongs to the new frame.
    virtual void WriteSlot(unsigned char* slot, std::size_t bytes) = 0;
    // The frame is published (its record, the counts, the header) and the readers are not woken
    // yet: what the writer's own readers learn of the frame goes here.
    virtual void OnPublished(int slot) { (void)slot; }

protected:
    ~ICameraSlotWriter() = default;
};

// Block S of base name B is named CameraBlockName(B, S) (CameraBlockFormat.h) and holds the
// header followed by frames-per-scan slots of width x height x channels bytes each: 16 + frames x
// frame bytes. Beside each block lies its companion, CameraCompanionName of the block
// (CameraBlockFormat.h, docs/block-format.md): the geometry, the pixel format, the writer, counts
// of stored and dropped frames and a record per slot; it is created, sized and released with its
// block. A creation under a name another holder still holds attaches to that block, its companion
// and their content.
//
// A writer publishes a frame in one call, WriteFrame: the slot's record says it is being written,
// the slot is written, then the record, the counts and the header say the frame is there, and the
// readers waiting in any process (and the block's semaphore) are woken. The controller does this
// for every stored frame; so may a host writing its own frames. BeginFrame, PublishFrame and
// WakeReaders are its three steps, for a writer that fills the slot itself between them.
//
// Threads: CreateBuffer, DeleteBuffer, ClaimWriter and destruction must not overlap any other
// call. The accessors without semaphore are plain pointer arithmetic and may be called from any
// thread while the blocks are held; so may the publishing calls, by one writing thread per block.
// The waiting reads block until the block's semaphore is free.
class CAMCTL_API CCameraBuffer : public CSharedMemory {
public:
    CCameraBuffer();            // holds no blocks
    ~CCameraBuffer() override;  // lets go of every block, as DeleteBuffer

    // 1 when every block is created and mapped; 0 otherwise, holding nothing. Refuses (0, before
    // anything is allocated) a negative geometry or scan count, a frame whose bytes do not fit a
    // signed 32-bit count, and a block or companion of 0xFFFFFFFF bytes or more (the companion,
    // 128 + 64 bytes per slot, limits the slots to 67,108,861, also of empty frames).
    int CreateBuffer(int width, int height, int channels, int frames, const CString& name, int scans);
    // Unmaps and closes every block; the geometry and scan count keep their values. Again: nothing.
    void DeleteBuffer();
    // Zeroes every frame slot of the scan (the header keeps its content): 1; 0 without the block.
    int ClearBuffer(int scan);

    // The values of the last CreateBuffer, held or not (a new frame buffer: 1 scan, all else 0).
    int GetBufferCount() const;     // frame slots per block
    int GetScanCount() const;       // blocks
    int GetBufferWidth() const;     // pixels
    int GetBufferHeight() const;    // lines
    int GetBufferChannels() const;  // bytes per pixel

    // Header / frame area (slot 0) / slot of a held scan; null otherwise.
    CCameraBufferInfo* GetBufferInfo(int scan);
    const CCameraBufferInfo* GetBufferInfo(int scan) const;
    unsigned char* GetBufferData(int scan);
    const unsigned char* GetBufferData(int scan) const;
    unsigned char* GetBufferData(int scan, int frame);
    const unsigned char* GetBufferData(int scan, int frame) const;

    // Waiting reads: take the block's semaphore (waiting for it), write the frame area or the
    // slot's address into *data and return the header; the semaphore stays taken. Null at once,
    // with *data untouched, for a scan or slot out of range, no block, or a null data.
    CCameraBufferInfo* GetBufferData(int scan, unsigned char** data);
    CCameraBufferInfo* GetBufferData(int scan, int frame, unsigned char** data);

    // Copy all 16 header bytes in, under the block's semaphore: 1; 0 for no block or null info.
    int SetBufferInfo(int scan, CCameraBufferInfo* info);
    // Copy length bytes to the start of a slot, under the block's semaphore: 1. 0 at once for a
    // slot out of range, a length above the frame size or below 0, or a null pointer.
    int SetBufferData(int scan, int frame, unsigned char* data, int length);
    // The same, copying the 16 header bytes first.
    int SetBufferData(int scan, int frame, CCameraBufferInfo* info, unsigned char* data, int length);

    // Why the last CreateBuffer or ClaimWriter failed ("not enough shared memory for N bytes:
    // ..."), empty after a success.
    const char* GetCreateReason() const;

    // Makes this frame buffer the writer of the scan's block: its companion then names this
    // process, the geometry and format (a pixel-format name, null for "unknown"), and a new
    // acquisition begins. 1; 0 (the blocks are let go, GetCreateReason says why) when another
    // frame buffer, in this process or another running one, is its writer.
    int ClaimWriter(int scan, const char* format);
    // The start of an acquisition: the header gets the indices and frame number 0, the companion
    // a new acquisition with no frames stored or dropped, and waiting readers are woken.
    void BeginAcquisition(int scan, int cameraIndex, int scanIndex);
    // Publishes one frame into slot of scan: marks the slot as being written, lets writer write
    // it (its whole length), stores the slot's record (the next sequence number, the stamp), the
    // counts and the header with frame number slot + 1, tells writer (OnPublished), then wakes
    // the scan's readers in any process and releases the block's semaphore. True; false, with
    // nothing written and writer not called, for a slot or scan not held.
    bool WriteFrame(int scan, int slot, int cameraIndex, int scanIndex, const CCameraFrameStamp& stamp,
                    ICameraSlotWriter& writer);
    // WriteFrame's steps, one by one. Marks the slot as being written and returns it; null for a
    // slot or scan not held.
    unsigned char* BeginFrame(int scan, int slot);
    // After the slot has been written: its record (the next sequence number, the stamp), the
    // counts, and the header with frame number slot + 1, last.
    void PublishFrame(int scan, int slot, int cameraIndex, int scanIndex, const CCameraFrameStamp& stamp);
    // Wakes the readers of the scan waiting in any process, and releases the block's semaphore.
    void WakeReaders(int scan);
    // Counts a frame that could not be stored (trash, no address).
    void CountDroppedFrame(int scan);

protected:
    int m_nScanCount;
    int m_nBufferWidth;
    int m_nBufferHeight;
    int m_nBufferChannels;
    int m_nBufferFrames;
    CCameraBufferInfo** m_ppInfo;
    unsigned char** m_ppData;
    int m_nInfoSize;
    int m_nFrameSize;

private:
    struct CCompanionEntry;
    int Refuse(const char* format, ...);
    int CopyIntoSlot(int scan, int frame, const CCameraBufferInfo* info, const unsigned char* data, int length);
    CCameraCompanion* Companion(int scan) const;
    void ReleaseCompanions();

    CCompanionEntry* m_pCompanions;  // one per scan while the blocks are held
    char m_szReason[512];
};
