// The inside of SapBuffer, shared with the transfer object that fills it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "SapClassBasic.h"

struct SapBuffer::Impl {
    int m_nCount = 0;
    SapAcquisition* m_pSource = nullptr;
    int m_nType = -1;
    SapLocation m_Location;

    // The geometry and memory, set by Create and cleared by Destroy.
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nBytesPerPixel = 0;
    int m_nPixelDepth = 0;
    std::size_t m_nFrameBytes = 0;
    std::unique_ptr<std::unique_ptr<unsigned char[]>[]> m_pBuffers;

    // Written by the transfer thread for every frame (and reset by host threads when no
    // transfer runs): the buffer to fill next, the buffer filled last and whether that frame has
    // an address.
    std::atomic<int> m_nNext{0};
    std::atomic<int> m_nIndex{-1};
    std::atomic<bool> m_bAddressValid{false};

    unsigned char* Frame(int index) const { return m_pBuffers[static_cast<std::size_t>(index)].get(); }
};
