// CBlockReader on Windows: the block is the named file mapping of that name.
#include <string>

#include "BlockReader.h"
#include "Win32.h"

// Maps an existing named file mapping read-only and asks the system how large the view is. Open
// closes any earlier view first and sets the members only once all steps have succeeded, so a
// failed Open leaves the reader closed.
CBlockReader::CBlockReader() : m_pView(nullptr), m_nSize(0) {}

CBlockReader::~CBlockReader() { Close(); }

int CBlockReader::Open(const std::string& name)
{
    Close();
    m_strReason.clear();
    if (name.empty()) {
        m_strReason = "not a block name";
        return 0;
    }
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    if (mapping == nullptr) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return 0;
        m_strReason = "error " + std::to_string(error);
        return -1;
    }
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    // Read before CloseHandle, which may change the last error.
    const DWORD mapError = GetLastError();
    CloseHandle(mapping);  // the view keeps the mapping
    if (view == nullptr) {
        m_strReason = "error " + std::to_string(mapError);
        return -1;
    }
    MEMORY_BASIC_INFORMATION region;
    // The size is taken from the mapped region, in whole pages: with 4096-byte pages, a 176-byte
    // block reports 4096.
    if (VirtualQuery(view, &region, sizeof(region)) == 0) {
        m_strReason = "error " + std::to_string(GetLastError());
        UnmapViewOfFile(view);
        return -1;
    }
    m_pView = static_cast<const unsigned char*>(view);
    m_nSize = region.RegionSize;
    return 1;
}

void CBlockReader::Close()
{
    if (m_pView != nullptr) UnmapViewOfFile(m_pView);
    m_pView = nullptr;
    m_nSize = 0;
}
