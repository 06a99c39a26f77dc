// The GenICam source in a build without Aravis: refuses, saying so.
#include "SapSourceFactory.h"

std::unique_ptr<SapFrameSource> SapOpenGenICamSource(const std::vector<SapConfigEntry>& entries, const SapLocation&,
                                                     std::string& error)
{
    return SapRefuseUnavailableSource(entries, "Aravis 0.8 (GenICam cameras, Linux only)", error);
}
