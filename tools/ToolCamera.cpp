// One camera as the tools drive it: its settings taken by name, and its controller held.
#include "ToolCamera.h"

#include "CameraControl.h"
#include "ToolOptions.h"

namespace camctl_tools {

// Turns named text settings into the fields of CCameraSettings, and takes a controller through its
// orderly end. TakeCameraSetting sets expected before it parses, so the text is there if the value
// is refused and has no meaning after a success. CControllerHolder is the sole owner of its
// controller: the destructor and any replacement both go through Reset, which uses Stop to end the
// transfer first.
bool TakeCameraSetting(const std::string& name, const std::string& value, CCameraSettings& settings,
                       std::string& expected)
{
    const char* text = value.c_str();
    if (name == "config") {
        expected = "a camera file";
        settings.m_strConfig = value;
        return !value.empty();
    }
    if (name == "server" || name == "resource") {
        expected = "a number from 0";
        return ParseInt(text, 0, 1000000, name == "server" ? settings.m_nServer : settings.m_nResource);
    }
    if (name == "buffers") {
        expected = "a number from 1 to " + std::to_string(kMostBuffers);
        return ParseInt(text, 1, kMostBuffers, settings.m_nBuffers);
    }
    if (name == "slots") {
        expected = "a number from 1";
        return ParseInt(text, 1, 1000000, settings.m_nSlots);
    }
    if (name == "flip") {
        expected = "0, 1, 2 or 3";
        return ParseInt(text, 0, 3, settings.m_nFlip);
    }
    if (name == "trigger") {
        // The -1 that means "not given" cannot be asked for by name, since the range starts at 0.
        expected = "0, 1 or 2";
        return ParseInt(text, 0, 2, settings.m_nTrigger);
    }
    if (name == "exposure") {
        expected = "a number";
        // The flag follows the latest value: a refused one clears it even if an earlier exposure
        // was taken, while m_dExposure keeps its number.
        settings.m_bExposure = ParseDouble(text, -2147483648.0, 2147483647.0, settings.m_dExposure);
        return settings.m_bExposure;
    }
    // An empty expected is how the caller tells an unknown name from a bad value.
    expected.clear();
    return false;
}

void CControllerHolder::Reset(CCameraControl* controller)
{
    // The transfer is ended before the disconnection, and the delete comes last because the calls
    // above it still use the object. The controller passed in must not be the one already held.
    if (m_pControl != nullptr) {
        Stop();
        m_pControl->Disconnect();
        m_pControl->SetCC2P(nullptr);
        delete m_pControl;
    }
    m_pControl = controller;
}

void CControllerHolder::Stop()
{
    if (m_pControl != nullptr && m_pControl->Freeze() != 1) {
        m_pControl->Abort();
    }
}

}  // namespace camctl_tools
