// Helpers of camview's tests: writers of the simulated camera, camview itself, its answers, and
// the pixels of the bars pattern in a block, a PNG file and a screenshot.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CameraBlock.h"
#include "ToolTestSupport.h"

namespace camview_test {

// A block and its companion written by hand, as docs/block-format.md lays them out, under a name
// unique to the run: for what no real writer makes (a companion that lies, a header that names no
// slot, a slot being written) and for a writer that takes the block again with another geometry
// without ever leaving it (this process, alive throughout). Both objects are held (shared record
// locks, as every holder does) until the object goes, and then removed.
// Threads: one thread.
class CFakeBlock {
public:
    // A block of blockBytes (header included) and a companion of companionSlots records, with
    // the magic, version, header and record sizes, and no geometry yet. Ok() says whether it
    // could be made.
    CFakeBlock(std::size_t blockBytes, std::uint32_t companionSlots);
    ~CFakeBlock();
    CFakeBlock(const CFakeBlock&) = delete;
    CFakeBlock& operator=(const CFakeBlock&) = delete;
    bool Ok() const { return m_pBlock != nullptr && m_pCompanion != nullptr; }
    const std::string& Name() const { return m_strName; }
    CCameraCompanion& Companion() { return *m_pCompanion; }
    CCameraSlotRecord& Record(int slot);

    // Takes the block as a writer of this geometry does: a new acquisition, every record never
    // written, the geometry (frameBytes as given, so that it may lie), a new acquisition again,
    // this process the writer, no frames stored, the wake word changed.
    void Take(std::int32_t width, std::int32_t height, std::int32_t bytesPerPixel, std::uint32_t slots,
              std::int32_t frameBytes, const char* format);
    // The same with frameBytes the product of the sizes.
    void Take(int width, int height, int bytesPerPixel, std::uint32_t slots, const char* format)
    {
        Take(width, height, bytesPerPixel, slots, width * height * bytesPerPixel, format);
    }
    // Stores pixels (the frame bytes of the geometry taken) in slot as a writer does: record,
    // slot, counts, header, wake. Its sequence: the count of frames stored.
    void Store(int slot, const std::vector<unsigned char>& pixels);
    // Rewrites what slot's record says of its frame (as a writer writes a record: odd version,
    // fields, even version): its receive time, camera frame id and trigger number.
    void SetRecord(int slot, std::uint64_t receiveTime, std::uint64_t frameId, std::uint64_t trigger);
    // Writes the header's frame number as it is (one that names no slot included).
    void SetFrameNumber(int number);
    std::uint32_t Acquisition() const;

private:
    void Wake();

    std::string m_strName;
    int m_nBlockFd = -1;
    int m_nCompanionFd = -1;
    unsigned char* m_pBlock = nullptr;
    std::size_t m_nBlockBytes = 0;
    CCameraCompanion* m_pCompanion = nullptr;
    std::size_t m_nCompanionBytes = 0;
};

// One exchange over a connection of its own to 127.0.0.1:port: sends request as it is and reads
// until the server closes the connection or timeoutMs pass. The bytes received.
std::string RawExchange(int port, const std::string& request, int timeoutMs = 20000);
// An answer's status code (0 when it is no HTTP answer), header value and body.
int RawStatus(const std::string& answer);
std::string RawHeader(const std::string& answer, const std::string& key);
std::string RawBody(const std::string& answer);

// A process's anonymous resident memory (RssAnon of /proc/PID/status) in KiB; -1 when unknown.
long ResidentAnonymousKb(int pid);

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

// A camrig run of simulated cameras software-triggered together, in the background, until the
// object goes. Threads: one thread.
class CRig {
public:
    // Starts camrig on count cameras of 32 x 8 pixels, 32 slots each, at --soft-trigger hz, and
    // waits (deadline 20 s) until it has started them all. Ok() says whether it did.
    CRig(const camctl_test::CScratchFolder& folder, int count, int hz);
    bool Ok() const { return m_strError.empty(); }
    const std::string& Error() const { return m_strError; }
    const std::vector<std::string>& Blocks() const { return m_Blocks; }
    tools_test::CToolProcess& Process() { return m_Process; }

private:
    tools_test::CToolProcess m_Process;
    std::vector<std::string> m_Blocks;
    std::string m_strError;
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
    // Its process id: the process that listens on its port; -1 when not found.
    int Pid() const;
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
