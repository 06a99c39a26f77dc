// What the test helpers need from the platform beyond the shared interface: the process id and
// the child processes behind ChildProcess.
#pragma once

#include <string>
#include <vector>

#include "TestSupport.h"

namespace camctl_test {

namespace detail {

// The id of the calling process.
unsigned long CurrentProcessId();

}  // namespace detail

// The platform's side of ChildProcess: one child process and our ends of its standard input and
// output, with the meaning of each call that ChildProcess documents. New makes the platform's
// (TestSupport_posix.cpp, TestSupport_windows.cpp), not yet started. Threads: as ChildProcess.
struct ChildProcess::Impl {
    static Impl* New();
    virtual ~Impl() = default;

    virtual bool Start(const std::string& program, const std::vector<std::string>& args) = 0;
    virtual bool ReadLine(std::string& line, int timeoutMs) = 0;
    virtual bool WriteLine(const std::string& text) = 0;
    virtual int Wait(int timeoutMs) = 0;
    virtual void Kill() = 0;
    virtual bool Running() = 0;
    virtual void CloseInput() = 0;
    virtual bool OutputEnded() const = 0;
};

}  // namespace camctl_test
