// CFrameMemory: the memory of camview's frame copies: a budget for the bytes in flight, and a few small buffers kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

// Every request that copies a frame takes its buffers here, for as long as it answers. The
// buffers in flight and the ones kept for the next request together stay within the budget, so
// that parallel requests for large frames cannot take the machine's memory; a request beyond it
// is refused (and told to come back). A buffer given back is kept for the next request (a live
// feed asks for the same size again and again, and a kept buffer has its pages already) until a
// request needs its room, or it has been unused for a few seconds: then it is freed, so that the
// memory goes once the requests for a block have ended.
//
// Threads: any thread of the server; one lock guards the budget and the kept buffers. A lease is
// used by the thread that took it (or the one that sends its answer) alone.
class CFrameMemory {
public:
    using Clock = std::chrono::steady_clock;

    // The buffers of one request and their part of the budget, given back when it goes.
    class CLease {
    public:
        CLease() = default;
        ~CLease();
        CLease(CLease&& other) noexcept;
        CLease& operator=(CLease&& other) noexcept;
        CLease(const CLease&) = delete;
        CLease& operator=(const CLease&) = delete;

        // Whether the budget had room and the buffers could be allocated.
        bool Held() const { return m_pMemory != nullptr; }
        unsigned char* First() const { return m_pBuffers[0]; }
        unsigned char* Second() const { return m_pBuffers[1]; }

    private:
        friend class CFrameMemory;
        void Free();

        CFrameMemory* m_pMemory = nullptr;
        unsigned char* m_pBuffers[2] = {nullptr, nullptr};
        std::size_t m_nCapacities[2] = {0, 0};
        std::size_t m_nCounted = 0;
    };

    explicit CFrameMemory(std::size_t budgetBytes);
    ~CFrameMemory();
    CFrameMemory(const CFrameMemory&) = delete;
    CFrameMemory& operator=(const CFrameMemory&) = delete;

    // Buffers of first and second bytes (0: none) and extra bytes of the budget beside them (for
    // what the request makes of the copy, a PNG file), counted until the lease goes. Kept buffers
    // that are large enough are taken again; others are freed when their room is needed. A lease
    // that holds nothing when the budget has no room for them now, or memory cannot be had.
    CLease Take(std::size_t first, std::size_t second, std::size_t extra);
    // Frees the kept buffers unused for a few seconds (every one with every true).
    void Trim(bool every = false);
    std::size_t GetBudget() const { return m_nBudget; }

private:
    struct CKept {
        unsigned char* m_pBuffer;
        std::size_t m_nCapacity;
        Clock::time_point m_Since;
    };

    // The kept buffer that fits bytes most closely, m_Kept.size() for none. Called with the lock held.
    std::size_t FindKept(std::size_t bytes, std::size_t other) const;
    void GiveBack(CLease& lease);

    const std::size_t m_nBudget;
    std::mutex m_Lock;
    std::size_t m_nInFlight = 0;   // the capacities of the leases' buffers and their extra bytes
    std::size_t m_nKeptBytes = 0;  // the capacities of the kept buffers
    std::vector<CKept> m_Kept;
};
