// Helpers of the fuzz targets: typed values drawn from the fuzzer's bytes, and a check that stops
// the program (so that the fuzzer keeps the input) when a property does not hold.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "TestSupport.h"

// Reports the property that failed and aborts; libFuzzer then saves the input as a crasher.
#define FUZZ_CHECK(condition)                                                                            \
    do {                                                                                                 \
        if (!(condition)) {                                                                              \
            std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                                \
        }                                                                                                \
    } while (0)

namespace fuzz {

// Reads the input front to back; once it is used up, every value reads as 0. One thread.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_pData(data), m_nSize(size) {}

    bool Empty() const { return m_nOffset >= m_nSize; }
    std::size_t Left() const { return Empty() ? 0 : m_nSize - m_nOffset; }

    std::uint8_t Byte() { return Empty() ? 0 : m_pData[m_nOffset++]; }

    std::uint32_t U32()
    {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        }
        return value;
    }

    // 0 to limit - 1.
    int Below(int limit) { return limit <= 1 ? 0 : static_cast<int>(Byte() % static_cast<unsigned>(limit)); }

    // An int the code under test must take apart: mostly small, now and then a boundary, now and
    // then any 32-bit value.
    int Int(int smallLimit = 17)
    {
        static const int kEdges[] = {-1,    -2,    0,     1,     INT_MAX, INT_MIN, INT_MAX - 1, INT_MIN + 1,
                                     65535, 65536, 46340, 46341, 32768,   1 << 20, -65536,      255};
        const std::uint8_t kind = Byte();
        if (kind < 176) {
            return Below(smallLimit);
        }
        if (kind < 240) {
            return kEdges[Byte() % (sizeof kEdges / sizeof kEdges[0])];
        }
        return static_cast<int>(U32());
    }

    std::vector<std::uint8_t> Bytes(std::size_t count)
    {
        std::vector<std::uint8_t> bytes(count);
        for (std::uint8_t& byte : bytes) {
            byte = Byte();
        }
        return bytes;
    }

private:
    const std::uint8_t* m_pData;
    std::size_t m_nSize;
    std::size_t m_nOffset = 0;
};

// A file in the temporary folder, its name unique to the process, through which a target hands
// its input to code that reads files; removed when it goes. One thread.
class ScratchFile {
public:
    ScratchFile(const char* stem, const char* extension)
        : m_Path((std::filesystem::temp_directory_path() / (camctl_test::UniqueName(stem) + extension)).string())
    {
    }
    ~ScratchFile()
    {
        std::error_code ignored;
        std::filesystem::remove(m_Path, ignored);
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Replaces the file's contents with data; its path.
    const std::string& Write(const void* data, std::size_t size)
    {
        std::ofstream out(m_Path, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        out.close();
        FUZZ_CHECK(out.good());
        return m_Path;
    }

private:
    std::string m_Path;
};

}  // namespace fuzz
