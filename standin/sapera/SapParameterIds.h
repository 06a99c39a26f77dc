// The identifiers of the acquisition parameters that SapAcquisition::SetParameter and GetParameter take.
#pragma once

// The values are the class library's; what each source does with them its header says.
namespace SapParameterId {

// The trigger signal: 1 free-running (the controller's trigger modes 0 and 1), 8 one frame per
// trigger from the trigger source (mode 2).
constexpr int kTriggerSignal = 0x082C0004;
// The trigger enable: 1 in trigger mode 1, 0 in modes 0 and 2.
constexpr int kTriggerEnable = 0x084D0004;
// The trigger source: 0 software, n >= 1 input line n - 1.
constexpr int kTriggerSource = 0x08620004;
// The exposure time, in microseconds.
constexpr int kExposureTime = 0x08250004;

}  // namespace SapParameterId
