// A file written in large aligned chunks by a thread of its own (Linux: O_DIRECT where the file system has it).
#include "DirectFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The mask works because kAlignment is a power of two: 5000 becomes 4096, and 8192 stays 8192.
std::uint64_t AlignDown(std::uint64_t value)
{
    return value & ~static_cast<std::uint64_t>(CDirectFile::kAlignment - 1);
}

// Adding 4095 before masking carries any remainder into the next unit: 5000 becomes 8192, 4096
// stays 4096 and 0 stays 0.
std::size_t AlignUp(std::size_t value)
{
    return (value + CDirectFile::kAlignment - 1) & ~(CDirectFile::kAlignment - 1);
}

std::string SystemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

}  // namespace

// The chunks come from posix_memalign, so they go back through free, not delete.
void CDirectFile::FreeAligned::operator()(unsigned char* p) const noexcept { std::free(p); }

CDirectFile::CDirectFile() = default;

// The writer drains its queue before it obeys m_bQuit, and it is joined before the descriptors
// close because its writes use m_nFd. It is not joinable when Create failed before starting it.
CDirectFile::~CDirectFile()
{
    if (m_Writer.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_bQuit = true;
        }
        m_Changed.notify_all();
        m_Writer.join();
    }
    // Without direct I/O both members hold the same descriptor, which must be closed once only.
    if (m_nBufferedFd >= 0 && m_nBufferedFd != m_nFd) {
        ::close(m_nBufferedFd);
    }
    if (m_nFd >= 0) {
        ::close(m_nFd);
    }
}

bool CDirectFile::Create(const std::string& path, bool replace, bool direct, bool temporary, std::size_t chunkBytes,
                         int chunks, std::string& error)
{
    m_strPath = path;
    const int base = O_RDWR | O_CLOEXEC;
    // O_TMPFILE takes a folder as its path, so replace has no bearing on an unnamed file. For a
    // named one O_EXCL makes an existing file an error.
    const int how = temporary ? O_TMPFILE : O_CREAT | (replace ? O_TRUNC : O_EXCL);
    int fd = -1;
    if (direct) {
        fd = ::open(path.c_str(), base | how | O_DIRECT, 0644);
        // A file system without direct I/O (tmpfs) refuses the flag: write through the page cache.
        m_bDirect = fd >= 0;
    }
    if (fd < 0) {
        fd = ::open(path.c_str(), base | how, 0644);
    }
    if (fd < 0) {
        const int e = errno;
        error = e == EEXIST ? path + " exists (--force replaces it)" : SystemError("cannot create " + path, e);
        return false;
    }
    m_nFd = fd;
    // Going through /proc/self/fd reaches the very file already open, which also works for an
    // unnamed one that has no path of its own.
    if (m_bDirect) {
        // The same file without O_DIRECT, for the small reads and writes below the window.
        m_nBufferedFd = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC);
        if (m_nBufferedFd < 0) {
            error = SystemError("cannot open " + path + " a second time", errno);
            return false;
        }
    } else {
        m_nBufferedFd = fd;
    }
    // At least two alignment units, so that half a chunk, the hand-over target, is never less than
    // one unit: 5000 bytes give a chunk of 8192 and a target of 4096.
    m_nChunkBytes = AlignUp(std::max<std::size_t>(chunkBytes, kAlignment * 2));
    m_nTarget = m_nChunkBytes / 2;
    try {
        // Two chunks are the minimum: Commit takes the next chunk before it gives up the current
        // one, so with a single chunk it would wait forever.
        for (int i = 0; i < std::max(chunks, 2); ++i) {
            void* memory = nullptr;
            if (::posix_memalign(&memory, kAlignment, m_nChunkBytes) != 0) {
                error = "out of memory for " + std::to_string(chunks) + " write buffers of " +
                        std::to_string(m_nChunkBytes) + " bytes";
                return false;
            }
            m_Chunks.emplace_back(static_cast<unsigned char*>(memory));
            m_Free.push_back(m_Chunks.back().get());
        }
        // One chunk leaves the pool at once as the owner's window; the writer starts last, when
        // the pool is complete.
        m_pChunk = m_Free.back();
        m_Free.pop_back();
        m_Writer = std::thread([this] { Run(); });
    } catch (const std::exception&) {
        error = "out of memory";
        return false;
    }
    return true;
}

// The writer's loop: takes jobs in the order they were queued, writes each without holding the
// mutex, then returns its chunk to the pool and wakes whoever waits for a chunk or for idleness.
void CDirectFile::Run()
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    for (;;) {
        m_Changed.wait(lock, [this] { return m_bQuit || !m_Jobs.empty(); });
        // Waking with no job means m_bQuit is set; jobs still queued at that moment are written
        // first.
        if (m_Jobs.empty()) {
            return;
        }
        const Job job = m_Jobs.front();
        m_Jobs.pop_front();
        // After a failure the remaining jobs are skipped, yet they still pass through here so that
        // their chunks return to the pool and TakeChunk cannot wait forever.
        const bool failed = m_nErrno != 0;
        m_bBusy = true;
        // The owner can queue jobs and take chunks during the slow write. m_bBusy, set before the
        // unlock, tells WaitIdle that a job is still out.
        lock.unlock();
        int error = 0;
        std::size_t done = 0;
        while (!failed && done < job.m_nBytes) {
            const std::size_t piece = std::min(job.m_nBytes - done, kWriteBytes);
            const ssize_t n = ::pwrite(m_nFd, job.m_pChunk + done, piece, static_cast<off_t>(job.m_nOffset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // A write of 0 bytes sets no errno and would repeat endlessly, so it is treated as
                // a full disk.
                error = n < 0 ? errno : ENOSPC;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        lock.lock();
        m_bBusy = false;
        // The first failure is the one kept; later ones would hide the cause.
        if (error != 0 && m_nErrno == 0) {
            m_nErrno = error;
            m_strReason = SystemError("cannot write " + m_strPath, error);
        }
        if (!failed) {
            // What a write that met a full disk did put there counts as well.
            m_nWritten += done;
            // Commit and Finish queue their jobs in file order, which makes the highest end
            // reached the length written without a gap.
            m_nDurable = std::max(m_nDurable, job.m_nOffset + done);
        }
        m_Free.push_back(job.m_pChunk);
        m_Changed.notify_all();
    }
}

void CDirectFile::Submit(unsigned char* chunk, std::uint64_t offset, std::size_t bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Jobs.push_back(Job{chunk, offset, bytes});
    }
    m_Changed.notify_all();
}

// An empty queue is not enough, because the writer removes a job before writing it; m_bBusy covers
// that time. Skipped jobs count as finished, so callers that care about failure check Failed
// afterwards.
void CDirectFile::WaitIdle()
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Changed.wait(lock, [this] { return m_Jobs.empty() && !m_bBusy; });
}

// The chunk belongs to the caller until Submit hands it to the writer. This wait is what slows an
// owner that fills chunks faster than the disk takes them.
unsigned char* CDirectFile::TakeChunk()
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Changed.wait(lock, [this] { return !m_Free.empty(); });
    unsigned char* chunk = m_Free.back();
    m_Free.pop_back();
    return chunk;
}

// bytes must fit the chunk. The padding is zeroed so that nothing from the chunk's earlier use
// reaches the file: 5000 bytes go out as 8192, the last 3192 zero.
void CDirectFile::WriteChunkAt(unsigned char* chunk, std::uint64_t offset, std::size_t bytes)
{
    const std::size_t aligned = AlignUp(bytes);
    std::memset(chunk + bytes, 0, aligned - bytes);
    Submit(chunk, offset, aligned);
}

bool CDirectFile::ReadAt(std::uint64_t offset, void* data, std::size_t bytes)
{
    WaitIdle();
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::pread(m_nBufferedFd, static_cast<unsigned char*>(data) + done, bytes - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The end of the file counts as an error here, since the caller asks for bytes it has
        // already written; Outside fills with zeros instead.
        if (n <= 0) {
            Fail(n < 0 ? errno : EIO, "cannot read " + m_strPath + " back");
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void CDirectFile::Fail(int error, const std::string& what)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_nErrno == 0) {
        m_nErrno = error;
        m_strReason = SystemError(what, error);
    }
}

bool CDirectFile::Failed() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_nErrno != 0;
}

int CDirectFile::FailedErrno() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_nErrno;
}

std::string CDirectFile::GetReason() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_strReason;
}

std::uint64_t CDirectFile::GetDurable() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_nDurable;
}

std::uint64_t CDirectFile::GetWritten() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_nWritten;
}

// The part of a read (data) or write (source) that lies below the window, through the buffered
// descriptor once the writer has written everything handed to it.
bool CDirectFile::Outside(std::uint64_t offset, void* data, const void* source, std::size_t bytes)
{
    ++m_nOutside;
    WaitIdle();
    // After a failed write the disk may lack what the window has already let go of, so nothing
    // below it can be relied on.
    if (Failed()) {
        return false;
    }
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t n = data != nullptr ? ::pread(m_nBufferedFd, static_cast<unsigned char*>(data) + done,
                                                    bytes - done, static_cast<off_t>(offset + done))
                                          : ::pwrite(m_nBufferedFd, static_cast<const unsigned char*>(source) + done,
                                                     bytes - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // The file on disk ends before the range asked for; the rest reads as zeros, like a
            // hole.
            if (data != nullptr && n == 0) {
                std::memset(static_cast<unsigned char*>(data) + done, 0, bytes - done);
                return true;
            }
            Fail(n < 0 ? errno : EIO, (data != nullptr ? "cannot read " : "cannot write ") + m_strPath);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

long long CDirectFile::Write(const void* data, std::size_t bytes)
{
    if (Failed()) {
        return -1;
    }
    const unsigned char* source = static_cast<const unsigned char*>(data);
    std::size_t left = bytes;
    // A write may straddle the window's start: with m_nBase 8192 and m_nPos 8000, 500 bytes split
    // into 192 for the disk and 308 for the window.
    if (m_nPos < m_nBase) {
        const std::size_t below = static_cast<std::size_t>(std::min<std::uint64_t>(left, m_nBase - m_nPos));
        if (!Outside(m_nPos, nullptr, source, below)) {
            return -1;
        }
        source += below;
        left -= below;
        m_nPos += below;
    }
    if (left > 0) {
        const std::uint64_t at = m_nPos - m_nBase;
        if (at + left > m_nChunkBytes) {
            // More than the window holds: hand over what lies before the write and go on.
            if (!Commit(m_nPos, left, true) || m_nPos - m_nBase + left > m_nChunkBytes) {
                Fail(EFBIG, "a write of " + std::to_string(left) + " bytes is larger than the write buffers");
                return -1;
            }
        }
        unsigned char* to = m_pChunk + (m_nPos - m_nBase);
        if (to != source) {  // the caller may have put the bytes in place already (EndPointer)
            std::memmove(to, source, left);
        }
        m_nPos += left;
        // Rewriting bytes inside the window must not shorten the file, so the fill only grows.
        m_nFill = std::max<std::size_t>(m_nFill, static_cast<std::size_t>(m_nPos - m_nBase));
    }
    return static_cast<long long>(bytes);
}

long long CDirectFile::Read(void* data, std::size_t bytes)
{
    if (Failed()) {
        return -1;
    }
    // Size counts bytes still in memory, so what was just appended can be read back before it
    // reaches the disk. At the end the answer is 0, not an error.
    const std::uint64_t end = Size();
    if (m_nPos >= end) {
        return 0;
    }
    bytes = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, end - m_nPos));
    unsigned char* to = static_cast<unsigned char*>(data);
    std::size_t left = bytes;
    if (m_nPos < m_nBase) {
        const std::size_t below = static_cast<std::size_t>(std::min<std::uint64_t>(left, m_nBase - m_nPos));
        if (!Outside(m_nPos, to, nullptr, below)) {
            return -1;
        }
        to += below;
        left -= below;
        m_nPos += below;
    }
    if (left > 0) {
        std::memcpy(to, m_pChunk + (m_nPos - m_nBase), left);
        m_nPos += left;
    }
    return static_cast<long long>(bytes);
}

// Neither the position nor the size changes here: the bytes count once the owner passes this
// pointer to Write with the position at the end.
unsigned char* CDirectFile::EndPointer(std::size_t bytes)
{
    if (Failed() || m_nFill + bytes > m_nChunkBytes) {
        return nullptr;
    }
    return m_pChunk + m_nFill;
}

bool CDirectFile::Commit(std::uint64_t keepFrom, std::size_t reserve, bool now)
{
    if (Failed()) {
        return false;
    }
    // The cut is aligned and never before m_nBase, which keeps both the job and the next base
    // aligned. With base 8192, fill 10000 and keepFrom 18000 the cut is 16384: 8192 bytes go out
    // and 1808 stay.
    const std::uint64_t cut = std::max(AlignDown(std::min(keepFrom, Size())), m_nBase);
    const std::size_t front = static_cast<std::size_t>(cut - m_nBase);
    const bool full = m_nFill + reserve > m_nChunkBytes;
    // A slow camera's frames go out at least every quarter of a second, so that little is lost
    // with a recorder that is killed.
    const auto time = std::chrono::steady_clock::now();
    const bool due = time - m_LastHandOver >= std::chrono::milliseconds(250);
    // With no whole unit to hand over even now has no effect.
    if (front == 0 || (!now && !full && !due && front < m_nTarget)) {
        return true;
    }
    m_LastHandOver = time;
    unsigned char* next = TakeChunk();
    const std::size_t kept = m_nFill - front;
    // The tail is copied before Submit, after which the old chunk is the writer's and may be
    // reused.
    std::memcpy(next, m_pChunk + front, kept);
    Submit(m_pChunk, m_nBase, front);
    m_pChunk = next;
    m_nBase = cut;
    m_nFill = kept;
    return !Failed();
}

bool CDirectFile::Finish(bool sync)
{
    if (Failed()) {
        // Even after a failure the writer must be idle, so that the caller can then repair or cut
        // the file undisturbed.
        WaitIdle();
        return false;
    }
    // Taken before the padding: a fill of 10000 is written as 12288 bytes, and Truncate removes
    // the extra 2288.
    const std::uint64_t size = Size();
    if (m_nFill > 0) {
        const std::size_t aligned = AlignUp(m_nFill);
        std::memset(m_pChunk + m_nFill, 0, aligned - m_nFill);
        Submit(m_pChunk, m_nBase, aligned);
        m_pChunk = TakeChunk();
        // Base plus fill is unchanged, so Size still gives the real length, and every later read
        // falls below the window.
        m_nBase += m_nFill;  // unaligned from here: nothing is appended after Finish
        m_nFill = 0;
    }
    WaitIdle();
    if (Failed()) {
        return false;
    }
    if (!Truncate(size)) {
        return false;
    }
    return !sync || Sync();
}

// Has no check for an earlier failure, so a failed file can still be patched; Fail then leaves the
// first reason in place.
bool CDirectFile::Overwrite(std::uint64_t offset, const void* data, std::size_t bytes)
{
    WaitIdle();
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::pwrite(m_nBufferedFd, static_cast<const unsigned char*>(data) + done, bytes - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            Fail(n < 0 ? errno : ENOSPC, "cannot write " + m_strPath);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool CDirectFile::Truncate(std::uint64_t size)
{
    WaitIdle();
    if (::ftruncate(m_nFd, static_cast<off_t>(size)) != 0) {
        Fail(errno, "cannot set the size of " + m_strPath);
        return false;
    }
    return true;
}

bool CDirectFile::Sync()
{
    WaitIdle();
    // With direct I/O both descriptors have been written through, so both are synced; errno is
    // that of the first to fail.
    if (::fsync(m_nBufferedFd) != 0 || (m_nBufferedFd != m_nFd && ::fsync(m_nFd) != 0)) {
        Fail(errno, "cannot sync " + m_strPath);
        return false;
    }
    return true;
}
