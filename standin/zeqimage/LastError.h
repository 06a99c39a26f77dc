// The reason of the last failed save on this thread, as CZeqImageStandIn::GetLastError gives it.
#pragma once

namespace zeqimage {

// Keeps reason (cut at 1023 bytes) as this thread's last error; never fails or throws.
void SetLastError(const char* reason) noexcept;
// Forgets this thread's last error.
void ClearLastError() noexcept;

}  // namespace zeqimage
