// CRawBlock, a block opened by its name as any other program would, and reading hex for the
// shared-memory tests and their peer program (camctl_test::ToHex writes it). The Win32 layer's
// tests use CRawBlock as their mapping too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Win32.h"

// One named block opened (or created) through the platform's file-mapping calls, or a mapping
// handle taken over, mapped whole; let go of when the object goes or on Close. Also the mapping of
// this process in the Win32 layer's tests. Threads: one thread at a time.
class CRawBlock {
public:
    CRawBlock() = default;
    // As Open; Bytes() is null when it failed.
    CRawBlock(const std::string& name, std::uint32_t size) { Open(name, size); }
    // As Adopt; Bytes() is null when it failed.
    explicit CRawBlock(HANDLE mapping, DWORD access = FILE_MAP_READ | FILE_MAP_WRITE) { Adopt(mapping, access); }
    ~CRawBlock() { Close(); }
    CRawBlock(const CRawBlock&) = delete;
    CRawBlock& operator=(const CRawBlock&) = delete;

    // Opens the block of that name for reading and writing, creating it when no one holds it;
    // false on failure.
    bool Open(const std::string& name, std::uint32_t size)
    {
        return Adopt(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.c_str()),
                     FILE_MAP_READ | FILE_MAP_WRITE);
    }

    // Takes over mapping (null: none) and maps it whole with access; false, holding nothing, when
    // there is no mapping or it cannot be mapped.
    bool Adopt(HANDLE mapping, DWORD access)
    {
        Close();
        m_hMapping = mapping;
        if (m_hMapping == nullptr) {
            return false;
        }
        m_pView = static_cast<unsigned char*>(MapViewOfFile(m_hMapping, access, 0, 0, 0));
        if (m_pView == nullptr) {
            Close();
            return false;
        }
        return true;
    }

    void Close()
    {
        if (m_pView != nullptr) {
            UnmapViewOfFile(m_pView);
            m_pView = nullptr;
        }
        if (m_hMapping != nullptr) {
            CloseHandle(m_hMapping);
            m_hMapping = nullptr;
        }
    }

    bool Ok() const { return m_pView != nullptr; }
    unsigned char* Bytes() const { return m_pView; }
    HANDLE Handle() const { return m_hMapping; }

private:
    HANDLE m_hMapping = nullptr;
    unsigned char* m_pView = nullptr;
};

// The block name the frame buffer gives scan 0 of a base name.
inline std::string FirstBlockName(const std::string& base) { return base + "_SCAN_000"; }

// False for an odd length or a character that is not a lower- or upper-case hex digit.
inline bool FromHex(const std::string& text, std::vector<unsigned char>& bytes)
{
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    if (text.size() % 2 != 0) {
        return false;
    }
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = digit(text[i]);
        int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return true;
}
