// CFrameKernels on processors without kernel sets of their own: the portable set alone, and no
// cache description.
#include "FrameKernels.h"

int CFrameKernels::GetProcessorKernels(const CFrameKernel**, int) { return 0; }

std::size_t CFrameKernels::GetProcessorCacheShare() { return 0; }
