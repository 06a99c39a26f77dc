// CSapExtras over the frame-grabber stand-in: its buffers' own format name and frame information.
#include "SapExtras.h"

const char* CSapExtras::FormatName(const SapBuffer& buffers) { return buffers.GetFormatName(); }

void CSapExtras::ReadCameraStamp(const SapBuffer& buffers, CCameraFrameStamp& stamp)
{
    SapFrameInfo info{};
    if (buffers.GetFrameInfo(&info)) {
        stamp.m_nCameraTimestamp = info.m_nTimestamp;
        stamp.m_nCameraFrameId = info.m_nFrameId;
        stamp.m_nTrigger = info.m_nTrigger;
        stamp.m_nSourceDropped = info.m_nDropped;
    }
}
