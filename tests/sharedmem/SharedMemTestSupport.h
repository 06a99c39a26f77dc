// CRawBlock, a block opened by its name as any other program would, and reading hex for the
// shared-memory tests and their peer program (camctl_test::ToHex writes it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Win32.h"

// One named block opened (or created) through the platform's file-mapping calls, mapped whole
// for reading and writing; let go of when the object goes. One thread at a time.
class CRawBlock {
public:
    CRawBlock() = default;
    ~CRawBlock() { Close(); }
    CRawBlock(const CRawBlock&) = delete;
    CRawBlock& operator=(const CRawBlock&) = delete;

    // Opens the block of that name, creating it when no one holds it; false on failure.
    bool Open(const std::string& name, std::uint32_t size) {
        Close();
        m_hMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.c_str());
        if (m_hMapping == nullptr) {
            return false;
        }
        m_pView = static_cast<unsigned char*>(MapViewOfFile(m_hMapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        if (m_pView == nullptr) {
            Close();
            return false;
        }
        return true;
    }

    void Close() {
        if (m_pView != nullptr) {
            UnmapViewOfFile(m_pView);
            m_pView = nullptr;
        }
        if (m_hMapping != nullptr) {
            CloseHandle(m_hMapping);
            m_hMapping = nullptr;
        }
    }

    unsigned char* Bytes() const { return m_pView; }

private:
    HANDLE m_hMapping = nullptr;
    unsigned char* m_pView = nullptr;
};

// The block name the frame buffer gives scan 0 of a base name.
inline std::string FirstBlockName(const std::string& base) { return base + "_SCAN_000"; }

// False for an odd length or a character that is not a lower- or upper-case hex digit.
inline bool FromHex(const std::string& text, std::vector<unsigned char>& bytes) {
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
