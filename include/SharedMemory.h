// CSharedMemory: the named mappings, views and semaphores behind a frame buffer's blocks.
#pragma once

#include "CameraControlExport.h"
#include "ClassLib.h"
#include "Win32.h"

// Owns, for each block, its named mapping, its view in this process and a semaphore with
// counts 1 and 1 private to the process. The tables are sized by m_nCount; a table that is
// absent is null. Used as the base of CCameraBuffer; hosts use CCameraBuffer.
//
// Threads: Lock and Unlock may be called from any thread while the blocks are held (Unlock from
// the frame-arrival thread after every stored frame); Release must not overlap any other call.
class CAMCTL_API CSharedMemory {
public:
    CSharedMemory();           // no tables, m_nCount 0
    virtual ~CSharedMemory();  // Release
    CSharedMemory(const CSharedMemory&) = delete;
    CSharedMemory& operator=(const CSharedMemory&) = delete;

    // Waits, without time limit, for the scan's semaphore and takes it: true. False at once for
    // a scan outside 0 to m_nCount - 1 or without a semaphore.
    bool Lock(int scan);
    // Releases the scan's semaphore by one (a free one stays free): 1; 0 for a scan outside
    // 0 to m_nCount - 1 or without a semaphore.
    int Unlock(int scan);
    // Unmaps every view, closes every mapping, deletes every semaphore, frees the tables and
    // sets m_nCount to 0. A second call does nothing more.
    void Release();

protected:
    int m_nCount;
    CSemaphore** m_ppSync;
    HANDLE* m_phMapping;
    LPVOID* m_ppView;
};
