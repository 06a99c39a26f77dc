// CBlockReader on POSIX: the block is the shared-memory object "/" + name.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "BlockReader.h"

// Maps a shared-memory object read-only and takes its size from the object itself. Open closes any
// earlier view first and sets the members only after every step has succeeded, so a failed Open
// leaves the reader closed.
CBlockReader::CBlockReader() : m_pView(nullptr), m_nSize(0) {}

CBlockReader::~CBlockReader() { Close(); }

int CBlockReader::Open(const std::string& name)
{
    Close();
    m_strReason.clear();
    // The one slash allowed is the leading one added below.
    if (name.empty() || name.find('/') != std::string::npos) {
        m_strReason = "not a block name";
        return 0;
    }
    const std::string objectName = "/" + name;
    const int fd = shm_open(objectName.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        // A missing object is an ordinary answer, so the reason stays empty.
        if (errno == ENOENT) return 0;
        m_strReason = std::strerror(errno);
        return -1;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        m_strReason = std::strerror(errno);
        close(fd);
        return -1;
    }
    const std::size_t size = static_cast<std::size_t>(status.st_size);
    // mmap refuses a length of 0.
    if (size == 0) {
        m_strReason = "the block is empty";
        close(fd);
        return -1;
    }
    void* view = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    // Kept at once, because close may change errno.
    const int mapError = errno;
    close(fd);  // the mapping keeps the object
    if (view == MAP_FAILED) {
        m_strReason = std::strerror(mapError);
        return -1;
    }
    m_pView = static_cast<const unsigned char*>(view);
    m_nSize = size;
    return 1;
}

void CBlockReader::Close()
{
    if (m_pView != nullptr) munmap(const_cast<unsigned char*>(m_pView), m_nSize);
    m_pView = nullptr;
    m_nSize = 0;
}
