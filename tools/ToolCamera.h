// One camera as the tools drive it: its settings, as camgrab's command line and camrig's rig file give them, and its
// controller held.
#pragma once

#include <string>

class CCameraControl;

namespace camctl_tools {

// The frame grabber allocates every grabber buffer at Connect: at most this many.
constexpr int kMostBuffers = 256;

// What a tool sets up a camera with besides its number.
struct CCameraSettings {
    std::string m_strConfig;  // the camera file
    int m_nServer = 0;
    int m_nResource = 0;
    int m_nBuffers = 2;
    int m_nSlots = 10;
    int m_nFlip = 0;
    int m_nTrigger = -1;  // -1: not given, the mode Connect sets stays
    bool m_bExposure = false;
    double m_dExposure = 0.0;
};

// Takes one setting by its name ("config", "server", "resource", "buffers", "slots", "flip",
// "trigger", "exposure"): true when value is one it takes; false with what it expects in
// expected, or with expected empty when name is no camera setting.
bool TakeCameraSetting(const std::string& name, const std::string& value, CCameraSettings& settings,
                       std::string& expected);

// Owns a controller: on the way out it stops any acquisition, disconnects the controller and
// deletes it, so that its block is released whatever path the tool takes.
//
// Threads: the thread that owns it.
class CControllerHolder {
public:
    explicit CControllerHolder(CCameraControl* controller = nullptr) : m_pControl(controller) {}
    ~CControllerHolder() { Reset(nullptr); }
    CControllerHolder(const CControllerHolder&) = delete;
    CControllerHolder& operator=(const CControllerHolder&) = delete;

    CCameraControl* Get() const { return m_pControl; }
    // Lets go of the controller held (as the destructor does) and holds controller instead.
    void Reset(CCameraControl* controller);
    // Ends a running transfer after the frame in progress; aborts it when that does not work.
    void Stop();

private:
    CCameraControl* m_pControl;
};

}  // namespace camctl_tools
