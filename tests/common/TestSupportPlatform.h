// What the test helpers need from the platform beyond the shared interface.
#pragma once

namespace camctl_test::detail {

// The id of the calling process.
unsigned long CurrentProcessId();

}  // namespace camctl_test::detail
