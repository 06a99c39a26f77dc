// CDirectFile: a file written in large aligned chunks by a thread of its own, with direct I/O where the file system has
// it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A file written from the end of a window of memory: what is appended (and rewritten near the
// end) lives in the current chunk, an aligned buffer; Commit hands the chunk's front, up to an
// aligned offset, to the file's writer thread, which writes it in large aligned writes (O_DIRECT
// where the file system takes it: the page cache is the slow path for a recorder) while the
// caller fills the next chunk. Reads and writes below the window (rare: the owner keeps what it
// goes back to inside it) wait for the writer and go through a second, buffered descriptor.
//
// A failed write (the disk full, an I/O error) stops all later writes: Failed() answers true and
// GetReason says why; GetDurable gives the length of the file's start that was written whole.
//
// Threads: one owner thread calls everything; the writer thread only writes the chunks handed to
// it. The pool of chunks is shared between them under m_Mutex.
class CDirectFile {
public:
    static constexpr std::size_t kAlignment = 4096;
    // The most one write system call writes: a chunk goes out in writes of this size, which a disk
    // may take faster than one of the whole chunk (fio on the benchmarks' virtual disk: 4 MiB
    // writes at about 1.3 times the rate of 12 and 24 MB ones, bench/README.md).
    static constexpr std::size_t kWriteBytes = 4u << 20;

    CDirectFile();
    ~CDirectFile();  // waits for the writer; a file not finished is left as it is on disk
    CDirectFile(const CDirectFile&) = delete;
    CDirectFile& operator=(const CDirectFile&) = delete;

    // Creates the file at path (refused when it exists, unless replace), for chunks of
    // chunkBytes (rounded up to the alignment) of which chunks exist at once; direct: try
    // O_DIRECT (a file system without it is written through the page cache). An unnamed file
    // (temporary = true) is made in the folder path names instead, and vanishes when closed.
    // False with the reason.
    bool Create(const std::string& path, bool replace, bool direct, bool temporary, std::size_t chunkBytes, int chunks,
                std::string& error);
    bool IsDirect() const { return m_bDirect; }

    // The stream: a position, reads and writes at it (libtiff's procedures), the size.
    std::uint64_t Seek(std::uint64_t offset) { return m_nPos = offset; }
    std::uint64_t Position() const { return m_nPos; }
    std::uint64_t Size() const { return m_nBase + m_nFill; }
    // Bytes done; -1 after a failure.
    long long Write(const void* data, std::size_t bytes);
    long long Read(void* data, std::size_t bytes);

    // Where bytes appended at the end go, in the window: the pointer stays valid until the next
    // Commit or Write. Null after a failure or when the window cannot hold them.
    unsigned char* EndPointer(std::size_t bytes);
    // Hands everything before keepFrom (rounded down to the alignment) to the writer, once the
    // window holds at least the chunk's target, a quarter of a second after the last time, or when
    // now is true; the rest moves to the front of
    // the next chunk, which may mean waiting for a chunk the writer has finished. Room is kept for
    // reserve more bytes at the end. False after a failure.
    bool Commit(std::uint64_t keepFrom, std::size_t reserve, bool now);

    // Raw chunks written at an offset of their own (a ring of frames): a free chunk (waits for
    // one), then handed over to be written at offset, bytes rounded up to the alignment.
    unsigned char* TakeChunk();
    void WriteChunkAt(unsigned char* chunk, std::uint64_t offset, std::size_t bytes);
    // Reads bytes at offset into data, after the writes handed over so far: false with the reason.
    bool ReadAt(std::uint64_t offset, void* data, std::size_t bytes);

    // Writes the window, waits for the writer and cuts the file to its size; sync: and makes it
    // durable. False with the reason (also after an earlier failure).
    bool Finish(bool sync);
    // After Finish or a failure: overwrites bytes at offset of what is on disk, and cuts the file
    // to size when size is not 0 (what a failed file keeps). False with the reason.
    bool Overwrite(std::uint64_t offset, const void* data, std::size_t bytes);
    bool Truncate(std::uint64_t size);
    bool Sync();

    bool Failed() const;
    // The system's error number of the failure (ENOSPC for a full disk), 0 for none.
    int FailedErrno() const;
    std::string GetReason() const;
    // The length of the file's start that is on disk whole (every chunk before it written).
    std::uint64_t GetDurable() const;
    // Bytes written by the writer thread, and the reads and writes that fell below the window.
    std::uint64_t GetWritten() const;
    std::uint64_t GetOutsideAccesses() const { return m_nOutside; }

private:
    struct Job {
        unsigned char* m_pChunk;
        std::uint64_t m_nOffset;
        std::size_t m_nBytes;
    };

    void Run();
    void Submit(unsigned char* chunk, std::uint64_t offset, std::size_t bytes);
    void WaitIdle();
    void Fail(int error, const std::string& what);
    bool Outside(std::uint64_t offset, void* data, const void* source, std::size_t bytes);

    int m_nFd = -1;          // the direct (or only) descriptor
    int m_nBufferedFd = -1;  // for what falls below the window
    bool m_bDirect = false;
    std::size_t m_nChunkBytes = 0;
    std::size_t m_nTarget = 0;  // the window's bytes at which Commit hands them over
    std::string m_strPath;

    // The owner's window.
    unsigned char* m_pChunk = nullptr;
    std::uint64_t m_nBase = 0;  // the file offset of m_pChunk[0]: aligned
    std::size_t m_nFill = 0;    // bytes of the window (the file's end is m_nBase + m_nFill)
    std::uint64_t m_nPos = 0;
    std::uint64_t m_nOutside = 0;
    std::chrono::steady_clock::time_point m_LastHandOver = std::chrono::steady_clock::now();

    struct FreeAligned {
        void operator()(unsigned char* p) const noexcept;
    };
    std::vector<std::unique_ptr<unsigned char, FreeAligned>> m_Chunks;

    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<unsigned char*> m_Free;  // guarded by m_Mutex
    std::deque<Job> m_Jobs;              // guarded by m_Mutex
    bool m_bBusy = false;                // the writer holds a job; guarded by m_Mutex
    bool m_bQuit = false;                // guarded by m_Mutex
    int m_nErrno = 0;                    // guarded by m_Mutex
    std::string m_strReason;             // guarded by m_Mutex
    std::uint64_t m_nDurable = 0;        // guarded by m_Mutex
    std::uint64_t m_nWritten = 0;        // guarded by m_Mutex
    std::thread m_Writer;
};
