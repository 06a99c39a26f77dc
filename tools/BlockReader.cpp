// CBlockReader: the parts of the read-only block view that are the same on every platform.
#include "BlockReader.h"

#include <cstring>

CCameraBufferInfo CBlockReader::LoadHeader(const void* block)
{
    // The creator stores the frame number last, with release ordering, and may store the next
    // header at any time: every field is loaded atomically, the frame number first.
    const unsigned char* bytes = static_cast<const unsigned char*>(block);
    const CCameraBufferInfo* header = static_cast<const CCameraBufferInfo*>(block);
    CCameraBufferInfo info;
    info.m_nFrameNumber = __atomic_load_n(&header->m_nFrameNumber, __ATOMIC_ACQUIRE);
    info.m_nCameraIndex = __atomic_load_n(&header->m_nCameraIndex, __ATOMIC_RELAXED);
    info.m_nHeaderScanIndex = __atomic_load_n(&header->m_nHeaderScanIndex, __ATOMIC_RELAXED);
    std::memcpy(info.m_Reserved, bytes, sizeof(info.m_Reserved));
    return info;
}
