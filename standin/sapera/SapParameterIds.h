// The ids of the frame grabber's acquisition parameters that the tests set and read.
#pragma once

namespace camctl_test {

// The trigger settings.
constexpr int kTriggerSignal = 0x082C0004;
constexpr int kTriggerEnable = 0x084D0004;
constexpr int kTriggerSource = 0x08620004;
// The exposure time, in microseconds.
constexpr int kExposure = 0x08250004;

}  // namespace camctl_test
