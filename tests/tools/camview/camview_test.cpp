// camview over HTTP: the page, the block list, stills that decode to the slot's pixels, the live
// feed, what it refuses, the blocks of this user as writers come and go, loopback-only listening,
// the bound on live feeds and a clean end on every stop signal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CamviewTestSupport.h"
#include "TestSupport.h"

namespace {

using camctl_test::Contains;
using camctl_test::CScratchFolder;
using camview_test::BarsFrame;
using camview_test::BlockEntry;
using camview_test::CFakeBlock;
using camview_test::CImage;
using camview_test::CViewer;
using camview_test::CWriter;
using camview_test::Field;
using camview_test::NumberField;
using camview_test::RawExchange;
using camview_test::RawHeader;
using camview_test::RawStatus;

std::uint64_t HeaderNumber(const httplib::Result& res, const char* key)
{
    return std::strtoull(res->get_header_value(key).c_str(), nullptr, 10);
}

// The blocks every test of this file reads, and one camview serving them by name.
class CamviewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_pFolder = new CScratchFolder;
        s_pColour = new CWriter(*s_pFolder, "bars", 640, 480, 3, 30);
        s_pMono8 = new CWriter(*s_pFolder, "bars", 96, 8, 1, 30);
        s_pMono16 = new CWriter(*s_pFolder, "bars", 96, 8, 2, 30);
        s_pBgra = new CWriter(*s_pFolder, "bars", 96, 8, 4, 30);
        s_pIdle = new CWriter(*s_pFolder, "bars", 96, 8, 1, 0.001);  // a block without frames
        if (WritersOk()) {
            s_pViewer = new CViewer({s_pColour->Block(), s_pMono8->Block(), s_pMono16->Block(), s_pBgra->Block(),
                                     s_pIdle->Block(), "--listen", "127.0.0.1:0"});
        }
    }
    static void TearDownTestSuite()
    {
        delete s_pViewer;
        for (CWriter* writer : {s_pColour, s_pMono8, s_pMono16, s_pBgra, s_pIdle}) {
            delete writer;
        }
        delete s_pFolder;
    }
    static bool WritersOk()
    {
        for (CWriter* writer : {s_pColour, s_pMono8, s_pMono16, s_pBgra, s_pIdle}) {
            if (!writer->Ok()) {
                return false;
            }
        }
        return true;
    }
    void SetUp() override
    {
        for (CWriter* writer : {s_pColour, s_pMono8, s_pMono16, s_pBgra, s_pIdle}) {
            ASSERT_TRUE(writer->Ok()) << writer->Error();
        }
        ASSERT_TRUE(s_pViewer != nullptr && s_pViewer->Ok()) << (s_pViewer ? s_pViewer->Process().GetOutput() : "");
    }

    static CScratchFolder* s_pFolder;
    static CWriter* s_pColour;
    static CWriter* s_pMono8;
    static CWriter* s_pMono16;
    static CWriter* s_pBgra;
    static CWriter* s_pIdle;
    static CViewer* s_pViewer;
};

CScratchFolder* CamviewTest::s_pFolder = nullptr;
CWriter* CamviewTest::s_pColour = nullptr;
CWriter* CamviewTest::s_pMono8 = nullptr;
CWriter* CamviewTest::s_pMono16 = nullptr;
CWriter* CamviewTest::s_pBgra = nullptr;
CWriter* CamviewTest::s_pIdle = nullptr;
CViewer* CamviewTest::s_pViewer = nullptr;

TEST_F(CamviewTest, ServesAPageOfItsOwnAndListsTheBlocksWithTheirGeometry)
{
    auto client = s_pViewer->Client();
    auto page = client->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(200, page->status);
    EXPECT_TRUE(Contains(page->get_header_value("Content-Type"), "text/html"));
    EXPECT_TRUE(Contains(page->body, "id=\"frames-shown\"")) << "the page counts the frames it shows";
    // Nothing from elsewhere: no address of another server, and a policy that forbids it.
    EXPECT_FALSE(Contains(page->body, "http://") || Contains(page->body, "https://") || Contains(page->body, "//cdn"));
    EXPECT_TRUE(Contains(page->get_header_value("Content-Security-Policy"), "default-src 'none'"));

    struct Case {
        CWriter* writer;
        const char* format;
    };
    const Case cases[] = {
        {s_pColour, "bgr8"}, {s_pMono8, "mono8"}, {s_pMono16, "mono16"}, {s_pBgra, "bgra8"}, {s_pIdle, "mono8"}};
    auto list = client->Get("/api/blocks");
    ASSERT_TRUE(list);
    ASSERT_EQ(200, list->status);
    EXPECT_TRUE(Contains(list->get_header_value("Content-Type"), "application/json"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writer->Block());
        const std::string entry = BlockEntry(list->body, c.writer->Block());
        ASSERT_FALSE(entry.empty()) << list->body;
        EXPECT_EQ("true", Field(entry, "present"));
        EXPECT_EQ(std::to_string(c.writer->Width()), Field(entry, "width"));
        EXPECT_EQ(std::to_string(c.writer->Height()), Field(entry, "height"));
        EXPECT_EQ(std::to_string(c.writer->BytesPerPixel()), Field(entry, "bytes_per_pixel"));
        EXPECT_EQ(std::string("\"") + c.format + "\"", Field(entry, "format"));
        EXPECT_EQ("10", Field(entry, "slots"));
        EXPECT_EQ("true", Field(entry, "writer_alive"));
        EXPECT_EQ(static_cast<std::uint64_t>(c.writer->Pid()), NumberField(entry, "writer_process"));
        EXPECT_EQ("0", Field(entry, "dropped"));
        for (const char* key : {"sequence", "stored", "acquisition", "fps"}) {
            EXPECT_FALSE(Field(entry, key).empty()) << key;
        }
    }
    EXPECT_EQ("0", Field(BlockEntry(list->body, s_pIdle->Block()), "sequence"));
    EXPECT_NE("0", Field(BlockEntry(list->body, s_pColour->Block()), "sequence"));

    // The rate is camview's own measure over the last second: known once it has looked twice.
    const std::string name = s_pColour->Block();
    std::string fps = "null";
    ASSERT_TRUE(camctl_test::WaitUntil(
        [&] {
            auto again = client->Get("/api/blocks");
            fps = again ? Field(BlockEntry(again->body, name), "fps") : "null";
            return fps != "null";
        },
        10000));
    EXPECT_GT(std::strtod(fps.c_str(), nullptr), 0.0) << fps;
}

// Every format's still decodes to the pixels of the slot it came from: the bars, and in the first
// four bytes the frame's sequence number, which the still's X-Sequence names.
TEST_F(CamviewTest, StillIsTheNewestWholeFrameAsPngInEveryFormat)
{
    struct Case {
        CWriter* writer;
        int channels;  // in the PNG
        int depth;
    };
    const Case cases[] = {{s_pColour, 3, 8}, {s_pMono8, 1, 8}, {s_pMono16, 1, 16}, {s_pBgra, 3, 8}};
    auto client = s_pViewer->Client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writer->Block());
        auto still = client->Get("/still/" + c.writer->Block() + ".png");
        ASSERT_TRUE(still);
        ASSERT_EQ(200, still->status) << still->body;
        EXPECT_EQ("image/png", still->get_header_value("Content-Type"));
        const std::uint64_t sequence = HeaderNumber(still, "X-Sequence");
        EXPECT_GT(sequence, 0u);
        CImage png;
        ASSERT_TRUE(camview_test::DecodePng(still->body, png));
        ASSERT_EQ(c.writer->Width(), png.m_nWidth);
        ASSERT_EQ(c.writer->Height(), png.m_nHeight);
        ASSERT_EQ(c.channels, png.m_nChannels);
        ASSERT_EQ(c.depth, png.m_nBitDepth);

        // The PNG's samples back in the block's order: blue-green-red, 16 bits little-endian.
        const int bpp = c.writer->BytesPerPixel();
        const std::vector<unsigned char> expected =
            BarsFrame(png.m_nWidth, png.m_nHeight, bpp, static_cast<std::uint32_t>(sequence));
        const std::size_t pixels = static_cast<std::size_t>(png.m_nWidth) * png.m_nHeight;
        int wrong = 0;
        for (std::size_t i = 0; i < pixels && wrong < 5; ++i) {
            unsigned char got[4] = {0, 0, 0, 0};
            if (bpp == 1) {
                got[0] = static_cast<unsigned char>(png.m_Samples[i]);
            } else if (bpp == 2) {
                got[0] = static_cast<unsigned char>(png.m_Samples[i] & 0xFF);
                got[1] = static_cast<unsigned char>(png.m_Samples[i] >> 8);
            } else {
                for (int k = 0; k < 3; ++k) {
                    got[k] = static_cast<unsigned char>(png.m_Samples[3 * i + 2 - k]);
                }
            }
            const int compared = bpp == 4 ? 3 : bpp;  // the fourth byte is not shown
            if (std::memcmp(got, &expected[i * bpp], compared) != 0) {
                ADD_FAILURE() << "pixel " << i << " differs from the slot's";
                ++wrong;
            }
        }
    }
}

TEST_F(CamviewTest, FeedGivesEachNextWholeFrameAsItLiesInTheSlot)
{
    auto client = s_pViewer->Client();
    const std::string feed = "/frame/" + s_pColour->Block();
    auto first = client->Get(feed + "?after=0");
    ASSERT_TRUE(first);
    ASSERT_EQ(200, first->status) << first->body;
    EXPECT_EQ("application/octet-stream", first->get_header_value("Content-Type"));
    EXPECT_EQ("640", first->get_header_value("X-Width"));
    EXPECT_EQ("480", first->get_header_value("X-Height"));
    EXPECT_EQ("3", first->get_header_value("X-Bytes-Per-Pixel"));
    EXPECT_EQ("bgr8", first->get_header_value("X-Format"));
    EXPECT_EQ("1", first->get_header_value("X-Writer-Alive"));
    const std::uint64_t sequence = HeaderNumber(first, "X-Sequence");
    const std::uint64_t acquisition = HeaderNumber(first, "X-Acquisition");
    const std::vector<unsigned char> bars = BarsFrame(640, 480, 3, static_cast<std::uint32_t>(sequence));
    ASSERT_EQ(bars.size(), first->body.size());
    EXPECT_EQ(0, std::memcmp(bars.data(), first->body.data(), bars.size()));
    // Stored moments ago, in nanoseconds since 1970.
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const double age = (static_cast<double>(now) - static_cast<double>(HeaderNumber(first, "X-Receive-Time"))) / 1e9;
    EXPECT_GT(age, -1.0);
    EXPECT_LT(age, 60.0);

    // After that frame: a later one of the same acquisition.
    const std::string after = "?after=" + std::to_string(sequence) + "&acquisition=" + std::to_string(acquisition);
    auto next = client->Get(feed + after + "&wait=5000");
    ASSERT_TRUE(next);
    ASSERT_EQ(200, next->status);
    EXPECT_GT(HeaderNumber(next, "X-Sequence"), sequence);
    EXPECT_EQ(acquisition, HeaderNumber(next, "X-Acquisition"));

    // Every third pixel of every third row.
    auto part = client->Get(feed + "?step=3");
    ASSERT_TRUE(part);
    ASSERT_EQ(200, part->status);
    ASSERT_EQ("214", part->get_header_value("X-Width"));
    ASSERT_EQ("160", part->get_header_value("X-Height"));
    const std::vector<unsigned char> whole =
        BarsFrame(640, 480, 3, static_cast<std::uint32_t>(HeaderNumber(part, "X-Sequence")));
    ASSERT_EQ(214u * 160u * 3u, part->body.size());
    int wrong = 0;
    for (int y = 0; y < 160 && wrong < 5; ++y) {
        for (int x = 0; x < 214 && wrong < 5; ++x) {
            if (std::memcmp(&part->body[(y * 214 + x) * 3], &whole[(y * 3 * 640 + x * 3) * 3], 3) != 0) {
                ADD_FAILURE() << "decimated pixel (" << x << ", " << y << ") differs";
                ++wrong;
            }
        }
    }

    // A block without frames: nothing within the wait.
    auto none = client->Get("/frame/" + s_pIdle->Block() + "?wait=200");
    ASSERT_TRUE(none);
    EXPECT_EQ(204, none->status);
    EXPECT_EQ("0", none->get_header_value("X-Sequence"));
    EXPECT_EQ("1", none->get_header_value("X-Writer-Alive"));
}

// One kept connection: requests sent at once are answered whole and in turn, every answer's bytes
// sent before the next request is read (a head without a body too, and the last answer before
// the connection closes).
TEST_F(CamviewTest, AnswersTheRequestsOfAKeptConnectionInTurn)
{
    const std::string host = "Host: 127.0.0.1\r\n";
    const std::string feed = "/frame/" + s_pMono8->Block();
    struct Case {
        std::string path;
        int status;
        std::size_t body;  // its length; 0 for none
    };
    const Case cases[] = {
        {feed, 200, 96 * 8},
        {"/frame/" + s_pIdle->Block() + "?wait=0", 204, 0},
        {"/api/blocks", 200, 0},
        {feed + "?step=2", 200, 48 * 4},
    };
    std::string requests;
    for (const Case& c : cases) {
        requests += "GET " + c.path + " HTTP/1.1\r\n" + host + "\r\n";
    }
    requests += "GET /nothing-here HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    const std::string answers = RawExchange(s_pViewer->Port(), requests, 10000);
    std::size_t at = 0;
    for (const Case& c : cases) {
        const std::size_t end = answers.find("\r\n\r\n", at);
        ASSERT_NE(std::string::npos, end) << "no answer for " << c.path << " in " << answers.substr(at, 200);
        const std::string head = answers.substr(at, end + 4 - at);
        EXPECT_EQ(c.status, RawStatus(head)) << c.path;
        const std::size_t length = std::strtoull(RawHeader(head, "Content-Length").c_str(), nullptr, 10);
        if (c.body != 0) {
            EXPECT_EQ(c.body, length) << c.path;
        }
        at = end + 4 + length;
        ASSERT_LE(at, answers.size()) << "the body of " << c.path << " is cut";
    }
    EXPECT_EQ(404, RawStatus(answers.substr(at))) << answers.substr(at, 200);
}

// A writer that takes the block again with another geometry while camview holds it (a feed
// waiting, a reader kept between requests): the feed, the still and the list all follow it, each
// frame described and sized by the geometry it was written with.
TEST(CamviewGeometryTest, FollowsAWriterOfAnotherGeometry)
{
    CFakeBlock block(16 + 4 * 64 * 48 * 3, 4);
    ASSERT_TRUE(block.Ok());
    struct Geometry {
        int width;
        int height;
        int bytesPerPixel;
        const char* format;
    };
    const Geometry geometries[] = {
        {64, 48, 3, "bgr8"}, {40, 30, 1, "mono8"}, {48, 40, 2, "mono16"}, {64, 48, 3, "bgr8"}};
    block.Take(geometries[0].width, geometries[0].height, geometries[0].bytesPerPixel, 4, geometries[0].format);
    block.Store(0, BarsFrame(64, 48, 3, 1));
    CViewer viewer({block.Name(), "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(viewer.Ok()) << viewer.Process().GetOutput();
    auto client = viewer.Client();
    const std::string feed = "/frame/" + block.Name();
    auto first = client->Get(feed + "?after=0");
    ASSERT_TRUE(first);
    ASSERT_EQ(200, first->status) << first->body;
    ASSERT_EQ("64", first->get_header_value("X-Width"));

    for (std::size_t i = 1; i < sizeof geometries / sizeof geometries[0]; ++i) {
        const Geometry& g = geometries[i];
        SCOPED_TRACE(std::to_string(g.width) + " x " + std::to_string(g.height) + " x " +
                     std::to_string(g.bytesPerPixel));
        const std::vector<unsigned char> frame =
            BarsFrame(g.width, g.height, g.bytesPerPixel, static_cast<std::uint32_t>(i));
        if (i % 2 == 1) {
            // A feed waits for the next frame across the change.
            const std::string after = "?after=1&acquisition=" + std::to_string(block.Acquisition()) + "&wait=10000";
            std::unique_ptr<httplib::Result> answer;
            std::thread waiting(
                [&] { answer = std::make_unique<httplib::Result>(viewer.Client()->Get(feed + after)); });
            const bool inFlight = camctl_test::WaitUntil(
                [&] {
                    auto list = client->Get("/api/blocks");
                    return list && Contains(list->body, "\"feeds\":{\"active\":1,");
                },
                10000);
            block.Take(g.width, g.height, g.bytesPerPixel, 4, g.format);
            block.Store(0, frame);
            waiting.join();
            ASSERT_TRUE(inFlight);
            httplib::Result& next = *answer;
            ASSERT_TRUE(next);
            ASSERT_EQ(200, next->status) << next->body;
            EXPECT_EQ(std::to_string(g.width), next->get_header_value("X-Width"));
            EXPECT_EQ(std::to_string(g.height), next->get_header_value("X-Height"));
            EXPECT_EQ(std::to_string(g.bytesPerPixel), next->get_header_value("X-Bytes-Per-Pixel"));
            EXPECT_EQ(g.format, next->get_header_value("X-Format"));
            ASSERT_EQ(frame.size(), next->body.size());
            EXPECT_EQ(0, std::memcmp(frame.data(), next->body.data(), frame.size()));
        } else {
            // The reader kept from the last request takes the new geometry for the still.
            block.Take(g.width, g.height, g.bytesPerPixel, 4, g.format);
            block.Store(0, frame);
            auto still = client->Get("/still/" + block.Name() + ".png");
            ASSERT_TRUE(still);
            ASSERT_EQ(200, still->status) << still->body;
            CImage png;
            ASSERT_TRUE(camview_test::DecodePng(still->body, png));
            EXPECT_EQ(g.width, png.m_nWidth);
            EXPECT_EQ(g.height, png.m_nHeight);
            auto again = client->Get(feed + "?after=0&step=2");
            ASSERT_TRUE(again);
            ASSERT_EQ(200, again->status) << again->body;
            EXPECT_EQ(std::to_string((g.width + 1) / 2), again->get_header_value("X-Width"));
            EXPECT_EQ(static_cast<std::size_t>((g.width + 1) / 2) * ((g.height + 1) / 2) * g.bytesPerPixel,
                      again->body.size());
        }
        auto list = client->Get("/api/blocks");
        ASSERT_TRUE(list);
        const std::string entry = BlockEntry(list->body, block.Name());
        EXPECT_EQ(std::to_string(g.width), Field(entry, "width")) << entry;
        EXPECT_EQ(std::to_string(g.bytesPerPixel), Field(entry, "bytes_per_pixel")) << entry;
    }
}

// A still's answer tells what asking again can do: a torn copy is worth another try (503), no
// frame yet is 404, and a header whose frame number names no slot is the writer's fault (502).
TEST(CamviewGeometryTest, StillAnswersSayWhetherAskingAgainHelps)
{
    CFakeBlock block(16 + 4 * 64, 4);
    ASSERT_TRUE(block.Ok());
    block.Take(8, 8, 1, 4, "mono8");
    CViewer viewer({block.Name(), "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(viewer.Ok()) << viewer.Process().GetOutput();
    auto client = viewer.Client();
    const std::string still = "/still/" + block.Name() + ".png";
    auto none = client->Get(still);
    ASSERT_TRUE(none);
    EXPECT_EQ(404, none->status) << none->body;
    EXPECT_TRUE(Contains(none->body, "no frame yet")) << none->body;

    block.Store(0, std::vector<unsigned char>(64, 1));
    block.Store(1, std::vector<unsigned char>(64, 2));
    struct Case {
        int frameNumber;
        bool writing;  // the slot's record says it is being written
        int status;
        const char* text;
    };
    const Case cases[] = {
        {2, false, 200, ""},        {-5, false, 502, "frame -5"}, {1000, false, 502, "frame 1000"},
        {5, false, 502, "frame 5"}, {2, true, 503, "try again"},  {3, false, 404, "no frame yet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("frame number " + std::to_string(c.frameNumber) + (c.writing ? ", being written" : ""));
        block.SetFrameNumber(c.frameNumber);
        CCameraSlotRecord& record = block.Record(1);
        std::atomic_ref<std::uint64_t> version(record.m_nVersion);
        const std::uint64_t before = version.load(std::memory_order_relaxed);
        version.store(c.writing ? before + 1 : before, std::memory_order_release);
        auto res = client->Get(still);
        version.store(before, std::memory_order_release);
        ASSERT_TRUE(res);
        EXPECT_EQ(c.status, res->status) << res->body;
        EXPECT_TRUE(Contains(res->body, c.text)) << res->body;
        EXPECT_EQ(c.status == 503 ? "1" : "", res->get_header_value("Retry-After"));
    }
}

// What camview does not serve: other methods, names that are no block names (never a path), names
// of no block, a block without a frame, feeds with bad parameters, other host names.
TEST_F(CamviewTest, RefusesWhatItDoesNotServe)
{
    const std::string colour = s_pColour->Block();
    const std::string mono8 = s_pMono8->Block();
    // A block name of this user whose companion is not one: it is a block by name, but unreadable.
    const std::string planted = camctl_test::UniqueName("T_camview") + "_SCAN_000";
    std::ofstream("/dev/shm/" + planted) << "not a block";
    std::ofstream("/dev/shm/" + planted + ".info") << "not a companion";
    struct Case {
        const char* method;
        std::string path;
        int status;
    };
    const Case cases[] = {
        {"POST", "/api/blocks", 405},
        {"PUT", "/still/" + colour + ".png", 405},
        {"DELETE", "/frame/" + colour, 405},
        {"GET", "/still/not%20a%20block.png", 400},
        {"GET", "/still/..%2F..%2Fetc%2Fpasswd.png", 400},
        {"GET", "/still/" + colour + ".info.png", 400},
        {"GET", "/still/Sapera_00_SCAN_00.png", 400},
        {"GET", "/still/Sapera..00_SCAN_000.png", 400},
        {"GET", "/frame/passwd", 400},
        {"GET", "/still/" + colour, 404},                     // no .png
        {"GET", "/still/Sapera_99999_SCAN_000.png", 404},     // a block name, no block
        {"GET", "/still/" + s_pIdle->Block() + ".png", 404},  // no frame yet
        {"GET", "/still/" + planted + ".png", 404},           // not one of the names served
        {"GET", "/frame/" + colour + "?step=0", 400},
        {"GET", "/frame/" + colour + "?wait=forever", 400},
        {"GET", "/frame/" + colour + "?after=-1", 400},
        {"GET", "/nothing", 404},
    };
    auto client = s_pViewer->Client();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        httplib::Result res = std::string(c.method) == "GET"    ? client->Get(c.path)
                              : std::string(c.method) == "POST" ? client->Post(c.path, "", "text/plain")
                              : std::string(c.method) == "PUT"  ? client->Put(c.path, "", "text/plain")
                                                                : client->Delete(c.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(c.status, res->status) << res->body;
        if (c.status == 405) {
            EXPECT_EQ("GET, HEAD", res->get_header_value("Allow"));
        }
    }
    // A page of another site that reaches this server through a name of its own gets nothing.
    auto foreign = client->Get("/api/blocks", httplib::Headers{{"Host", "camera.example.com"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(403, foreign->status);
    auto local =
        client->Get("/api/blocks", httplib::Headers{{"Host", "localhost:" + std::to_string(s_pViewer->Port())}});
    ASSERT_TRUE(local);
    EXPECT_EQ(200, local->status);

    // Serving every block of this user, the planted one is listed by its name but cannot be read.
    CViewer all({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(all.Ok()) << all.Process().GetOutput();
    auto list = all.Client()->Get("/api/blocks");
    ASSERT_TRUE(list);
    EXPECT_EQ("false", Field(BlockEntry(list->body, planted), "present")) << list->body;
    auto unreadable = all.Client()->Get("/still/" + planted + ".png");
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(404, unreadable->status);
    std::filesystem::remove("/dev/shm/" + planted);
    std::filesystem::remove("/dev/shm/" + planted + ".info");

    // On the command line, a name that is no block name is refused, as are bad options.
    struct Refused {
        std::vector<std::string> args;
        const char* message;
    };
    const Refused refused[] = {
        {{"../../etc/passwd"}, "is not a block name"},
        {{colour + ".info"}, "is not a block name"},
        {{"--listen", "somewhere"}, "--listen wants"},
        {{"--listen", "[::1:80"}, "--listen wants"},
        {{"--max-feeds", "0"}, "--max-feeds wants"},
        {{"--port", "80"}, "unknown option"},
        {{"--rig", colour}, "--rig wants 2 to 64 block names"},
        {{"--rig", colour + "," + colour}, "--rig wants"},
        {{"--rig", colour + ",../x_SCAN_000"}, "--rig wants"},
        {{"--rig", colour + "," + mono8, "--rig", mono8 + "," + colour}, "each in one rig only"},
        {{"--rig-tolerance", "2"}, "go with --rig"},
        {{"--rig", colour + "," + mono8, "--rig-match", "nearest"}, "--rig-match wants time or frame-id"},
        {{"--rig", colour + "," + mono8, "--rig-tolerance", "0"}, "--rig-tolerance wants"},
    };
    for (const Refused& r : refused) {
        const tools_test::CToolResult result = tools_test::RunTool(camview_test::CamviewProgram(), r.args);
        EXPECT_EQ(2, result.m_nExit) << result.m_strOutput;
        EXPECT_TRUE(Contains(result.m_strOutput, r.message)) << result.m_strOutput;
    }
}

// Without names camview serves every block of this user, read anew at every look: a new writer's
// block appears, a gone one vanishes. Camview serving names does not serve other blocks.
TEST_F(CamviewTest, ListsEveryBlockOfThisUserAsWritersComeAndGo)
{
    const std::string stray = camctl_test::UniqueName("T_camview") + "_SCAN_001";
    std::ofstream("/dev/shm/" + stray) << "no companion beside it";
    CViewer all({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(all.Ok()) << all.Process().GetOutput();
    auto client = all.Client();
    auto list = client->Get("/api/blocks");
    ASSERT_TRUE(list);
    for (CWriter* writer : {s_pColour, s_pMono8, s_pMono16, s_pBgra, s_pIdle}) {
        EXPECT_FALSE(BlockEntry(list->body, writer->Block()).empty()) << writer->Block();
    }
    EXPECT_TRUE(BlockEntry(list->body, stray).empty()) << "a file without a companion is no block";
    std::filesystem::remove("/dev/shm/" + stray);

    auto newcomer = std::make_unique<CWriter>(*s_pFolder, "checker", 32, 8, 1, 30);
    ASSERT_TRUE(newcomer->Ok()) << newcomer->Error();
    const std::string name = newcomer->Block();
    list = client->Get("/api/blocks");
    ASSERT_TRUE(list);
    EXPECT_EQ("true", Field(BlockEntry(list->body, name), "present")) << list->body;
    auto still = client->Get("/still/" + name + ".png");
    ASSERT_TRUE(still);
    EXPECT_EQ(200, still->status);
    auto notServed = s_pViewer->Client()->Get("/still/" + name + ".png");
    ASSERT_TRUE(notServed);
    EXPECT_EQ(404, notServed->status) << "camview of other names serves no other block";

    ASSERT_TRUE(newcomer->Process().Signal(SIGINT));
    ASSERT_EQ(0, newcomer->Process().Wait(20000)) << newcomer->Process().GetOutput();
    // camview may still hold the block from its last request; unasked, it lets go within moments,
    // and as the last holder removes the name.
    EXPECT_TRUE(camctl_test::WaitUntil([&] { return !tools_test::BlockExists(name); }, 10000))
        << "camview keeps the block of a writer that has gone";
    list = client->Get("/api/blocks");
    ASSERT_TRUE(list);
    EXPECT_TRUE(BlockEntry(list->body, name).empty()) << list->body;
}

// The live feeds served at once are bounded: one more is told to come back.
TEST_F(CamviewTest, BoundsTheLiveFeedsServedAtOnce)
{
    CViewer bounded({s_pIdle->Block(), "--max-feeds", "2", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(bounded.Ok()) << bounded.Process().GetOutput();
    const std::string waiting = "/frame/" + s_pIdle->Block() + "?wait=10000";
    std::vector<std::thread> feeds;
    std::vector<int> statuses(2, -1);
    for (int i = 0; i < 2; ++i) {
        feeds.emplace_back([&, i] {
            auto res = bounded.Client()->Get(waiting);
            statuses[i] = res ? res->status : -1;
        });
    }
    auto client = bounded.Client();
    const bool bothWaiting = camctl_test::WaitUntil(
        [&] {
            auto list = client->Get("/api/blocks");
            return list && Contains(list->body, "\"feeds\":{\"active\":2,\"max\":2}");
        },
        10000);
    EXPECT_TRUE(bothWaiting);
    if (bothWaiting) {
        auto third = client->Get(waiting);
        ASSERT_TRUE(third);
        EXPECT_EQ(503, third->status);
        EXPECT_EQ("1", third->get_header_value("Retry-After"));
    }
    // Stopping answers the waiting feeds at once.
    ASSERT_TRUE(bounded.Process().Signal(SIGTERM));
    EXPECT_EQ(0, bounded.Process().Wait(20000)) << bounded.Process().GetOutput();
    for (std::thread& feed : feeds) {
        feed.join();
    }
    EXPECT_EQ(204, statuses[0]);
    EXPECT_EQ(204, statuses[1]);
}

// SIGINT, SIGTERM and SIGHUP each end camview cleanly, also with a feed waiting, and the block it
// read stays its writer's.
TEST_F(CamviewTest, EndsCleanlyOnEveryStopSignal)
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        CViewer viewer({s_pIdle->Block(), "--listen", "127.0.0.1:0"});
        ASSERT_TRUE(viewer.Ok()) << viewer.Process().GetOutput();
        int status = -1;
        std::thread feed([&] {
            auto res = viewer.Client()->Get("/frame/" + s_pIdle->Block() + "?wait=10000");
            status = res ? res->status : -1;
        });
        auto client = viewer.Client();
        EXPECT_TRUE(camctl_test::WaitUntil(
            [&] {
                auto list = client->Get("/api/blocks");
                return list && Contains(list->body, "\"feeds\":{\"active\":1,");
            },
            10000));
        ASSERT_TRUE(viewer.Process().Signal(signal));
        EXPECT_EQ(0, viewer.Process().Wait(20000)) << viewer.Process().GetOutput();
        feed.join();
        EXPECT_EQ(204, status);
        EXPECT_TRUE(Contains(viewer.Process().GetOutput(), "stopped")) << viewer.Process().GetOutput();
        EXPECT_TRUE(tools_test::BlockExists(s_pIdle->Block()));
    }
}

// ---- Listening on loopback only ---------------------------------------------------------------

// Whether a TCP connection to address:port is accepted.
bool Connects(const char* address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &to.sin_addr);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return connected;
}

// The local addresses ("0100007F") of the listening sockets of a port in /proc/net/tcp or tcp6.
std::vector<std::string> ListeningAddresses(const char* table, int port)
{
    std::vector<std::string> addresses;
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the column names
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ":%04X", port);
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0) {
            addresses.push_back(local.substr(0, local.size() - 5));
        }
    }
    return addresses;
}

TEST(CamviewListenTest, ListensOnLoopbackOnlyByDefault)
{
    // Any port, the default address.
    CViewer viewer({"--listen", "0"});
    ASSERT_TRUE(viewer.Ok()) << viewer.Process().GetOutput();
    EXPECT_EQ("127.0.0.1", viewer.Host());
    EXPECT_EQ(std::vector<std::string>{"0100007F"}, ListeningAddresses("/proc/net/tcp", viewer.Port()));
    EXPECT_TRUE(ListeningAddresses("/proc/net/tcp6", viewer.Port()).empty());
    EXPECT_TRUE(Connects("127.0.0.1", viewer.Port()));
    EXPECT_FALSE(Connects("127.0.0.2", viewer.Port())) << "bound to every address, not to 127.0.0.1";

    // The defaults as they are, port included, in a network namespace of the test's own with a
    // non-loopback address (on its loopback device, so that nothing can leave the namespace).
    if (camctl_test::RunProcess("unshare", {"--net", "true"}, 20000) != 0) {
        GTEST_SKIP() << "no network namespace of its own can be made here (unshare --net needs root)";
    }
    const char* script = R"(
ip link set lo up && ip addr add 192.0.2.1/32 dev lo || exit 90
exec 3< <(exec "$0" 2>&1)
viewer=$!
read -r -t 20 line <&3 || { echo "no line from camview"; exit 91; }
echo "$line"
case "$line" in *"camview: serving"*) ;; *) exit 92 ;; esac
if (exec 4<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then echo "loopback: connected"; else echo "loopback: refused"; fi
if (exec 4<>/dev/tcp/192.0.2.1/8080) 2>/dev/null; then echo "other: connected"; else echo "other: refused"; fi
awk '$4 == "0A" { print "listening: " $2 }' /proc/net/tcp /proc/net/tcp6
kill -TERM "$viewer"
cat <&3
)";
    std::string output;
    const int code = camctl_test::RunProcess("unshare", {"--net", "bash", "-c", script, camview_test::CamviewProgram()},
                                             60000, &output);
    ASSERT_EQ(0, code) << output;
    EXPECT_TRUE(Contains(output, "camview: serving every block of this user at http://127.0.0.1:8080/")) << output;
    EXPECT_TRUE(Contains(output, "loopback: connected")) << output;
    EXPECT_TRUE(Contains(output, "other: refused")) << output;
    EXPECT_TRUE(Contains(output, "listening: 0100007F:1F90")) << output;
    std::size_t listening = 0;
    for (std::string::size_type at = output.find("listening: "); at != std::string::npos;
         at = output.find("listening: ", at + 1)) {
        ++listening;
    }
    EXPECT_EQ(1u, listening) << "camview listens on one address: " << output;
    EXPECT_TRUE(Contains(output, "SIGTERM, stopped")) << output;
}

// The rigs of /api/blocks's answer, each its object's text ("{\"blocks\":[...],...}").
std::vector<std::string> RigEntries(const std::string& json)
{
    std::vector<std::string> rigs;
    std::string::size_type at = json.find("\"rigs\":[");
    while (at != std::string::npos && (at = json.find("{\"blocks\":", at)) != std::string::npos) {
        const std::string::size_type end = json.find('}', at);  // a rig holds no nested object
        rigs.push_back(json.substr(at, end - at + 1));
        at = end;
    }
    return rigs;
}

// The start of a rig's object with these blocks.
std::string RigOf(const std::vector<std::string>& blocks)
{
    std::string text = "{\"blocks\":[";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        text += (i > 0 ? ",\"" : "\"") + blocks[i] + "\"";
    }
    return text + "],";
}

// camrig's software-triggered cameras are one rig, a free-running block of another writer stays
// alone, and the newest set's trigger and spread are those of the blocks' own records.
TEST(CamviewRigTest, ShowsASoftwareTriggeredRigWithTheSpreadOfItsNewestSet)
{
    CScratchFolder folder;
    camview_test::CRig rig(folder, 3, 50);
    ASSERT_TRUE(rig.Ok()) << rig.Error();
    CWriter free(folder, "bars", 96, 8, 1, 30);
    ASSERT_TRUE(free.Ok()) << free.Error();
    std::vector<std::string> args = rig.Blocks();
    args.insert(args.end(), {free.Block(), "--listen", "127.0.0.1:0"});
    CViewer viewer(args);
    ASSERT_TRUE(viewer.Ok()) << viewer.Process().GetOutput();
    auto client = viewer.Client();
    CCameraBlockReader first;
    ASSERT_EQ(1, first.Open(rig.Blocks()[0].c_str())) << first.GetReason();

    // An answer whose newest set is still in every block's slots when they are looked at (50
    // triggers a second, 32 slots: most are) is checked against the records of its trigger.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool checked = false;
    while (!checked && std::chrono::steady_clock::now() < deadline) {
        auto list = client->Get("/api/blocks");
        ASSERT_TRUE(list);
        ASSERT_EQ(200, list->status);
        const std::vector<std::string> rigs = RigEntries(list->body);
        ASSERT_LE(rigs.size(), 1u) << list->body;
        ASSERT_NE(std::string::npos, list->body.find("\"rigs\":[")) << list->body;
        ASSERT_FALSE(Contains(list->body.substr(list->body.find("\"rigs\":[")), free.Block())) << list->body;
        if (rigs.empty() || Field(rigs[0], "key") == "null" || NumberField(rigs[0], "complete") < 5) {
            first.WaitForFrame(100);  // the rig's first frames are still coming
            continue;
        }
        const std::string& entry = rigs[0];
        ASSERT_EQ(0u, entry.find(RigOf(rig.Blocks()))) << entry;
        EXPECT_EQ("false", Field(entry, "named")) << entry;
        EXPECT_EQ("\"trigger\"", Field(entry, "matching")) << entry;
        const std::uint64_t trigger = NumberField(entry, "key");
        std::uint64_t earliest = UINT64_MAX;
        std::uint64_t latest = 0;
        std::size_t found = 0;
        for (const std::string& block : rig.Blocks()) {
            CCameraBlockReader reader;
            ASSERT_EQ(1, reader.Open(block.c_str())) << reader.GetReason();
            for (int slot = 0; slot < reader.GetGeometry().m_nSlots; ++slot) {
                CCameraFrameRecord record;
                if (reader.LoadRecord(slot, &record) == CCameraBlockReader::kWhole && record.m_nTrigger == trigger) {
                    ++found;
                    earliest = std::min(earliest, record.m_nReceiveTime);
                    latest = std::max(latest, record.m_nReceiveTime);
                }
            }
        }
        if (found != rig.Blocks().size()) {
            continue;  // overwritten meanwhile in a block: the next answer
        }
        const double spread = std::stod(Field(entry, "spread_ms"));
        EXPECT_NEAR(static_cast<double>(latest - earliest) / 1e6, spread, 0.0011) << entry;
        // One firing reaches every camera of the process well within the trigger period (20 ms).
        EXPECT_LT(spread, 20.0) << entry;
        checked = true;
    }
    EXPECT_TRUE(checked) << "no rig with a newest set within 20 s";
}

// Blocks written by hand, as a rig's writers would: a set that lacks a block's frame is counted
// incomplete, a set whose frames may still come is not judged, a free-running block joins no rig,
// and a named rig's frames are matched by time within the tolerance or by frame id, never two
// frames of one block in a set.
TEST(CamviewRigTest, CountsIncompleteSetsAndNeverMatchesFramesOfDifferentSets)
{
    constexpr std::uint64_t kBase = 1700000000000000000ull;  // receive times: ns since 1970
    constexpr std::uint64_t kMs = 1000000;
    struct Frame {
        std::uint64_t trigger;
        std::uint64_t frameId;
        std::uint64_t time;
    };
    // Eight triggers 10 ms apart: A has all, B lost the fifth, C's eighth is still coming; D runs
    // free. E and F are a pair triggered by a line, F's frames 1 ms after E's, its fourth lost.
    std::vector<std::vector<Frame>> frames(6);
    for (std::uint64_t k = 0; k < 8; ++k) {
        const std::uint64_t at = kBase + k * 10 * kMs;
        frames[0].push_back({k + 1, k + 1, at});
        if (k != 4) {
            frames[1].push_back({k + 1, k + 1, at + kMs / 5});
        }
        if (k != 7) {
            frames[2].push_back({k + 1, k + 1, at + kMs / 2});
        }
        frames[3].push_back({0, k + 1, at + 3 * kMs});
        frames[4].push_back({0, k + 1, at});
        if (k != 3) {
            frames[5].push_back({0, k + 1, at + kMs});
        }
    }
    std::vector<std::unique_ptr<CFakeBlock>> blocks;
    std::vector<std::string> names;
    for (const std::vector<Frame>& written : frames) {
        blocks.push_back(std::make_unique<CFakeBlock>(16 + 8 * 8, 8));
        CFakeBlock& block = *blocks.back();
        ASSERT_TRUE(block.Ok());
        block.Take(8, 1, 1, 8, "mono8");
        for (std::size_t slot = 0; slot < written.size(); ++slot) {
            block.Store(static_cast<int>(slot), std::vector<unsigned char>(8, 0));
            block.SetRecord(static_cast<int>(slot), written[slot].time, written[slot].frameId, written[slot].trigger);
        }
        names.push_back(block.Name());
    }
    const std::string pair = names[4] + "," + names[5];
    struct Case {
        std::vector<std::string> options;
        const char* matching;
        std::string key;
        const char* spread;
        std::uint64_t complete;
        std::uint64_t incomplete;  // of the sets both blocks' slots cover
    };
    const Case cases[] = {
        // Half the shortest time between two frames of a block: 5 ms.
        {{"--rig", pair}, "\"time\"", std::to_string(kBase + 70 * kMs), "1.000", 7, 1},
        {{"--rig", pair, "--rig-match", "frame-id"}, "\"frame_id\"", "8", "1.000", 7, 1},
        // Narrower than the frames lie apart: no set; wider than the trigger period: every set
        // would hold two frames of a block, so none is matched.
        {{"--rig", pair, "--rig-tolerance", "0.5"}, "\"time\"", "null", "null", 0, 13},
        {{"--rig", pair, "--rig-tolerance", "15"}, "\"time\"", "null", "null", 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.back());
        std::vector<std::string> args = names;
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"--listen", "127.0.0.1:0"});
        CViewer viewer(args);
        ASSERT_TRUE(viewer.Ok()) << viewer.Process().GetOutput();
        auto list = viewer.Client()->Get("/api/blocks");
        ASSERT_TRUE(list);
        ASSERT_EQ(200, list->status);
        const std::vector<std::string> rigs = RigEntries(list->body);
        ASSERT_EQ(2u, rigs.size()) << list->body;

        // The named rig first, then the one its trigger numbers make.
        const std::string& named = rigs[0];
        ASSERT_EQ(0u, named.find(RigOf({names[4], names[5]}))) << named;
        EXPECT_EQ("true", Field(named, "named"));
        EXPECT_EQ(c.matching, Field(named, "matching")) << named;
        EXPECT_EQ(c.key, Field(named, "key")) << named;
        EXPECT_EQ(c.spread, Field(named, "spread_ms")) << named;
        EXPECT_EQ(c.complete, NumberField(named, "complete")) << named;
        EXPECT_EQ(c.incomplete, NumberField(named, "incomplete")) << named;

        const std::string& triggered = rigs[1];
        ASSERT_EQ(0u, triggered.find(RigOf({names[0], names[1], names[2]}))) << triggered;
        EXPECT_EQ("false", Field(triggered, "named"));
        EXPECT_EQ("\"trigger\"", Field(triggered, "matching")) << triggered;
        EXPECT_EQ("7", Field(triggered, "key")) << triggered;
        EXPECT_EQ("0.500", Field(triggered, "spread_ms")) << triggered;
        EXPECT_EQ("6", Field(triggered, "complete")) << triggered;
        EXPECT_EQ("1", Field(triggered, "incomplete")) << triggered;
        EXPECT_FALSE(Contains(list->body.substr(list->body.find("\"rigs\":[")), names[3])) << list->body;
    }
}

}  // namespace
