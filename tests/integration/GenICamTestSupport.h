// Helpers of the GenICam integration tests: Aravis's fake GigE Vision camera as a process of the
// test's own, and camera files for it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace genicam_test {

// The fake GigE Vision camera's program, found on PATH.
constexpr const char* kFakeCameraProgram = "arv-fake-gv-camera-0.8";
// Where it listens: loopback of the test's network namespace (the tests run in one of their own,
// cmake/netns-run.sh), so that nothing leaves the machine.
constexpr const char* kFakeCameraAddress = "127.0.0.1";

// Whether a UDP socket of this network namespace is bound to 127.0.0.1:3956 (GigE Vision's control
// port), as /proc/net/udp lists them.
inline bool ControlPortBound()
{
    std::ifstream table("/proc/net/udp");
    std::string line;
    while (std::getline(table, line)) {
        if (line.find(" 0100007F:0F74 ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Aravis's fake GigE Vision camera, started by the test with arguments of its own (-r N loses N
// packets in a thousand) and ended by its pid. One per network namespace: it binds the control
// port. Threads: one thread.
class FakeGigECamera {
public:
    FakeGigECamera() = default;
    ~FakeGigECamera() { Kill(); }
    FakeGigECamera(const FakeGigECamera&) = delete;
    FakeGigECamera& operator=(const FakeGigECamera&) = delete;

    // Starts it and waits until it listens: true, or false with the reason.
    bool Start(const std::vector<std::string>& extra, std::string& why)
    {
        if (ControlPortBound()) {
            why = "the GigE Vision control port of this network namespace is taken already";
            return false;
        }
        std::vector<std::string> args = {"-i", kFakeCameraAddress};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!m_Process.Start(kFakeCameraProgram, args)) {
            why = std::string(kFakeCameraProgram) + " cannot be started (aravis-tools is not installed?)";
            return false;
        }
        // The camera announces nothing: its bound port is the sign that it is ready.
        if (!camctl_test::WaitUntil([] { return ControlPortBound(); }, 10000)) {
            why = std::string(kFakeCameraProgram) + " did not bind 127.0.0.1:3956 within 10 s";
            Kill();
            return false;
        }
        return true;
    }
    // Ends it at once (SIGKILL), as an unplugged camera goes, and reaps it.
    void Kill()
    {
        m_Process.Kill();
        // Its port goes with the process; the next camera of the namespace may bind it.
        camctl_test::WaitUntil([] { return !ControlPortBound(); }, 10000);
    }
    bool Running() const { return const_cast<camctl_test::ChildProcess&>(m_Process).Running(); }

private:
    camctl_test::ChildProcess m_Process;
};

// A camera file for the fake GigE Vision camera at its address with keys (the fake keeps its
// settings between connections, so that a test gives every key it relies on).
inline std::string GigECameraFile(const std::string& keys)
{
    return std::string("source = genicam\ndevice = ") + kFakeCameraAddress + "\n" + keys;
}

}  // namespace genicam_test
