// SapRecords: the frame grabber's process-wide records, the last error text and the journal of calls.
#pragma once

#include <string>
#include <vector>

// Both records are guarded by one mutex each and may be used from any thread. Neither is touched
// on the per-frame path. A record that cannot be stored for want of memory is dropped: these are
// aids for developers, never part of an operation's result.
class SapRecords {
public:
    // Replaces the last error text, formatted as printf does.
    static void Error(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static std::string LastError();

    static bool Journaling();
    static void SetJournaling(bool enable);
    // Appends one journal line, formatted as printf does; nothing while journaling is off.
    static void Record(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static std::vector<std::string> Journal();
    static void ClearJournal();
};
