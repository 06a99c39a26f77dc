// Helpers of camview's tests: writers of the simulated camera, camview itself, its answers, and
// the pixels of the bars pattern in a block, a PNG file and a screenshot.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ToolTestSupport.h"

namespace camview_test {

// A camgrab run on a simulated camera of its own, in the background, until the object goes.
// Threads: one thread.
class CWriter {
public:
    // Starts camgrab on a camera file of the pattern, geometry and frame rate, and waits (deadline
    // 20 s) until its block is there and, unless frameRate is below 1, holds a frame. Ok() says
    // whether it did; Error() what went wrong.
    CWriter(const camctl_test::CScratchFolder& folder, const std::string& pattern, int width, int height,
            int bytesPerPixel, double frameRate);
    bool Ok() const { return m_strError.empty(); }
    const std::string& Error() const { return m_strError; }
    const std::string& Block() const { return m_strBlock; }
    int Width() const { return m_nWidth; }
    int Height() const { return m_nHeight; }
    int BytesPerPixel() const { return m_nBytesPerPixel; }
    int Pid() const { return m_nPid; }
    tools_test::CToolProcess& Process() { return m_Process; }

private:
    tools_test::CToolProcess m_Process;
    std::string m_strBlock;
    std::string m_strError;
    int m_nWidth;
    int m_nHeight;
    int m_nBytesPerPixel;
    int m_nPid = -1;
};

// camview running in the background, with the host and port it printed.
class CViewer {
public:
    // Starts camview with args and waits (deadline 20 s) for the line with its URL.
    explicit CViewer(const std::vector<std::string>& args);
    bool Ok() const { return m_nPort > 0; }
    const std::string& Host() const { return m_strHost; }
    int Port() const { return m_nPort; }
    const std::string& Url() const { return m_strUrl; }
    tools_test::CToolProcess& Process() { return m_Process; }
    // A client of this camview, with generous time limits.
    std::unique_ptr<httplib::Client> Client() const;

private:
    tools_test::CToolProcess m_Process;
    std::string m_strUrl;
    std::string m_strHost;
    int m_nPort = -1;
};

// The program camview, as built.
const char* CamviewProgram();

// The object of a block in /api/blocks's answer ("{...}"), empty when it is not listed.
std::string BlockEntry(const std::string& json, const std::string& name);
// A field of such an object as its JSON text: "640", "true", "\"bgr8\"", "null"; empty if absent.
std::string Field(const std::string& entry, const std::string& key);
std::uint64_t NumberField(const std::string& entry, const std::string& key);

// A frame of the simulated bars pattern as a block holds it: eight bars of equal width (white,
// yellow, cyan, green, magenta, red, blue, black), blue-green-red with a fourth byte of the
// bar's grey for 3 and 4 bytes per pixel, the bar's grey in every byte otherwise; the first four
// bytes hold the frame's sequence number (little-endian).
std::vector<unsigned char> BarsFrame(int width, int height, int bytesPerPixel, std::uint32_t sequence);
// The colour of bar k (0 to 7) as red, green, blue, and its grey.
void BarColour(int k, unsigned char rgb[3]);
unsigned char BarGrey(int k);

// A decoded PNG: every sample as read (16-bit samples combined), channels per pixel.
struct CImage {
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nChannels = 0;
    int m_nBitDepth = 0;
    std::vector<std::uint16_t> m_Samples;
};
// Decodes a PNG file's bytes: palette and smaller grey depths expanded, alpha kept. False when it
// is not a PNG.
bool DecodePng(const std::string& bytes, CImage& image);

// The rows of an RGB(A) screenshot in which the eight bars show in their order, side by side,
// each at least minWidth pixels and within a fifth of the others' widths: with grey true the bars'
// greys, else their colours. Each sample within tolerance of the bar's.
int RowsShowingBars(const CImage& screenshot, bool grey, int minWidth);

}  // namespace camview_test
