// CBlockReader: a shared frame block opened read-only by its name, as any other process opens it.
#pragma once

#include <cstddef>
#include <string>

#include "CameraBuffer.h"

// Opens an existing block without creating one and maps all of it read-only. The block's
// creator keeps writing it; LoadHeader reads the frame number with acquire ordering, so that
// the slot it names and the other header fields are seen as written before it.
//
// Threads: one thread uses a reader at a time.
class CBlockReader {
public:
    CBlockReader();
    ~CBlockReader();
    CBlockReader(const CBlockReader&) = delete;
    CBlockReader& operator=(const CBlockReader&) = delete;

    // 1 when the block is mapped; 0 when no block has this name; -1 when it exists but could not
    // be opened or mapped (GetReason() says why). A reader that was open is closed first.
    int Open(const std::string& name);
    void Close();

    // The whole block and its size in bytes (on Windows, the size rounded up to whole pages);
    // null and 0 while closed.
    const unsigned char* GetData() const { return m_pView; }
    std::size_t GetSize() const { return m_nSize; }
    const std::string& GetReason() const { return m_strReason; }

    // The 16-byte header at the start of a block: frame number first (acquire), then the others.
    static CCameraBufferInfo LoadHeader(const void* block);

private:
    const unsigned char* m_pView;
    std::size_t m_nSize;
    std::string m_strReason;
};
