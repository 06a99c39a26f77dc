// The GenICam camera as its configuration file describes it, and the reader of its keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "SapConfigFile.h"

// A plain record: filled once by Parse on a host thread, then only read until the acquisition
// that holds it is destroyed. The keys and what they do are described in SapGenICamSource.h;
// this reader needs no camera library, so that every build can tell a good file from a bad one.
class SapGenICamConfig {
public:
    // How the device key names the camera.
    enum class Device {
        kFake,     // "fake": Aravis's in-process fake camera
        kAddress,  // an IPv4 address: a GigE Vision camera, opened by address
        kId,       // anything else: an Aravis device id, found by discovery
    };

    // What the source does to a frame in place before it hands it over.
    enum class Conversion { kNone, kSwapRedBlue, kSwapBytes16 };

    // A pixel format the source can store.
    struct PixelFormat {
        const char* m_pszName;    // the camera's name (GenICam PixelFormat entry)
        std::uint32_t m_nCode;    // its GenICam pixel-format code
        int m_nBytesPerPixel;     // as stored in the grabber buffers
        int m_nPixelDepth;        // bits
        const char* m_pszFormat;  // the stored format, as SapBuffer::GetFormatName names it
    };

    // A key that may be absent: given with its line number, or not given (line 0).
    template <typename T>
    struct Setting {
        int m_nLine = 0;
        T m_Value{};
        bool Given() const { return m_nLine > 0; }
    };

    // A feature.NAME = VALUE line, or a setting given for one run (SetRunFeatures; line 0).
    struct FeatureSetting {
        int m_nLine = 0;
        std::string m_strName;
        std::string m_strValue;
    };

    std::string m_strDevice;
    Device m_eDevice = Device::kFake;
    int m_nDeviceLine = 0;
    Setting<int> m_Width;
    Setting<int> m_Height;
    Setting<int> m_OffsetX;
    Setting<int> m_OffsetY;
    Setting<const PixelFormat*> m_PixelFormat;
    Setting<double> m_FrameRate;
    Setting<double> m_Exposure;  // microseconds
    Setting<double> m_Gain;
    Setting<int> m_PacketSize;
    bool m_bMono16BigEndian = false;  // the camera sends its 16-bit samples big-endian
    // Written to the camera after the keys above, in this order: the file's feature lines, then
    // the settings of SetRunFeatures.
    std::vector<FeatureSetting> m_Features;

    // Reads the entries of a file with source = genicam into config. False, with config untouched
    // and the reason in error ("line 2: width must be 1 to 65535", "no device given: ..."), for
    // an unknown key, a bad value or a missing device; an empty error means memory ran out.
    static bool Parse(const std::vector<SapConfigEntry>& entries, SapGenICamConfig& config, std::string& error);

    // Settings "NAME=VALUE" that every later Parse adds after the file's feature lines, process-wide
    // (SapSimulator::SetFeatures); an empty list ends them. False, with nothing changed and the
    // reason in error, for a setting that is not NAME=VALUE with a feature name. Any thread.
    static bool SetRunFeatures(const std::vector<std::string>& settings, std::string& error);
    // Whether there are such settings now. Any thread.
    static bool HasRunFeatures();
    // Where a feature setting comes from, before its reason: "line 7" or "set GainRaw=3".
    static std::string Where(const FeatureSetting& setting);

    // The formats the source stores, by camera name or code; null for any other.
    static const PixelFormat* FindFormat(std::string_view name);
    static const PixelFormat* FindFormat(std::uint32_t code);
    // "Mono8, Mono16, RGB8, BGR8, BayerRG8, BayerGR8, BayerGB8, BayerBG8".
    static std::string FormatNames();

    // The conversion a frame of this format needs under this configuration.
    Conversion ConversionFor(const PixelFormat& format) const;

    // The geometry the file fixes without asking the camera: true when it gives width, height
    // and pixel_format and no feature settings (which may change it), with the three values set.
    bool FileGeometry(int& width, int& height, int& bytesPerPixel) const;
};
