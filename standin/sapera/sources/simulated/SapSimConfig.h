// The simulated camera as its configuration file describes it, and the reader of its keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SapConfigFile.h"

// A plain record: filled once by Load or Parse on a host thread, then only read (by host threads
// and by the transfer thread) until the acquisition that holds it is destroyed.
class SapSimConfig {
public:
    enum class Pattern { kGradient, kBars, kChecker, kNoise, kBlack };
    // How a frame carries its number: in its first four bytes only, or also drawn as blocks that
    // survive lossy compression (SapSimPattern.h).
    enum class Stamp { kBytes, kBlocks };
    enum class Fault { kNone, kAcquisition, kBuffer, kTransfer, kStart, kFreeze };

    static constexpr int kMaxBytesPerPixel = 8;

    int m_nWidth = 640;
    int m_nHeight = 480;
    int m_nBytesPerPixel = 1;
    int m_nPixelDepth = 8;
    double m_dFrameRate = 30.0;  // 0: as fast as the transfer can go
    Pattern m_ePattern = Pattern::kGradient;
    Stamp m_eStamp = Stamp::kBytes;
    int m_nServers = 1;
    int m_nResources = 1;
    Fault m_eFail = Fault::kNone;
    std::vector<std::uint64_t> m_Trash;      // sorted 1-based frame numbers
    std::vector<std::uint64_t> m_NoAddress;  // sorted 1-based frame numbers

    // Reads the file at path into config (see SapConfigFile for the file's form). False, with
    // config untouched and the reason in error ("line 3: width must be 1 to 65535"), for a
    // missing or unreadable file, a malformed line, an unknown key, a value out of range or a
    // source other than the simulated one; an empty error means memory ran out. A key given twice
    // takes its later value.
    static bool Load(const char* path, SapSimConfig& config, std::string& error);
    // The same for entries already read; "source" is accepted when it names the simulated camera.
    static bool Parse(const std::vector<SapConfigEntry>& entries, SapSimConfig& config, std::string& error);

    std::int64_t FrameBytes() const;
    bool IsTrash(std::uint64_t frame) const;
    bool IsNoAddress(std::uint64_t frame) const;
};
