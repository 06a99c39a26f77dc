// CFrameMemory: the memory of camview's frame copies: a budget for the bytes in flight, and a few small buffers kept.
#include "FrameMemory.h"

#include <new>
#include <utility>

namespace {

constexpr std::size_t kKeptBytes = 2u << 20;  // larger buffers are freed after their request
constexpr std::size_t kMaxKept = 32;
constexpr CFrameMemory::Clock::duration kKeptFor = std::chrono::seconds(3);

}  // namespace

CFrameMemory::CLease::~CLease() { Free(); }

CFrameMemory::CLease::CLease(CLease&& other) noexcept
    : m_pMemory(std::exchange(other.m_pMemory, nullptr)),
      m_pBuffers{std::exchange(other.m_pBuffers[0], nullptr), std::exchange(other.m_pBuffers[1], nullptr)},
      m_nCapacities{other.m_nCapacities[0], other.m_nCapacities[1]},
      m_nCounted(std::exchange(other.m_nCounted, 0))
{
}

CFrameMemory::CLease& CFrameMemory::CLease::operator=(CLease&& other) noexcept
{
    if (this != &other) {
        Free();
        m_pMemory = std::exchange(other.m_pMemory, nullptr);
        for (int i = 0; i < 2; ++i) {
            m_pBuffers[i] = std::exchange(other.m_pBuffers[i], nullptr);
            m_nCapacities[i] = other.m_nCapacities[i];
        }
        m_nCounted = std::exchange(other.m_nCounted, 0);
    }
    return *this;
}

void CFrameMemory::CLease::Free()
{
    if (m_pMemory != nullptr) {
        m_pMemory->GiveBack(*this);
        m_pMemory = nullptr;
    }
}

CFrameMemory::CFrameMemory(std::size_t budgetBytes) : m_nBudget(budgetBytes) {}

CFrameMemory::~CFrameMemory() { Trim(true); }

CFrameMemory::CLease CFrameMemory::Take(std::size_t first, std::size_t second, std::size_t extra)
{
    CLease lease;
    std::lock_guard<std::mutex> lock(m_Lock);
    const std::size_t room = m_nBudget - m_nInFlight;
    if (first > room || second > room - first || extra > room - first - second) {
        return lease;
    }
    const std::size_t sizes[2] = {first, second};
    for (int i = 0; i < 2; ++i) {
        if (sizes[i] == 0) {
            continue;
        }
        lease.m_pBuffers[i] = Allocate(sizes[i], lease.m_nCapacities[i]);
        if (lease.m_pBuffers[i] == nullptr) {
            delete[] lease.m_pBuffers[0];  // the first, if any; nothing was counted yet
            lease.m_pBuffers[0] = nullptr;
            return lease;
        }
    }
    lease.m_nCounted = first + second + extra;
    m_nInFlight += lease.m_nCounted;
    lease.m_pMemory = this;
    return lease;
}

unsigned char* CFrameMemory::Allocate(std::size_t bytes, std::size_t& capacity)
{
    if (bytes <= kKeptBytes) {
        // The smallest kept buffer that is large enough.
        std::size_t best = m_Kept.size();
        for (std::size_t i = 0; i < m_Kept.size(); ++i) {
            if (m_Kept[i].m_nCapacity >= bytes &&
                (best == m_Kept.size() || m_Kept[i].m_nCapacity < m_Kept[best].m_nCapacity)) {
                best = i;
            }
        }
        if (best != m_Kept.size()) {
            unsigned char* buffer = m_Kept[best].m_pBuffer;
            capacity = m_Kept[best].m_nCapacity;
            m_Kept.erase(m_Kept.begin() + static_cast<std::ptrdiff_t>(best));
            return buffer;
        }
    }
    // Not initialised: every byte served is copied into it first.
    capacity = bytes;
    return new (std::nothrow) unsigned char[bytes];
}

void CFrameMemory::GiveBack(CLease& lease)
{
    std::vector<unsigned char*> freed;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_nInFlight -= lease.m_nCounted;
        for (int i = 0; i < 2; ++i) {
            unsigned char* buffer = std::exchange(lease.m_pBuffers[i], nullptr);
            if (buffer == nullptr) {
                continue;
            }
            if (lease.m_nCapacities[i] <= kKeptBytes && m_Kept.size() < kMaxKept) {
                m_Kept.push_back({buffer, lease.m_nCapacities[i], Clock::now()});
            } else {
                freed.push_back(buffer);
            }
        }
        lease.m_nCounted = 0;
    }
    for (unsigned char* buffer : freed) {
        delete[] buffer;
    }
}

void CFrameMemory::Trim(bool every)
{
    std::vector<unsigned char*> freed;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        const Clock::time_point now = Clock::now();
        for (auto it = m_Kept.begin(); it != m_Kept.end();) {
            if (every || now - it->m_Since >= kKeptFor) {
                freed.push_back(it->m_pBuffer);
                it = m_Kept.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (unsigned char* buffer : freed) {
        delete[] buffer;
    }
}

std::size_t CFrameMemory::GetInFlight()
{
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_nInFlight;
}
