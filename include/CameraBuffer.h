// CCameraBuffer: the frame buffer, named shared-memory blocks of a header and a ring of frame
// slots, one block per scan; and CCameraBufferInfo, the 16-byte block header.
#pragma once

#include <cstddef>

#include "CameraControlExport.h"
#include "SharedMemory.h"

// The header at offset 0 of every block. Little-endian; written by the frame-arrival path
// without a lock (readers in other processes load m_nFrameNumber with acquire ordering: the
// slot it names and the other fields are written before it).
struct CCameraBufferInfo {
    unsigned char m_Reserved[8];  // not interpreted; copied verbatim by SetBufferInfo
    short m_nCameraIndex;         // low 16 bits of the writing controller's index
    short m_nHeaderScanIndex;     // low 16 bits of that controller's scan-index setting
    int m_nFrameNumber;           // 0: no frame since the start; n >= 1: newest frame in slot n - 1
};
static_assert(sizeof(CCameraBufferInfo) == 16, "the block header is 16 bytes");
static_assert(offsetof(CCameraBufferInfo, m_Reserved) == 0, "header layout");
static_assert(offsetof(CCameraBufferInfo, m_nCameraIndex) == 8, "header layout");
static_assert(offsetof(CCameraBufferInfo, m_nHeaderScanIndex) == 10, "header layout");
static_assert(offsetof(CCameraBufferInfo, m_nFrameNumber) == 12, "header layout");

// Block S of base name B is named B + "_" + "SCAN_%03d"(S) and holds the header followed by
// frames-per-scan slots of width x height x channels bytes each: 16 + frames x frame bytes.
// A creation under a name another holder still holds attaches to that block and its content.
//
// Threads: CreateBuffer, DeleteBuffer and destruction must not overlap any other call. The
// accessors without semaphore are plain pointer arithmetic and may be called from any thread
// while the blocks are held. The waiting reads block until the block's semaphore is free.
class CAMCTL_API CCameraBuffer : public CSharedMemory {
public:
    CCameraBuffer();            // holds no blocks
    ~CCameraBuffer() override;  // lets go of every block, as DeleteBuffer

    // 1 when every block is created and mapped; 0 otherwise, holding nothing. Refuses (0, before
    // anything is allocated) a negative geometry or scan count, a frame whose bytes do not fit a
    // signed 32-bit count, and a block of 0xFFFFFFFF bytes or more.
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
};
