// CReaderPool: block readers kept open between requests, each lent to one request at a time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "CameraBlock.h"

// A live feed asks for the next frame of a block again and again. Opening the block for every
// request (names looked up, holder locks taken, block and companion mapped, their pages faulted in,
// and all of it undone) costs more than serving the frame, so readers are kept: a request takes
// one of its block, or a new one, and gives it back when it has answered. A reader given back is
// kept only while its writer is alive and for a second at most unused, so that camview holds a
// block no longer than a request does once nobody asks for it: when its writer has gone, the last
// holder to let go removes the name, and the block vanishes from the list.
//
// Threads: any thread of the server; one lock guards the kept readers. A reader lent out is used
// by the thread that took it alone.
class CReaderPool {
public:
    using Clock = std::chrono::steady_clock;

    CReaderPool() = default;
    CReaderPool(const CReaderPool&) = delete;
    CReaderPool& operator=(const CReaderPool&) = delete;

    // An open reader of block name with a companion: a kept one, else a new one. Null when the
    // block cannot be opened, with the reason.
    std::unique_ptr<CCameraBlockReader> Take(const std::string& name, std::string& reason);
    // A kept reader of block name, null when none is kept.
    std::unique_ptr<CCameraBlockReader> TakeKept(const std::string& name);
    // Keeps a reader taken for name, unless its writer has gone (writerAlive: as the reader's last
    // look at its state said) or enough are kept.
    void Give(const std::string& name, std::unique_ptr<CCameraBlockReader> reader, bool writerAlive);
    // Closes the readers kept unused for longer than a second (all with every true).
    void CloseIdle(bool every = false);

private:
    struct CKept {
        std::unique_ptr<CCameraBlockReader> m_pReader;
        Clock::time_point m_Since;
    };

    std::mutex m_Lock;
    std::multimap<std::string, CKept> m_Kept;
};
