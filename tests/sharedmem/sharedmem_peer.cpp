// A second process for the shared-memory tests: opens a block and reads or writes its bytes on
// the commands it gets, one line each.
//
//   sharedmem_peer map <block name> <size>                  open the block by its name
//   sharedmem_peer buffer <base> <w> <h> <c> <frames> <scans> attach through a frame buffer
//
// It answers "ready" (or "failed" and exits 1), then per line on its standard input:
//   get <offset> <length>           -> the bytes as hex
//   put <offset> <hex>              -> "ok"
//   fill <offset> <length> <byte>   -> "ok" (byte in hex)
//   quit                            -> lets go of the block, "bye", exit 0
// Offsets count from the start of the block (scan 0 for a frame buffer); a request outside the
// block answers "bad".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "CameraBuffer.h"
#include "SharedMemTestSupport.h"
#include "TestSupport.h"

namespace {

bool ParseInt(const char* text, long long& value)
{
    char* end = nullptr;
    value = std::strtoll(text, &end, 10);
    return end != text && *end == '\0';
}

bool InBlock(long long offset, long long length, long long size)
{
    return offset >= 0 && length >= 0 && offset <= size && length <= size - offset;
}

int Serve(unsigned char* block, long long size)
{
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        long long offset = 0;
        long long length = 0;
        if (command == "quit") {
            return 0;
        }
        if (command == "get" && (words >> offset >> length) && InBlock(offset, length, size)) {
            std::cout << camctl_test::ToHex(block + offset, static_cast<std::size_t>(length)) << std::endl;
            continue;
        }
        std::string hex;
        std::vector<unsigned char> bytes;
        if (command == "put" && (words >> offset >> hex) && FromHex(hex, bytes) &&
            InBlock(offset, static_cast<long long>(bytes.size()), size)) {
            std::memcpy(block + offset, bytes.data(), bytes.size());
            std::cout << "ok" << std::endl;
            continue;
        }
        if (command == "fill" && (words >> offset >> length >> hex) && FromHex(hex, bytes) && bytes.size() == 1 &&
            InBlock(offset, length, size)) {
            std::memset(block + offset, bytes[0], static_cast<std::size_t>(length));
            std::cout << "ok" << std::endl;
            continue;
        }
        std::cout << "bad" << std::endl;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<long long> numbers;
    for (int i = 3; i < argc; ++i) {
        long long value = 0;
        if (!ParseInt(argv[i], value)) {
            std::cout << "failed" << std::endl;
            return 1;
        }
        numbers.push_back(value);
    }
    std::string mode = argc > 1 ? argv[1] : "";

    if (mode == "map" && argc == 4) {
        CRawBlock block;
        if (numbers[0] <= 0 || numbers[0] > 0xFFFFFFFFll ||
            !block.Open(argv[2], static_cast<std::uint32_t>(numbers[0]))) {
            std::cout << "failed" << std::endl;
            return 1;
        }
        int code = Serve(block.Bytes(), numbers[0]);
        block.Close();
        std::cout << "bye" << std::endl;
        return code;
    }
    if (mode == "buffer" && argc == 8) {
        CCameraBuffer buffer;
        int frameSize = static_cast<int>(numbers[0] * numbers[1] * numbers[2]);
        if (buffer.CreateBuffer(static_cast<int>(numbers[0]), static_cast<int>(numbers[1]),
                                static_cast<int>(numbers[2]), static_cast<int>(numbers[3]), CString(argv[2]),
                                static_cast<int>(numbers[4])) != 1 ||
            buffer.GetBufferInfo(0) == nullptr) {
            std::cout << "failed" << std::endl;
            return 1;
        }
        int code = Serve(reinterpret_cast<unsigned char*>(buffer.GetBufferInfo(0)),
                         16 + numbers[3] * static_cast<long long>(frameSize));
        buffer.DeleteBuffer();
        std::cout << "bye" << std::endl;
        return code;
    }
    std::cout << "failed" << std::endl;
    return 1;
}
