// The simulated camera: its configuration file and its acquisition parameters.
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "SapAcquisitionImpl.h"
#include "SapSimLog.h"
#include "SapSimPattern.h"

namespace {

struct ParameterId {
    int m_nId;
    std::int32_t m_nInitial;
};

// By slot of SapAcquisition::Impl::Parameter.
constexpr ParameterId kParameters[] = {
    {0x082C0004, 1},
    {0x084D0004, 0},
    {0x08620004, 0},
    {0x08250004, SapSimPattern::kReferenceExposure},
};

}  // namespace

int SapAcquisition::Impl::ParameterSlot(int parameterId)
{
    static_assert(sizeof(kParameters) / sizeof(kParameters[0]) == kParameterCount);
    for (int slot = 0; slot < kParameterCount; ++slot) {
        if (kParameters[slot].m_nId == parameterId) {
            return slot;
        }
    }
    return -1;
}

SapAcquisition::SapAcquisition(SapLocation location, const char* configFile, int, SapAcqCallback, void*)
    : m_bCreated(false), m_pImpl(new (std::nothrow) Impl)
{
    SapSimLog::Record("SapAcquisition::SapAcquisition %d %d %s", location.GetServerIndex(),
                      location.GetResourceIndex(), configFile != nullptr ? configFile : "");
    if (m_pImpl == nullptr) {
        return;
    }
    m_pImpl->m_Location = location;
    try {
        if (configFile != nullptr) {
            m_pImpl->m_strConfigFile = configFile;
        }
        m_pImpl->m_bPathCopied = true;
    } catch (const std::bad_alloc&) {
        // Create reports it.
    }
}

SapAcquisition::~SapAcquisition()
{
    SapSimLog::Record("SapAcquisition::~SapAcquisition");
    delete m_pImpl;
}

BOOL SapAcquisition::Create()
{
    SapSimLog::Record("SapAcquisition::Create");
    if (m_bCreated) {
        SapSimLog::Error("SapAcquisition::Create: already created");
        return FALSE;
    }
    if (m_pImpl == nullptr || !m_pImpl->m_bPathCopied) {
        SapSimLog::Error("SapAcquisition::Create: out of memory");
        return FALSE;
    }
    SapSimConfig config;
    std::string error;
    if (!SapSimConfig::Load(m_pImpl->m_strConfigFile.c_str(), config, error)) {
        SapSimLog::Error("%s", error.empty() ? "out of memory while reading the configuration file" : error.c_str());
        return FALSE;
    }
    const int server = m_pImpl->m_Location.GetServerIndex();
    const int resource = m_pImpl->m_Location.GetResourceIndex();
    if (server < 0 || server >= config.m_nServers || resource < 0 || resource >= config.m_nResources) {
        SapSimLog::Error("SapAcquisition::Create: no camera at server %d, resource %d (the configuration has %d "
                         "server(s) with %d resource(s))",
                         server, resource, config.m_nServers, config.m_nResources);
        return FALSE;
    }
    if (config.m_eFail == SapSimConfig::Fault::kAcquisition) {
        SapSimLog::Error("SapAcquisition::Create: refused as configured (fail = acquisition)");
        return FALSE;
    }
    m_pImpl->m_Config = std::move(config);
    for (int slot = 0; slot < Impl::kParameterCount; ++slot) {
        m_pImpl->m_Parameters[slot].store(kParameters[slot].m_nInitial, std::memory_order_relaxed);
    }
    m_bCreated = true;
    return TRUE;
}

BOOL SapAcquisition::Destroy()
{
    SapSimLog::Record("SapAcquisition::Destroy");
    if (!m_bCreated) {
        SapSimLog::Error("SapAcquisition::Destroy: not created");
        return FALSE;
    }
    m_pImpl->m_Config = SapSimConfig();
    m_bCreated = false;
    return TRUE;
}

BOOL SapAcquisition::SetParameter(int parameterId, int value, BOOL updateNow)
{
    SapSimLog::Record("SapAcquisition::SetParameter 0x%08X %d %d", static_cast<unsigned>(parameterId), value,
                      updateNow);
    if (!m_bCreated) {
        SapSimLog::Error("SapAcquisition::SetParameter: not created");
        return FALSE;
    }
    const int slot = Impl::ParameterSlot(parameterId);
    if (slot < 0) {
        SapSimLog::Error("SapAcquisition::SetParameter: unknown parameter 0x%08X", static_cast<unsigned>(parameterId));
        return FALSE;
    }
    m_pImpl->m_Parameters[slot].store(value, std::memory_order_relaxed);
    return TRUE;
}

BOOL SapAcquisition::GetParameter(int parameterId, void* value) const
{
    SapSimLog::Record("SapAcquisition::GetParameter 0x%08X", static_cast<unsigned>(parameterId));
    if (!m_bCreated) {
        SapSimLog::Error("SapAcquisition::GetParameter: not created");
        return FALSE;
    }
    const int slot = Impl::ParameterSlot(parameterId);
    if (slot < 0) {
        SapSimLog::Error("SapAcquisition::GetParameter: unknown parameter 0x%08X", static_cast<unsigned>(parameterId));
        return FALSE;
    }
    if (value == nullptr) {
        SapSimLog::Error("SapAcquisition::GetParameter: no place for the value");
        return FALSE;
    }
    const std::int32_t stored = m_pImpl->m_Parameters[slot].load(std::memory_order_relaxed);
    std::memcpy(value, &stored, sizeof(stored));
    return TRUE;
}
