// CWriterProcess: who writes a block, told apart from a later process that got the same id.
#pragma once

#include <cstdint>

// A writer is its process id and its start (GetProcessTimes' creation time), so that a process
// that died and whose id the system gave to another one does not pass for alive.
//
// Threads: any thread.
class CWriterProcess {
public:
    CWriterProcess() = delete;

    static std::uint32_t CurrentId();
    // The calling process's start, 0 where the system does not tell.
    static std::uint64_t CurrentStart();
    // Whether process id runs and, when start is not 0, is the one that started then.
    static bool IsAlive(std::uint32_t id, std::uint64_t start);
};
