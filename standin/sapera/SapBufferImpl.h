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
    const char* m_pszFormat = "unknown";
    std::size_t m_nFrameBytes = 0;
    std::unique_ptr<std::unique_ptr<unsigned char[]>[]> m_pBuffers;
    std::unique_ptr<unsigned char*[]> m_ppAddresses;  // m_pBuffers' addresses, as the frame source gets them

    // Written by the transfer thread for every frame (and reset by host threads when no transfer
    // runs): the buffer to fill next, the buffer filled last, where that frame is (its buffer, or
    // memory of the frame source's own), whether it has an address, and what the source told of it.
    std::atomic<int> m_nNext{0};
    std::atomic<int> m_nIndex{-1};
    std::atomic<unsigned char*> m_pCurrent{nullptr};
    std::atomic<bool> m_bAddressValid{false};
    std::atomic<std::uint64_t> m_nTimestamp{0};
    std::atomic<std::uint64_t> m_nFrameId{0};
    std::atomic<std::uint64_t> m_nTrigger{0};
    std::atomic<std::uint64_t> m_nDropped{0};

    unsigned char* Frame(int index) const { return m_pBuffers[static_cast<std::size_t>(index)].get(); }
    // No frame yet: the next goes to buffer 0.
    void ResetIndex()
    {
        m_nNext.store(0, std::memory_order_relaxed);
        m_nIndex.store(-1, std::memory_order_relaxed);
        m_pCurrent.store(nullptr, std::memory_order_relaxed);
        m_bAddressValid.store(false, std::memory_order_relaxed);
    }

    // The memory a machine can give the grabber buffers: half of its physical memory (0 when
    // unknown, then nothing is refused for size). Supplied per platform.
    static std::uint64_t MemoryLimit();
};
