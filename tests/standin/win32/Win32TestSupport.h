// Helpers of the POSIX Win32 layer's tests beside CRawBlock (SharedMemTestSupport.h), their mapping:
// the files behind mappings in /dev/shm, and the holder program (win32_mapping_holder.cpp) in a
// second process.
#pragma once

#include <string>
#include <vector>

#include "TestSupport.h"
#include "Win32.h"

#ifndef CAMCTL_MAPPING_HOLDER
#error "CAMCTL_MAPPING_HOLDER must name the holder program"
#endif

namespace win32_test {

// The file that carries the mapping of that name.
inline std::string ShmFile(const std::string& name) { return "/dev/shm/" + name; }

// Creates (or attaches to) the mapping name of size bytes: its handle, null on failure.
inline HANDLE CreateMapping(const std::string& name, DWORD size)
{
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.c_str());
}

// One holder program, killed with the object when it still runs. Threads: one thread at a time.
class CMappingHolder {
public:
    // Starts the holder with args ([--raw | --open] <name> <size>): the first line it says
    // ("ready"), or a text saying why there is none.
    std::string Start(const std::vector<std::string>& args)
    {
        return camctl_test::StartHelper(m_Child, CAMCTL_MAPPING_HOLDER, args);
    }
    // Sends one command and returns the answer, or a text saying that none came in time.
    std::string Ask(const std::string& command) { return camctl_test::Ask(m_Child, command); }
    // Ask in two steps, for commands that several holders are to carry out at the same moment:
    // Send gives the command, Answer waits for its answer.
    void Send(const std::string& command) { m_Child.WriteLine(command); }
    std::string Answer()
    {
        std::string line;
        return m_Child.ReadLine(line, camctl_test::kDeadlineMs) ? line : "<no answer>";
    }
    // Tells the holder to exit: its exit code, -1 when it does not end in time.
    int Exit()
    {
        m_Child.WriteLine("exit");
        return m_Child.Wait(camctl_test::kDeadlineMs);
    }
    void Kill() { m_Child.Kill(); }

private:
    camctl_test::ChildProcess m_Child;
};

}  // namespace win32_test
