// A second process for the mapping tests: holds a named mapping and reads or writes it on command.
//
//   win32_mapping_holder [--open | --raw | --lock | --lock-process] NAME SIZE
// creates (or attaches to) the mapping NAME of SIZE bytes, maps it whole and prints "ready", or
// "failed CODE" (GetLastError's code, or errno for --lock and --lock-process) and exits 1. With
// --open it opens the existing mapping for reading only, as a reader does (a holder too); with
// --raw it maps the object /dev/shm/NAME for reading without any lock, as a reader that knows
// nothing of holders would. With --lock it opens /dev/shm/NAME (created when there is none), sizes it
// to SIZE bytes and keeps an exclusive open-file-description lock on all of it, as a program of
// the same user might, until it exits; --lock-process keeps a classic (process) record lock
// instead. Then it
// answers one command per line on standard input:
//   read OFFSET        -> the byte at OFFSET, in decimal
//   sum                -> the sum of all SIZE bytes, in decimal (touches every page)
//   write OFFSET VALUE -> "ok" after storing VALUE at OFFSET
//   fill VALUE         -> "ok" after storing VALUE in every byte
//   close              -> "ok" after unmapping and closing the mapping
//   exit               -> exits 0
// End of input exits as "exit" does.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "Win32.h"

int main(int argc, char** argv)
{
    std::string mode;
    int first = 1;
    if (argc == 4) {
        mode = argv[1];
        first = 2;
    }
    const bool locks = mode == "--lock" || mode == "--lock-process";
    if (argc - first != 2 || (!mode.empty() && mode != "--open" && mode != "--raw" && !locks)) {
        std::fprintf(stderr, "usage: %s [--open | --raw | --lock | --lock-process] NAME SIZE\n", argv[0]);
        return 2;
    }
    const char* name = argv[first];
    unsigned long size = std::strtoul(argv[first + 1], nullptr, 10);
    HANDLE mapping = nullptr;
    unsigned char* view = nullptr;
    if (locks) {
        // The descriptor stays open (and with it the lock) until the process exits.
        const int fd = ::open(("/dev/shm/" + std::string(name)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        struct flock exclusive = {};
        exclusive.l_type = F_WRLCK;
        exclusive.l_whence = SEEK_SET;
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
            ::fcntl(fd, mode == "--lock" ? F_OFD_SETLK : F_SETLK, &exclusive) != 0) {
            std::cout << "failed " << errno << std::endl;
            return 1;
        }
        std::cout << "ready" << std::endl;
        std::string line;
        while (std::getline(std::cin, line) && line != "exit") {
            std::cout << "error" << std::endl;
        }
        return 0;
    }
    if (mode == "--raw") {
        const int fd = ::open(("/dev/shm/" + std::string(name)).c_str(), O_RDONLY | O_CLOEXEC);
        void* address = fd < 0 ? MAP_FAILED : ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (fd >= 0) {
            ::close(fd);
        }
        view = address == MAP_FAILED ? nullptr : static_cast<unsigned char*>(address);
    } else if (mode == "--open") {
        mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
        view =
            mapping != nullptr ? static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)) : nullptr;
    } else {
        mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size), name);
        view = mapping != nullptr
                   ? static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0))
                   : nullptr;
    }
    if (view == nullptr) {
        std::cout << "failed " << GetLastError() << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;

    const auto release = [&] {
        if (mode == "--raw") {
            ::munmap(view, size);
        } else {
            UnmapViewOfFile(view);
            CloseHandle(mapping);
        }
        view = nullptr;
    };
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        unsigned long offset = 0;
        unsigned int value = 0;
        if (command == "read" && (words >> offset) && offset < size && view != nullptr) {
            std::cout << static_cast<unsigned int>(view[offset]) << std::endl;
        } else if (command == "sum" && view != nullptr) {
            unsigned long long sum = 0;
            for (unsigned long i = 0; i < size; ++i) {
                sum += view[i];
            }
            std::cout << sum << std::endl;
        } else if (command == "write" && (words >> offset >> value) && offset < size && view != nullptr) {
            view[offset] = static_cast<unsigned char>(value);
            std::cout << "ok" << std::endl;
        } else if (command == "fill" && (words >> value) && view != nullptr) {
            std::memset(view, static_cast<int>(value), size);
            std::cout << "ok" << std::endl;
        } else if (command == "close" && view != nullptr) {
            release();
            std::cout << "ok" << std::endl;
        } else if (command == "exit") {
            break;
        } else {
            std::cout << "error" << std::endl;
        }
    }
    if (view != nullptr) {
        release();
    }
    return 0;
}
