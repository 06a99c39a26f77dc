// The small classes of the frame-grabber library: locations, callback information, and the
// simulator's own controls.
#include "SapClassBasic.h"

#include "SapSimLog.h"

SapLocation::SapLocation(int serverIndex, int resourceIndex) noexcept
    : m_nServerIndex(serverIndex), m_nResourceIndex(resourceIndex)
{
}

int SapLocation::GetServerIndex() const noexcept
{
    return m_nServerIndex;
}

int SapLocation::GetResourceIndex() const noexcept
{
    return m_nResourceIndex;
}

SapXferCallbackInfo::SapXferCallbackInfo(void* context, BOOL trash) noexcept : m_pContext(context), m_bTrash(trash)
{
}

void* SapXferCallbackInfo::GetContext() const noexcept
{
    return m_pContext;
}

BOOL SapXferCallbackInfo::IsTrash() const noexcept
{
    return m_bTrash;
}

std::string SapSimulator::GetLastError()
{
    return SapSimLog::LastError();
}

void SapSimulator::EnableJournal(bool enable)
{
    SapSimLog::SetJournaling(enable);
}

std::vector<std::string> SapSimulator::GetJournal()
{
    return SapSimLog::Journal();
}

void SapSimulator::ClearJournal()
{
    SapSimLog::ClearJournal();
}
