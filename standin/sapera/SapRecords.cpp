// SapRecords: the last error text and the journal of calls, shared by every object of the process.
#include "SapRecords.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>

namespace {

// Formats each printf-style message into a string first, then takes a lock only to store it in one
// of two process-wide records: a last error that each new one replaces, or a journal that grows
// until it is cleared. Readers get a copy made under the same lock, so they can walk it while
// other threads write. An atomic flag decides whether a journal line is formatted at all.
std::mutex g_ErrorMutex;
std::string g_LastError;

std::atomic<bool> g_bJournaling{false};
std::mutex g_JournalMutex;
std::vector<std::string> g_Journal;

// printf into a string; false when the text cannot be formatted or stored.
bool FormatV(std::string& out, const char* format, std::va_list args)
{
    std::va_list copy;
    // The text is formatted twice, once to measure and once to write, and a va_list cannot be read
    // again after vsnprintf has used it, so the measuring pass gets the copy.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) {
        return false;
    }
    try {
        // One byte more than the text, for the terminating zero vsnprintf writes; the last resize
        // drops it.
        out.resize(static_cast<std::size_t>(length) + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<std::size_t>(length));
    return true;
}

}  // namespace

void SapRecords::Error(const char* format, ...)
{
    std::string text;
    std::va_list args;
    va_start(args, format);
    const bool ok = FormatV(text, format, args);
    va_end(args);
    if (ok) {
        std::lock_guard<std::mutex> lock(g_ErrorMutex);
        // Swapping allocates nothing, and the old text is freed only after the lock is released.
        g_LastError.swap(text);
    }
}

std::string SapRecords::LastError()
{
    try {
        std::lock_guard<std::mutex> lock(g_ErrorMutex);
        return g_LastError;
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

bool SapRecords::Journaling() { return g_bJournaling.load(std::memory_order_relaxed); }

void SapRecords::SetJournaling(bool enable) { g_bJournaling.store(enable, std::memory_order_relaxed); }

void SapRecords::Record(const char* format, ...)
{
    if (!Journaling()) {
        return;
    }
    std::string line;
    std::va_list args;
    va_start(args, format);
    const bool ok = FormatV(line, format, args);
    va_end(args);
    if (!ok) {
        return;
    }
    try {
        std::lock_guard<std::mutex> lock(g_JournalMutex);
        g_Journal.push_back(std::move(line));
    } catch (const std::bad_alloc&) {
    }
}

std::vector<std::string> SapRecords::Journal()
{
    try {
        std::lock_guard<std::mutex> lock(g_JournalMutex);
        return g_Journal;
    } catch (const std::bad_alloc&) {
        return std::vector<std::string>();
    }
}

void SapRecords::ClearJournal()
{
    std::lock_guard<std::mutex> lock(g_JournalMutex);
    g_Journal.clear();
}
