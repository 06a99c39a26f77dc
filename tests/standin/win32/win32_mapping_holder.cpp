// A second process for the mapping tests: holds a named mapping and reads or writes it on command.
//
//   win32_mapping_holder NAME SIZE
// creates (or attaches to) the mapping NAME of SIZE bytes, maps it whole and prints "ready", or
// "failed" and exits 1. Then it answers one command per line on standard input:
//   read OFFSET        -> the byte at OFFSET, in decimal
//   write OFFSET VALUE -> "ok" after storing VALUE at OFFSET
//   fill VALUE         -> "ok" after storing VALUE in every byte
//   close              -> "ok" after unmapping and closing the mapping
//   exit               -> exits 0
// End of input exits as "exit" does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "Win32.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s NAME SIZE\n", argv[0]);
        return 2;
    }
    unsigned long size = std::strtoul(argv[2], nullptr, 10);
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size), argv[1]);
    unsigned char* view =
        mapping != nullptr
            ? static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0))
            : nullptr;
    if (view == nullptr) {
        std::cout << "failed" << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        unsigned long offset = 0;
        unsigned int value = 0;
        if (command == "read" && (words >> offset) && offset < size && view != nullptr) {
            std::cout << static_cast<unsigned int>(view[offset]) << std::endl;
        } else if (command == "write" && (words >> offset >> value) && offset < size && view != nullptr) {
            view[offset] = static_cast<unsigned char>(value);
            std::cout << "ok" << std::endl;
        } else if (command == "fill" && (words >> value) && view != nullptr) {
            std::memset(view, static_cast<int>(value), size);
            std::cout << "ok" << std::endl;
        } else if (command == "close" && view != nullptr) {
            UnmapViewOfFile(view);
            CloseHandle(mapping);
            view = nullptr;
            std::cout << "ok" << std::endl;
        } else if (command == "exit") {
            break;
        } else {
            std::cout << "error" << std::endl;
        }
    }
    if (view != nullptr) {
        UnmapViewOfFile(view);
        CloseHandle(mapping);
    }
    return 0;
}
