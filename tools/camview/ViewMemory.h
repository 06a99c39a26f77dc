// camview's use of the C library's allocator.
#pragma once

namespace camview {

// Makes every allocation of a megabyte or more a mapping of its own, given back to the system
// when it is freed: the frame copies and PNG files of large frames do not stay with the process
// after their requests. Call it first in main.
void ReturnLargeAllocations();

}  // namespace camview
