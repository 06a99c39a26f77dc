// CFrameMemory: the memory of camview's frame copies: a budget for the bytes in flight, and a few small buffers kept.
#include "FrameMemory.h"

#include <new>
#include <utility>

namespace {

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
    std::vector<unsigned char*> freed;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (first > m_nBudget || second > m_nBudget - first || extra > m_nBudget - first - second) {
            return lease;
        }
        // Kept buffers for the two, where one fits; the rest is new memory, for which other kept
        // buffers are freed while the budget has no room for it.
        const std::size_t sizes[2] = {first, second};
        const std::size_t none = m_Kept.size();
        std::size_t kept[2] = {first > 0 ? FindKept(first, none) : none, none};
        kept[1] = second > 0 ? FindKept(second, kept[0]) : none;
        std::size_t fresh = 0;
        std::size_t reused = 0;
        const auto plan = [&] {
            fresh = extra;
            reused = 0;
            for (int i = 0; i < 2; ++i) {
                if (kept[i] != none) {
                    reused += m_Kept[kept[i]].m_nCapacity;
                } else {
                    fresh += sizes[i];
                }
            }
        };
        plan();
        if (m_nInFlight + reused + fresh > m_nBudget) {
            // A kept buffer larger than asked for may be what leaves no room: new ones instead.
            kept[0] = kept[1] = none;
            plan();
        }
        if (m_nInFlight + reused + fresh > m_nBudget) {
            return lease;  // not even with every kept buffer freed: the request waits
        }
        std::vector<CKept> keep;
        std::size_t keptBytes = m_nKeptBytes - reused;  // of the buffers that stay kept
        for (std::size_t i = 0; i < m_Kept.size(); ++i) {
            if (i == kept[0] || i == kept[1]) {
                continue;
            }
            if (m_nInFlight + reused + keptBytes + fresh > m_nBudget) {
                freed.push_back(m_Kept[i].m_pBuffer);  // its room is needed
                keptBytes -= m_Kept[i].m_nCapacity;
            } else {
                keep.push_back(m_Kept[i]);
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (kept[i] != m_Kept.size()) {
                lease.m_pBuffers[i] = m_Kept[kept[i]].m_pBuffer;
                lease.m_nCapacities[i] = m_Kept[kept[i]].m_nCapacity;
            } else if (sizes[i] > 0) {
                // Not initialised: every byte served is copied into it first.
                lease.m_pBuffers[i] = new (std::nothrow) unsigned char[sizes[i]];
                lease.m_nCapacities[i] = sizes[i];
            }
        }
        m_Kept = std::move(keep);
        m_nKeptBytes = keptBytes;
        if ((first > 0 && lease.m_pBuffers[0] == nullptr) || (second > 0 && lease.m_pBuffers[1] == nullptr)) {
            for (unsigned char*& buffer : lease.m_pBuffers) {
                freed.push_back(std::exchange(buffer, nullptr));  // no memory: none of them
            }
        } else {
            lease.m_nCounted = lease.m_nCapacities[0] + lease.m_nCapacities[1] + extra;
            m_nInFlight += lease.m_nCounted;
            lease.m_pMemory = this;
        }
    }
    for (unsigned char* buffer : freed) {
        delete[] buffer;
    }
    return lease;
}

std::size_t CFrameMemory::FindKept(std::size_t bytes, std::size_t other) const
{
    std::size_t best = m_Kept.size();
    for (std::size_t i = 0; i < m_Kept.size(); ++i) {
        // One much larger than asked for would hold more of the budget than the request needs.
        if (i != other && m_Kept[i].m_nCapacity >= bytes && m_Kept[i].m_nCapacity / 2 <= bytes &&
            (best == m_Kept.size() || m_Kept[i].m_nCapacity < m_Kept[best].m_nCapacity)) {
            best = i;
        }
    }
    return best;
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
            if (m_Kept.size() < kMaxKept) {
                m_Kept.push_back({buffer, lease.m_nCapacities[i], Clock::now()});
                m_nKeptBytes += lease.m_nCapacities[i];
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
                m_nKeptBytes -= it->m_nCapacity;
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
