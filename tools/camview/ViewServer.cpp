// CViewServer: camview's HTTP server on cpp-httplib: the page, the block list, stills and the live feed.
#include "ViewServer.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "BlockRates.h"
#include "CameraBlock.h"
#include "FrameMemory.h"
#include "FramePng.h"
#include "FrameSizes.h"
#include "ReaderPool.h"
#include "ToolBlocks.h"
#include "ToolLoginThrottle.h"
#include "ToolUsers.h"
#include "ViewHttpServer.h"
#include "ViewPage.h"
#include "ViewText.h"
#include "ViewUser.h"

namespace {

using Clock = std::chrono::steady_clock;
using camview::CFrameSizes;
using camview::JsonString;

constexpr int kDefaultWaitMs = 1000;
constexpr int kMaxWaitMs = 10000;
constexpr int kMaxStep = 64;
constexpr unsigned int kWaitSliceMs = 100;  // how often a waiting feed looks whether the server stops
constexpr int kOtherThreads = 8;            // threads beside the live feeds: the page, the list, stills
constexpr int kChangedAttempts = 8;         // geometries taken in a row before a request gives up

// The page's policy: nothing but this server, no frames, no plug-ins, no forms.
constexpr char kPagePolicy[] =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Sends size bytes at data as the body, kept alive by owner until the answer is written. Every
// body camview serves goes through here: whatever offset and length cpp-httplib asks for, nothing
// outside the body is sent (a part outside it ends the connection instead).
void SendBody(httplib::Response& res, std::shared_ptr<void> owner, const unsigned char* data, std::size_t size,
              const char* type)
{
    res.set_content_provider(
        size, type,
        [owner = std::move(owner), data, size](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset > size || length > size - offset) {
                return false;
            }
            return sink.write(reinterpret_cast<const char*>(data) + offset, length);
        });
}

void SendString(httplib::Response& res, std::string text, const char* type)
{
    auto owned = std::make_shared<std::string>(std::move(text));
    const auto* data = reinterpret_cast<const unsigned char*>(owned->data());
    const std::size_t size = owned->size();
    SendBody(res, std::move(owned), data, size, type);
}

void SetText(httplib::Response& res, int status, const std::string& text)
{
    res.status = status;
    SendString(res, "camview: " + text + "\n", "text/plain; charset=utf-8");
}

std::string Number(std::uint64_t value) { return std::to_string(value); }

// A format name from the companion as camview passes it on: its plain characters, else "unknown".
std::string FormatName(const CCameraBlockGeometry& geometry)
{
    // The length is bounded by the array, so a name that fills it with no null at the end is not
    // read past.
    std::string format(geometry.m_Format, strnlen(geometry.m_Format, sizeof geometry.m_Format));
    // all_of is true for an empty range, hence the test for empty first. The result also goes into
    // the X-Format header as it is, where a line break must not appear.
    const bool plain = !format.empty() && std::all_of(format.begin(), format.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    return plain ? format : "unknown";
}

// The host part of a Host header: "127.0.0.1" of "127.0.0.1:8080", "[::1]" of "[::1]:8080".
std::string HostPart(const std::string& header)
{
    // An IPv6 address has colons of its own: the cut is at the bracket, not at the first colon.
    // With no closing bracket the whole text is returned, which then matches no loopback name.
    if (!header.empty() && header[0] == '[') {
        const std::string::size_type close = header.find(']');
        return close == std::string::npos ? header : header.substr(0, close + 1);
    }
    return header.substr(0, header.find(':'));
}

// Asked for two things: the host the server is told to listen on (Bind) and the host a request
// names (Admit). The comparison is of text only; nothing is resolved.
bool IsLoopbackHost(const std::string& host)
{
    // The bare "::1" comes from Bind, which takes the brackets off; HostPart would cut it to an
    // empty string.
    if (host == "localhost" || host == "[::1]" || host == "::1") {
        return true;
    }
    return host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
}

// A query parameter as a whole decimal number within min to max; absent: fallback.
bool ReadNumber(const httplib::Request& req, const char* key, std::uint64_t min, std::uint64_t max,
                std::uint64_t fallback, std::uint64_t& value)
{
    if (!req.has_param(key)) {
        value = fallback;
        return true;
    }
    const std::string text = req.get_param_value(key);
    // strtoull would take leading spaces and signs, and turn "-1" into the largest value, so only
    // digits go on. Twenty is the length of the largest 64-bit number, 18446744073709551615.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    // strtoull sets errno on overflow but does not clear it on success; an old error would refuse
    // a good number. Twenty nines pass the length test and are caught here.
    errno = 0;
    const unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || parsed < min || parsed > max) {
        return false;
    }
    value = parsed;
    return true;
}

// One of the bounded live feeds, given back when it goes.
class CFeedTicket {
public:
    // Counts first and looks at the count before: with max 2 and two feeds running, the third gets
    // 2, holds nothing and takes its count back. A separate test before the add would let two
    // threads both take the last place.
    CFeedTicket(std::atomic<int>& feeds, int max)
        : m_Feeds(feeds), m_bHeld(feeds.fetch_add(1, std::memory_order_relaxed) < max)
    {
        if (!m_bHeld) {
            m_Feeds.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    ~CFeedTicket()
    {
        if (m_bHeld) {
            m_Feeds.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    // A copy would give the same place back twice.
    CFeedTicket(const CFeedTicket&) = delete;
    CFeedTicket& operator=(const CFeedTicket&) = delete;
    bool Held() const { return m_bHeld; }

private:
    std::atomic<int>& m_Feeds;
    bool m_bHeld;
};

// A reader of the pool for one request, given back when the request has its answer. Its state
// is loaded through the lease, so that the pool learns whether the writer was alive at the last
// look (a look reads the writer's process record: it is not repeated for the pool).
class CLease {
public:
    CLease(CReaderPool& pool, const std::string& name, std::unique_ptr<CCameraBlockReader> reader)
        : m_Pool(pool), m_strName(name), m_pReader(std::move(reader))
    {
    }
    // Whether it holds a reader yet (a lease may begin without one and take it later).
    bool Held() const { return m_pReader != nullptr; }
    void Hold(std::unique_ptr<CCameraBlockReader> reader) { m_pReader = std::move(reader); }
    ~CLease() { m_Pool.Give(m_strName, std::move(m_pReader), m_bWriterAlive); }
    CLease(const CLease&) = delete;
    CLease& operator=(const CLease&) = delete;
    CCameraBlockReader* operator->() const { return m_pReader.get(); }
    const CCameraBlockReader& Reader() const { return *m_pReader; }
    CCameraBlockState LoadState()
    {
        const CCameraBlockState state = m_pReader->LoadState();
        m_bWriterAlive = state.m_bWriterAlive;
        return state;
    }

private:
    CReaderPool& m_Pool;
    std::string m_strName;
    std::unique_ptr<CCameraBlockReader> m_pReader;
    // Until the first LoadState the writer counts as alive, so a lease that never looked gives its
    // reader back to be kept.
    bool m_bWriterAlive = true;
};

// Every step-th pixel of every step-th row of a frame, packed: sizes.m_nSentBytes into out.
void Decimate(const unsigned char* frame, const CCameraBlockGeometry& geometry, int step, const CFrameSizes& sizes,
              unsigned char* out)
{
    const std::size_t pixel = static_cast<std::size_t>(geometry.m_nBytesPerPixel);
    const std::size_t rowBytes = static_cast<std::size_t>(geometry.m_nWidth) * pixel;
    for (int y = 0; y < sizes.m_nHeight; ++y) {
        const unsigned char* row = frame + static_cast<std::size_t>(y) * static_cast<std::size_t>(step) * rowBytes;
        for (int x = 0; x < sizes.m_nWidth; ++x) {
            std::memcpy(out, row + static_cast<std::size_t>(x) * static_cast<std::size_t>(step) * pixel, pixel);
            out += pixel;
        }
    }
}

}  // namespace

struct CViewServer::CImpl {
    explicit CImpl(const CViewSettings& settings)
        : m_Settings(settings), m_Memory(static_cast<std::size_t>(settings.m_nFrameMemoryMb) << 20)
    {
    }

    void Route();
    // Whether the request may go on: its Host, its credentials, its method. Sets the refusal
    // otherwise.
    bool Admit(const httplib::Request& req, httplib::Response& res);
    // Whether the request gives a user and password of the file: 401 or 429 set otherwise.
    bool Authenticates(const httplib::Request& req, httplib::Response& res);
    // Whether name may be asked for: 400 or 404 set otherwise. Without owner, whether it may be
    // a block served here (its name, the names asked for), not yet whether it is this user's.
    bool Admits(const std::string& name, httplib::Response& res, bool owner = true) const;
    // A reader of the block for a request, or null with the response set (404).
    std::unique_ptr<CCameraBlockReader> TakeReader(const std::string& name, httplib::Response& res);
    // The sizes of the frames of a reader's geometry at step, or false with the response set (502).
    static bool SizesOf(const std::string& name, const CCameraBlockReader& reader, int step, CFrameSizes& sizes,
                        httplib::Response& res);
    // Memory for a request's copies, or a lease that holds none with the response set (503).
    CFrameMemory::CLease TakeMemory(const std::string& name, std::size_t first, std::size_t second, std::size_t extra,
                                    httplib::Response& res);
    // Closes the readers kept unused and frees the memory kept, a few times a second, until the
    // server stops.
    void Tidy();

    void ServeBlocks(httplib::Response& res);
    void ServeStill(const httplib::Request& req, httplib::Response& res);
    void ServeFrame(const httplib::Request& req, httplib::Response& res);
    std::string DescribeBlock(const std::string& name);

    CViewSettings m_Settings;
    CViewHttpServer m_Server;
    CBlockRates m_Rates;
    CReaderPool m_Readers;
    CFrameMemory m_Memory;
    std::unique_ptr<camctl_tools::CToolUsers> m_pUsers;  // set while a password file is in force
    camctl_tools::CToolLoginThrottle m_Logins;
    // Guards no data of its own: it orders the setting of m_bStopping in Serve against Tidy going
    // to sleep, so that the wake is not missed.
    std::mutex m_TidyLock;
    std::condition_variable m_TidyWake;
    std::atomic<int> m_nFeeds{0};
    std::atomic<bool> m_bStopping{false};
    bool m_bLoopback = true;
    // Negative until Bind has succeeded; Serve and GetUrl take that as not bound.
    int m_nPort = -1;
};

bool CViewServer::CImpl::Admit(const httplib::Request& req, httplib::Response& res)
{
    if (m_bLoopback && req.has_header("Host") && !IsLoopbackHost(HostPart(req.get_header_value("Host")))) {
        SetText(res, 403, "this server answers to loopback host names only");
        return false;
    }
    if (m_pUsers && !Authenticates(req, res)) {
        return false;
    }
    if (req.method != "GET" && req.method != "HEAD") {
        res.set_header("Allow", "GET, HEAD");
        SetText(res, 405, camview::TerminalText(req.method) + " is not served: camview only reads");
        return false;
    }
    return true;
}

bool CViewServer::CImpl::Authenticates(const httplib::Request& req, httplib::Response& res)
{
    const std::string& address = req.remote_addr;
    int wait = 0;
    if (!m_Logins.MayTry(address, wait)) {
        res.set_header("Retry-After", std::to_string(wait));
        SetText(res, 429, "too many failed logins from " + address + "; try again in " + std::to_string(wait) + " s");
        return false;
    }
    std::string user;
    std::string password;
    const bool given = req.has_header("Authorization") &&
                       camctl_tools::ParseBasicCredentials(req.get_header_value("Authorization"), user, password);
    if (given && m_pUsers->Verify(user, password)) {
        m_Logins.Succeeded(address);
        return true;
    }
    if (given || req.has_header("Authorization")) {
        // A browser asks without credentials first: only a wrong or malformed one is a failure.
        const int failures = m_Logins.Failed(address);
        std::fprintf(stderr, "camview: failed login as \"%s\" from %s (%d in a row)\n",
                     camview::TerminalText(user).c_str(), camview::TerminalText(address).c_str(), failures);
    }
    res.set_header("WWW-Authenticate", "Basic realm=\"camview\", charset=\"UTF-8\"");
    SetText(res, 401, "a user and password of camview's password file are needed");
    return false;
}

bool CViewServer::CImpl::Admits(const std::string& name, httplib::Response& res, bool owner) const
{
    if (!camctl_tools::IsBlockName(name)) {
        SetText(res, 400, "not a block name (letters, digits, '_', '.', '-', ending in _SCAN_ and digits)");
        return false;
    }
    const std::vector<std::string>& names = m_Settings.m_Names;
    if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
        SetText(res, 404, name + " is not one of the blocks served here");
        return false;
    }
    if (owner && !camctl_tools::IsUserBlock(name)) {
        SetText(res, 404, "no block " + name + " of this user");
        return false;
    }
    return true;
}

std::unique_ptr<CCameraBlockReader> CViewServer::CImpl::TakeReader(const std::string& name, httplib::Response& res)
{
    std::string reason;
    std::unique_ptr<CCameraBlockReader> reader = m_Readers.Take(name, reason);
    if (!reader) {
        SetText(res, 404, camview::TerminalText(reason));
    }
    return reader;
}

bool CViewServer::CImpl::SizesOf(const std::string& name, const CCameraBlockReader& reader, int step,
                                 CFrameSizes& sizes, httplib::Response& res)
{
    std::string reason;
    if (!camview::FrameSizesOf(reader.GetGeometry(), reader.GetSize(), step, sizes, reason)) {
        SetText(res, 502, name + " cannot be read: " + camview::TerminalText(reason));
        return false;
    }
    return true;
}

CFrameMemory::CLease CViewServer::CImpl::TakeMemory(const std::string& name, std::size_t first, std::size_t second,
                                                    std::size_t extra, httplib::Response& res)
{
    CFrameMemory::CLease memory = m_Memory.Take(first, second, extra);
    if (memory.Held()) {
        return memory;
    }
    const std::size_t budget = m_Memory.GetBudget();
    if (first > budget || second > budget - first || extra > budget - first - second) {
        // Waiting cannot help: the frame alone takes more than the whole budget.
        SetText(res, 503,
                "a frame of " + name + " needs more memory than camview may take for its copies (--frame-memory " +
                    std::to_string(m_Settings.m_nFrameMemoryMb) + " MiB)");
    } else {
        res.set_header("Retry-After", "1");
        SetText(res, 503, "camview's memory for frame copies is taken by other requests; try again");
    }
    return memory;
}

void CViewServer::CImpl::Tidy()
{
    std::unique_lock<std::mutex> lock(m_TidyLock);
    while (!m_bStopping.load(std::memory_order_acquire)) {
        m_TidyWake.wait_for(lock, std::chrono::milliseconds(250));
        lock.unlock();
        m_Readers.CloseIdle();
        m_Memory.Trim();
        lock.lock();
    }
}

void CViewServer::CImpl::Route()
{
    m_Server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        return Admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                               : httplib::Server::HandlerResponse::Handled;
    });
    m_Server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Security-Policy", kPagePolicy);
        SendBody(res, nullptr, reinterpret_cast<const unsigned char*>(camview::kViewPage),
                 std::strlen(camview::kViewPage), "text/html; charset=utf-8");
    });
    m_Server.Get("/api/blocks", [this](const httplib::Request&, httplib::Response& res) { ServeBlocks(res); });
    m_Server.Get("/still/(.*)", [this](const httplib::Request& req, httplib::Response& res) { ServeStill(req, res); });
    m_Server.Get("/frame/(.*)", [this](const httplib::Request& req, httplib::Response& res) { ServeFrame(req, res); });
    m_Server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // An answer of camview's own has its body (and type) already.
        if (!res.has_header("Content-Type")) {
            SetText(res, res.status, res.status == 404 ? "nothing here" : "refused");
        }
    });
}

std::string CViewServer::CImpl::DescribeBlock(const std::string& name)
{
    // A reader of its own, closed at once: the list looks at every block of this user, also at
    // blocks nobody watches, and holds none of them longer than this look.
    CCameraBlockReader reader;
    const int opened = camctl_tools::IsUserBlock(name) ? reader.Open(name.c_str()) : 0;
    if (opened != 1 || !reader.HasCompanion()) {
        const std::string reason = opened == 0   ? "no such block"
                                   : opened == 1 ? "no companion describes it"
                                                 : name + " cannot be read: " + reader.GetReason();
        return "{\"name\":" + JsonString(name) + ",\"present\":false,\"reason\":" + JsonString(reason) + "}";
    }
    const CCameraBlockGeometry& geometry = reader.GetGeometry();
    const CCameraBlockState state = reader.LoadState();
    const CCameraBufferInfo header = reader.LoadHeader();
    const double rate = m_Rates.Observe(name, state.m_nAcquisition, state.m_nFramesStored, Clock::now());
    char fps[32] = "null";
    if (rate >= 0.0) {
        std::snprintf(fps, sizeof fps, "%.2f", rate);
    }
    // The newest frame's sequence number is the count of frames stored: the writer stores that
    // count after the frame's record.
    return "{\"name\":" + JsonString(name) + ",\"present\":true" + ",\"width\":" + std::to_string(geometry.m_nWidth) +
           ",\"height\":" + std::to_string(geometry.m_nHeight) +
           ",\"bytes_per_pixel\":" + std::to_string(geometry.m_nBytesPerPixel) +
           ",\"format\":" + JsonString(FormatName(geometry)) + ",\"slots\":" + std::to_string(geometry.m_nSlots) +
           ",\"sequence\":" + Number(state.m_nFramesStored) + ",\"fps\":" + fps +
           ",\"stored\":" + Number(state.m_nFramesStored) + ",\"dropped\":" + Number(state.m_nFramesDropped) +
           ",\"acquisition\":" + Number(state.m_nAcquisition) +
           ",\"frame_number\":" + std::to_string(header.m_nFrameNumber) +
           ",\"writer_process\":" + Number(state.m_nWriterProcess) +
           ",\"writer_alive\":" + (state.m_bWriterAlive ? "true" : "false") + "}";
}

void CViewServer::CImpl::ServeBlocks(httplib::Response& res)
{
    const std::vector<std::string> names =
        m_Settings.m_Names.empty() ? camctl_tools::ListUserBlocks() : m_Settings.m_Names;
    std::string json = "{\"feeds\":{\"active\":" + std::to_string(m_nFeeds.load(std::memory_order_relaxed)) +
                       ",\"max\":" + std::to_string(m_Settings.m_nMaxFeeds) + "},\"blocks\":[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            json += ',';
        }
        json += DescribeBlock(names[i]);
    }
    json += "],\"rigs\":" + camview::DescribeRigs(names, m_Settings.m_Rigs) + "}\n";
    SendString(res, std::move(json), "application/json");
}

void CViewServer::CImpl::ServeStill(const httplib::Request& req, httplib::Response& res)
{
    std::string name = req.matches[1];
    const std::string suffix = ".png";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        SetText(res, 404, "a still is /still/NAME.png");
        return;
    }
    name.erase(name.size() - suffix.size());
    if (!Admits(name, res)) {
        return;
    }
    std::unique_ptr<CCameraBlockReader> taken = TakeReader(name, res);
    if (!taken) {
        return;
    }
    CLease reader(m_Readers, name, std::move(taken));
    reader.LoadState();
    // The geometry the copy is made with; a writer of another geometry that took the block since
    // the reader last looked makes the read say so, and the new one is taken.
    CCameraBlockGeometry geometry;
    CFrameMemory::CLease memory;
    CCameraFrameRecord record;
    int read = CCameraBlockReader::kChanged;
    for (int attempt = 0; attempt < kChangedAttempts && read == CCameraBlockReader::kChanged; ++attempt) {
        geometry = reader->GetGeometry();
        CFrameSizes sizes;
        if (!SizesOf(name, reader.Reader(), 1, sizes, res)) {
            return;
        }
        if (camview::LayoutOf(geometry) == camview::EPixelLayout::kNone) {
            SetText(res, 404, name + " has frames of a kind camview cannot show");
            return;
        }
        // The PNG file beside the copy: about as large as the frame at most.
        memory = CFrameMemory::CLease();
        memory = TakeMemory(name, sizes.m_nFrameBytes, 0, sizes.m_nFrameBytes, res);
        if (!memory.Held()) {
            return;
        }
        read = reader->ReadNewest(memory.First(), sizes.m_nFrameBytes, &record);
    }
    if (read == CCameraBlockReader::kNoFrame) {
        // Either no frame yet, or a header whose frame number names no slot: that one the writer
        // wrote wrong, and asking again does not help.
        const int number = reader->LoadHeader().m_nFrameNumber;
        const CCameraBlockState state = reader.LoadState();
        if (number != 0 && (number < 0 || number > geometry.m_nSlots) && state.m_nFramesStored > 0) {
            SetText(res, 502,
                    name + "'s header names frame " + std::to_string(number) + ", and the block has slots 1 to " +
                        std::to_string(geometry.m_nSlots) + ": its writer left no frame camview can find");
        } else {
            SetText(res, 404, name + " has no frame yet");
        }
        return;
    }
    if (read == CCameraBlockReader::kError) {
        SetText(res, 502, name + " cannot be read: " + camview::TerminalText(reader->GetReason()));
        return;
    }
    if (read != CCameraBlockReader::kWhole) {
        // Torn while it was copied, or a writer that keeps changing the geometry: again helps.
        res.set_header("Retry-After", "1");
        SetText(res, 503, "no whole frame of " + name + " could be copied; try again");
        return;
    }
    auto png = std::make_shared<std::string>();
    if (!camview::EncodeFramePng(geometry, memory.First(), *png)) {
        SetText(res, 500, "the frame could not be encoded");
        return;
    }
    res.status = 200;
    res.set_header("X-Sequence", Number(record.m_nSequence));
    res.set_header("X-Acquisition", Number(record.m_nAcquisition));
    res.set_header("X-Receive-Time", Number(record.m_nReceiveTime));
    const auto* data = reinterpret_cast<const unsigned char*>(png->data());
    const std::size_t size = png->size();
    // The budget stays taken until the file is sent.
    auto owner = std::make_shared<std::pair<std::shared_ptr<std::string>, CFrameMemory::CLease>>(std::move(png),
                                                                                                 std::move(memory));
    SendBody(res, std::move(owner), data, size, "image/png");
}

void CViewServer::CImpl::ServeFrame(const httplib::Request& req, httplib::Response& res)
{
    const std::string name = req.matches[1];
    if (!Admits(name, res, false)) {
        return;
    }
    // A reader kept for the block was opened once the name had been found this user's block, and
    // it reads that block whatever the name names now: the feed, which asks for every frame anew,
    // looks at the name's owner only when no reader is kept.
    CLease reader(m_Readers, name, m_Readers.TakeKept(name));
    if (!reader.Held() && !Admits(name, res)) {
        return;
    }
    std::uint64_t after = 0, acquisition = 0, wait = 0, step = 1;
    const bool anyAcquisition = !req.has_param("acquisition");
    if (!ReadNumber(req, "after", 0, UINT64_MAX, 0, after) ||
        !ReadNumber(req, "acquisition", 0, UINT32_MAX, 0, acquisition) ||
        !ReadNumber(req, "wait", 0, kMaxWaitMs, kDefaultWaitMs, wait) ||
        !ReadNumber(req, "step", 1, kMaxStep, 1, step)) {
        SetText(res, 400,
                "the feed takes after=SEQ, acquisition=N, wait=0.." + std::to_string(kMaxWaitMs) +
                    " (ms) and step=1.." + std::to_string(kMaxStep));
        return;
    }
    CFeedTicket ticket(m_nFeeds, m_Settings.m_nMaxFeeds);
    if (!ticket.Held()) {
        res.set_header("Retry-After", "1");
        SetText(res, 503, "already " + std::to_string(m_Settings.m_nMaxFeeds) + " live feeds; try again");
        return;
    }
    if (!reader.Held()) {
        std::unique_ptr<CCameraBlockReader> taken = TakeReader(name, res);
        if (!taken) {
            return;
        }
        reader.Hold(std::move(taken));
    }
    const int stride = static_cast<int>(step);
    const auto isNew = [&](std::uint64_t sequence, std::uint64_t ofAcquisition) {
        return sequence != after || (!anyAcquisition && ofAcquisition != acquisition);
    };
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait);
    CCameraBlockState state;
    int changes = 0;
    for (;;) {
        state = reader.LoadState();
        if (state.m_nFramesStored > 0 && isNew(state.m_nFramesStored, state.m_nAcquisition)) {
            // Sizes, memory and the copy all by the geometry the reader holds now; the memory is
            // taken for the copy only, never while the feed waits.
            const CCameraBlockGeometry geometry = reader->GetGeometry();
            CFrameSizes sizes;
            if (!SizesOf(name, reader.Reader(), stride, sizes, res)) {
                return;
            }
            CFrameMemory::CLease memory =
                TakeMemory(name, sizes.m_nFrameBytes, stride != 1 ? sizes.m_nSentBytes : 0, 0, res);
            if (!memory.Held()) {
                return;
            }
            CCameraFrameRecord record;
            const int read = reader->ReadNewest(memory.First(), sizes.m_nFrameBytes, &record);
            if (read == CCameraBlockReader::kChanged) {
                if (++changes < kChangedAttempts) {
                    continue;  // a writer of another geometry took the block: copy by the new one
                }
                res.set_header("Retry-After", "1");
                SetText(res, 503, "the writer of " + name + " keeps changing its geometry; try again");
                return;
            }
            if (read == CCameraBlockReader::kError) {
                SetText(res, 502, name + " cannot be read: " + camview::TerminalText(reader->GetReason()));
                return;
            }
            if (read == CCameraBlockReader::kWhole && isNew(record.m_nSequence, record.m_nAcquisition)) {
                if (stride != 1) {
                    Decimate(memory.First(), geometry, stride, sizes, memory.Second());
                }
                res.status = 200;
                res.set_header("X-Width", std::to_string(sizes.m_nWidth));
                res.set_header("X-Height", std::to_string(sizes.m_nHeight));
                res.set_header("X-Bytes-Per-Pixel", std::to_string(geometry.m_nBytesPerPixel));
                res.set_header("X-Format", FormatName(geometry));
                res.set_header("X-Step", std::to_string(stride));
                res.set_header("X-Sequence", Number(record.m_nSequence));
                res.set_header("X-Acquisition", Number(record.m_nAcquisition));
                res.set_header("X-Receive-Time", Number(record.m_nReceiveTime));
                res.set_header("X-Slot", std::to_string(record.m_nSlot));
                res.set_header("X-Dropped", Number(state.m_nFramesDropped));
                res.set_header("X-Stored", Number(state.m_nFramesStored));
                res.set_header("X-Writer-Alive", state.m_bWriterAlive ? "1" : "0");
                const double rate = m_Rates.Observe(name, state.m_nAcquisition, state.m_nFramesStored, Clock::now());
                if (rate >= 0.0) {
                    char fps[32];
                    std::snprintf(fps, sizeof fps, "%.2f", rate);
                    res.set_header("X-Fps", fps);
                }
                const unsigned char* body = stride != 1 ? memory.Second() : memory.First();
                SendBody(res, std::make_shared<CFrameMemory::CLease>(std::move(memory)), body, sizes.m_nSentBytes,
                         "application/octet-stream");
                return;
            }
        }
        const Clock::time_point now = Clock::now();
        // A block whose writer has gone gets no new frame: answer now, and hold it no longer.
        if (!state.m_bWriterAlive || now >= deadline || m_bStopping.load(std::memory_order_acquire)) {
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        reader->WaitForFrame(std::min<unsigned int>(kWaitSliceMs, static_cast<unsigned int>(left)));
    }
    res.status = 204;
    res.set_header("X-Sequence", Number(state.m_nFramesStored));
    res.set_header("X-Acquisition", Number(state.m_nAcquisition));
    res.set_header("X-Writer-Alive", state.m_bWriterAlive ? "1" : "0");
}

// A failed allocation leaves the pointer null instead of throwing; the other methods test it, and
// Bind reports it.
CViewServer::CViewServer(const CViewSettings& settings) : m_pImpl(new (std::nothrow) CImpl(settings))
{
    if (m_pImpl) {
        m_pImpl->Route();
    }
}

CViewServer::~CViewServer() = default;

int CViewServer::Bind(std::string& error)
{
    if (!m_pImpl) {
        error = "out of memory";
        return -1;
    }
    CImpl& impl = *m_pImpl;
    CViewHttpServer& server = impl.m_Server;
    const int threads = impl.m_Settings.m_nMaxFeeds + kOtherThreads;
    // The server owns the queue it is given and ends its threads when it stops.
    server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    // SO_REUSEADDR only: a second server on the same port must fail, not share the port.
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(100000);
    server.set_payload_max_length(4096);  // nothing served takes a body
    std::string host = impl.m_Settings.m_strHost;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    impl.m_bLoopback = IsLoopbackHost(host);
    const CViewSettings& settings = impl.m_Settings;
    const bool tls = !settings.m_strTlsCertificate.empty();
    if (!impl.m_bLoopback && settings.m_strUsersFile.empty() && !settings.m_bInsecureNoAuth) {
        error = "listening on " + settings.m_strHost +
                " would show the blocks beyond this machine to anyone who reaches it: give a password file "
                "(--users FILE, with --tls-cert and --tls-key), or --insecure-no-auth on a closed network";
        return -1;
    }
    if (!impl.m_bLoopback && !settings.m_strUsersFile.empty() && !tls) {
        error = "listening on " + settings.m_strHost +
                " with passwords needs TLS (--tls-cert and --tls-key): Basic authentication would send them in "
                "the clear";
        return -1;
    }
    if (!settings.m_strUsersFile.empty()) {
        impl.m_pUsers.reset(new (std::nothrow) camctl_tools::CToolUsers);
        if (!impl.m_pUsers || !impl.m_pUsers->Load(settings.m_strUsersFile, error)) {
            error = "the password file is refused: " + (impl.m_pUsers ? error : std::string("out of memory"));
            impl.m_pUsers.reset();
            return -1;
        }
    }
    if (tls && !server.SetTls(settings.m_strTlsCertificate, settings.m_strTlsKey, error)) {
        return -1;
    }
    if (!impl.m_pUsers && !settings.m_bInsecureNoAuth) {
        // Blocks are their owner's alone: so are the connections served.
        server.SetAdmission([](int sock, std::string& refusal) {
            if (camview::IsPeerOfThisUser(sock)) {
                return true;
            }
            refusal = "camview: this server shows the blocks of its user to processes of that user only";
            return false;
        });
    }
    int port = impl.m_Settings.m_nPort;
    if (port == 0) {
        port = server.bind_to_any_port(host);
    } else if (!server.bind_to_port(host, port)) {
        port = -1;
    }
    if (port <= 0) {
        error = "cannot listen on " + impl.m_Settings.m_strHost + ":" + std::to_string(impl.m_Settings.m_nPort) +
                " (address in use, or not an address of this machine)";
        return -1;
    }
    impl.m_nPort = port;
    return port;
}

// Blocks until the server stops. True means it ended normally or by Stop.
bool CViewServer::Serve()
{
    if (!m_pImpl || m_pImpl->m_nPort < 0) {
        return false;
    }
    CImpl& impl = *m_pImpl;
    // Uses impl by reference, so it must be joined before this method returns.
    std::thread tidy([&impl] { impl.Tidy(); });
    const bool served = impl.m_Server.listen_after_bind();
    // Read before the flag is set below for Tidy; afterwards it would be true in every case and
    // hide a failure.
    const bool stopped = impl.m_bStopping.load(std::memory_order_acquire);  // by Stop, not by a failure
    {
        // With the lock held, Tidy has either not yet tested the flag or is already waiting and
        // gets the wake. Without it the wake could fall in between, and the join would take up to
        // 250 ms longer.
        std::lock_guard<std::mutex> lock(impl.m_TidyLock);
        impl.m_bStopping.store(true, std::memory_order_release);
    }
    impl.m_TidyWake.notify_all();
    tidy.join();
    // The worker threads have ended with the listening and Tidy is joined, so no reader is lent
    // out any more; all kept ones are closed, however short their idle time.
    impl.m_Readers.CloseIdle(true);
    return served || stopped;
}

void CViewServer::Stop()
{
    if (m_pImpl) {
        // Before the server is stopped: waiting feeds then leave within a slice, and Serve finds
        // the flag set when listening ends. The other order could make a wanted stop look like a
        // failure.
        m_pImpl->m_bStopping.store(true, std::memory_order_release);
        m_pImpl->m_Server.stop();
    }
}

std::string CViewServer::GetUrl() const
{
    if (!m_pImpl || m_pImpl->m_nPort < 0) {
        return std::string();
    }
    std::string host = m_pImpl->m_Settings.m_strHost;
    if (host.find(':') != std::string::npos && host.front() != '[') {
        host = "[" + host + "]";
    }
    const char* scheme = m_pImpl->m_Server.HasTls() ? "https://" : "http://";
    return scheme + host + ":" + std::to_string(m_pImpl->m_nPort) + "/";
}
