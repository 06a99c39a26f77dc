// CReaderPool: block readers kept open between requests, each lent to one request at a time.
#include "ReaderPool.h"

#include <new>
#include <utility>
#include <vector>

namespace {

constexpr CReaderPool::Clock::duration kIdle = std::chrono::seconds(1);
constexpr std::size_t kMaxKept = 64;

}  // namespace

std::unique_ptr<CCameraBlockReader> CReaderPool::TakeKept(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_Lock);
    const auto kept = m_Kept.find(name);
    if (kept == m_Kept.end()) {
        return nullptr;
    }
    std::unique_ptr<CCameraBlockReader> reader = std::move(kept->second.m_pReader);
    m_Kept.erase(kept);
    return reader;
}

std::unique_ptr<CCameraBlockReader> CReaderPool::Take(const std::string& name, std::string& reason)
{
    if (std::unique_ptr<CCameraBlockReader> kept = TakeKept(name)) {
        return kept;
    }
    std::unique_ptr<CCameraBlockReader> reader(new (std::nothrow) CCameraBlockReader);
    if (!reader) {
        reason = "out of memory";
        return nullptr;
    }
    const int opened = reader->Open(name.c_str());
    if (opened != 1) {
        reason = opened == 0 ? "no block " + name : name + " cannot be read: " + reader->GetReason();
        return nullptr;
    }
    if (!reader->HasCompanion()) {
        reason = name + " has no companion to describe it";
        return nullptr;
    }
    return reader;
}

void CReaderPool::Give(const std::string& name, std::unique_ptr<CCameraBlockReader> reader, bool writerAlive)
{
    if (!reader || !writerAlive) {
        return;  // closed here: a block whose writer has gone is held no longer
    }
    std::unique_ptr<CCameraBlockReader> surplus;
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_Kept.size() >= kMaxKept) {
        surplus = std::move(reader);  // closed after the lock is let go
        return;
    }
    m_Kept.emplace(name, CKept{std::move(reader), Clock::now()});
}

void CReaderPool::CloseIdle(bool every)
{
    std::vector<std::unique_ptr<CCameraBlockReader>> closing;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        const Clock::time_point now = Clock::now();
        for (auto it = m_Kept.begin(); it != m_Kept.end();) {
            if (every || now - it->second.m_Since >= kIdle) {
                closing.push_back(std::move(it->second.m_pReader));
                it = m_Kept.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Closed outside the lock: the last holder of a block removes its name, which takes a while.
}
