// camview against what others may do to it: a companion that lies about its geometry, ranges that
// reach past a body, processes of other users, clients that send their requests slowly, and many
// requests for large frames at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CamviewTestSupport.h"
#include "TestSupport.h"

namespace {

// Whether camview runs under a sanitizer (it is built as the tests are): its allocator keeps freed
// memory (a quarantine) and maps shadow memory, so resident memory says nothing of camview's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

using camctl_test::Contains;
using camview_test::CFakeBlock;
using camview_test::CViewer;
using camview_test::RawBody;
using camview_test::RawExchange;
using camview_test::RawHeader;
using camview_test::RawStatus;

std::string Get(const std::string& path, const std::string& extra = std::string())
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n";
}

// A frame whose every byte tells where it lies.
std::vector<unsigned char> CountingFrame(std::size_t bytes)
{
    std::vector<unsigned char> frame(bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        frame[i] = static_cast<unsigned char>(i * 7 + i / 251);
    }
    return frame;
}

// A TCP connection to 127.0.0.1:port; -1 when none could be made.
int Connect(int port, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (receiveBuffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads from fd until text has come (true) or timeoutMs pass or the connection ends (false).
bool ReadUntil(int fd, const std::string& text, std::string& got, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    while (got.find(text) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd entry{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Whether the server closes fd within timeoutMs (reading and dropping what it sends).
bool ClosedByServer(int fd, int timeoutMs)
{
    std::string ignored;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd entry{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) {
            return true;
        }
    }
}

// The connections waiting in the accept queue of the listener on port (127.0.0.1), -1 when there
// is none: the receive queue that /proc/net/tcp shows for a listening socket.
int AcceptQueue(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state, queues;
        fields >> slot >> from >> to >> state >> queues;
        if (from == local && state == "0A") {
            return static_cast<int>(std::strtol(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16));
        }
    }
    return -1;
}

// A companion whose sizes multiply to more than 64 bits hold, stated as 0 frame bytes (the
// product wrapped): camview computes nothing from it, answers every request with an error and
// keeps running.
TEST(CamviewHostileTest, RefusesAGeometryThatDoesNotFitAndKeepsRunning)
{
    CFakeBlock block(4096, 4);
    ASSERT_TRUE(block.Ok());
    block.Take(1 << 30, 1 << 30, 64, 4, 0, "mono8\x1b[2J");
    block.Store(0, std::vector<unsigned char>(16, 1));  // a record and a header, as after a frame
    CViewer viewer({block.Name(), "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(viewer.Ok()) << viewer.Process().GetOutput();
    const std::string paths[] = {"/frame/" + block.Name() + "?after=0&step=2", "/frame/" + block.Name() + "?step=1",
                                 "/still/" + block.Name() + ".png"};
    for (int i = 0; i < 10; ++i) {
        const std::string& path = paths[i % 3];
        SCOPED_TRACE(path);
        const std::string answer = RawExchange(viewer.Port(), Get(path));
        const int status = RawStatus(answer);
        EXPECT_TRUE(status == 404 || status == 502) << answer.substr(0, 300);
    }
    const std::string list = RawExchange(viewer.Port(), Get("/api/blocks"));
    ASSERT_EQ(200, RawStatus(list)) << list.substr(0, 300) << viewer.Process().GetOutput();
    const std::string entry = camview_test::BlockEntry(RawBody(list), block.Name());
    EXPECT_EQ("false", camview_test::Field(entry, "present")) << entry;
    EXPECT_FALSE(Contains(list, "\x1b")) << "an escape sequence from the companion reached the answer";
    EXPECT_TRUE(viewer.Process().Signal(SIGTERM));
    EXPECT_EQ(0, viewer.Process().Wait(20000)) << viewer.Process().GetOutput();
    EXPECT_FALSE(Contains(viewer.Process().GetOutput(), "\x1b")) << viewer.Process().GetOutput();
}

// A range that reaches past a body, several ranges, ranges of every form: camview sends every
// body whole, and nothing beyond it.
TEST(CamviewHostileTest, SendsEveryBodyWholeWhateverTheRange)
{
    constexpr int kWidth = 320;
    constexpr int kHeight = 240;
    CFakeBlock block(16 + 2 * kWidth * kHeight, 2);
    ASSERT_TRUE(block.Ok());
    block.Take(kWidth, kHeight, 1, 2, "mono8");
    const std::vector<unsigned char> frame = CountingFrame(kWidth * kHeight);
    block.Store(0, frame);
    CViewer viewer({block.Name(), "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(viewer.Ok()) << viewer.Process().GetOutput();

    const std::string whole(frame.begin(), frame.end());
    const std::string page = RawBody(RawExchange(viewer.Port(), Get("/")));
    const std::string still = RawBody(RawExchange(viewer.Port(), Get("/still/" + block.Name() + ".png")));
    ASSERT_FALSE(page.empty());
    ASSERT_FALSE(still.empty());
    struct Case {
        std::string path;
        const std::string* body;  // the whole body; null: one that changes (the list)
    };
    const Case cases[] = {
        {"/frame/" + block.Name() + "?after=0", &whole},
        {"/still/" + block.Name() + ".png", &still},
        {"/", &page},
        {"/api/blocks", nullptr},
        {"/nothing", nullptr},
    };
    const char* ranges[] = {"bytes=76800-142335", "bytes=0-1,99999-100000", "bytes=0-1,2-3",   "bytes=-10",
                            "bytes=5-",           "bytes=1000000-",         "bytes=-99999999", "bytes=abc"};
    for (const Case& c : cases) {
        for (const char* range : ranges) {
            SCOPED_TRACE(c.path + " with " + range);
            const std::string answer = RawExchange(viewer.Port(), Get(c.path, std::string("Range: ") + range + "\r\n"));
            const int status = RawStatus(answer);
            const std::string body = RawBody(answer);
            ASSERT_TRUE(status == 200 || status == 404 || status == 416) << answer.substr(0, 300);
            EXPECT_TRUE(RawHeader(answer, "Content-Range").empty()) << answer.substr(0, 300);
            EXPECT_EQ(RawHeader(answer, "Content-Length"), std::to_string(body.size()));
            if (c.body != nullptr && status == 200) {
                EXPECT_TRUE(body == *c.body) << body.size() << " bytes, not the body's " << c.body->size();
            }
        }
    }
}

// The blocks are their owner's alone: a process of another user on this machine that reaches
// camview gets 403 and nothing of them.
TEST(CamviewHostileTest, AnswersOnlyProcessesOfItsOwnUser)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a client of another user needs root to be started (setpriv --reuid)";
    }
    CFakeBlock block(16 + 64, 1);
    ASSERT_TRUE(block.Ok());
    block.Take(8, 8, 1, 1, "mono8");
    block.Store(0, std::vector<unsigned char>(64, 9));
    CViewer viewer({block.Name(), "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(viewer.Ok()) << viewer.Process().GetOutput();
    // A request over bash's own TCP connection, as whoever runs the script.
    const std::string script =
        "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(viewer.Port()) +
        " || exit 3\nprintf 'GET /api/blocks HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n' >&3\n"
        "cat <&3\n";
    struct Case {
        std::vector<std::string> run;
        const char* status;
        bool listsBlock;
    };
    const Case cases[] = {
        {{"bash", "-c", script}, "HTTP/1.1 200", true},
        {{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c", script}, "HTTP/1.1 403", false},
        {{"setpriv", "--reuid=65534", "--regid=0", "--clear-groups", "bash", "-c", script}, "HTTP/1.1 403", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.run[0] + " " + c.run[1]);
        std::string output;
        const std::vector<std::string> args(c.run.begin() + 1, c.run.end());
        ASSERT_EQ(0, camctl_test::RunProcess(c.run[0], args, 30000, &output)) << output;
        EXPECT_EQ(0u, output.find(c.status)) << output;
        EXPECT_EQ(c.listsBlock, Contains(output, block.Name())) << output;
    }
}

// Clients that send a line of their request every second never finish it: camview drops them
// once a request's head is late, and answers a normal request meanwhile.
TEST(CamviewHostileTest, DropsSlowClientsAndServesOthersMeanwhile)
{
    CViewer viewer({camctl_test::UniqueName("T_camview_none") + "_SCAN_000", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(viewer.Ok()) << viewer.Process().GetOutput();
    constexpr int kSlow = 30;   // more than camview's 24 worker threads
    constexpr int kLines = 14;  // one a second: longer than the normal request may wait
    // Each slow client begins its request once the one before has been taken from the accept
    // queue (it is short: a client beyond it would only be let in later).
    std::vector<int> slow;
    const std::string start = "GET /api/blocks HTTP/1.1\r\n";
    for (int i = 0; i < kSlow; ++i) {
        const int fd = Connect(viewer.Port());
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
        ASSERT_EQ(static_cast<ssize_t>(start.size()), ::send(fd, start.data(), start.size(), MSG_NOSIGNAL));
        ASSERT_TRUE(camctl_test::WaitUntil([&] { return AcceptQueue(viewer.Port()) == 0; }, 10000));
    }
    std::atomic<bool> done{false};
    std::thread slowloris([&] {
        for (int line = 1; line <= kLines && !done.load(std::memory_order_acquire); ++line) {
            // The pace of the attack, not a wait for an event.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const std::string text = "X-Line: " + std::to_string(line) + "\r\n";
            for (int fd : slow) {
                ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);  // fails once camview has dropped it
            }
        }
    });
    // Answered while the slow clients keep sending: well before they would have finished.
    auto client = viewer.Client();
    client->set_read_timeout(11, 0);
    auto list = client->Get("/api/blocks");
    const bool answered = list && list->status == 200;
    done.store(true, std::memory_order_release);
    slowloris.join();
    EXPECT_TRUE(answered) << "no answer while slow clients held camview";
    for (int fd : slow) {
        EXPECT_TRUE(ClosedByServer(fd, 20000)) << "a slow client was kept";
        ::close(fd);
    }

    // A connection that sends nothing is closed too.
    const int idle = Connect(viewer.Port());
    ASSERT_GE(idle, 0);
    EXPECT_TRUE(ClosedByServer(idle, 20000)) << "an idle connection was kept";
    ::close(idle);
    auto again = viewer.Client()->Get("/api/blocks");
    ASSERT_TRUE(again);
    EXPECT_EQ(200, again->status);
}

// The frame copies in flight stay within --frame-memory: a request beyond it is told to come
// back, one whose frame alone exceeds it is told why, and the memory goes with the requests.
TEST(CamviewHostileTest, BoundsTheMemoryOfFrameCopiesInFlight)
{
    constexpr int kSide = 4096;  // 16 MiB frames: more than the loopback connection buffers hold
    CFakeBlock block(16 + 2u * kSide * kSide, 2);
    ASSERT_TRUE(block.Ok());
    block.Take(kSide, kSide, 1, 2, "mono8");
    block.Store(0, std::vector<unsigned char>(static_cast<std::size_t>(kSide) * kSide, 0x5A));
    const std::string feed = "/frame/" + block.Name() + "?after=0";
    {
        CViewer viewer({block.Name(), "--frame-memory", "24", "--listen", "127.0.0.1:0"});
        ASSERT_TRUE(viewer.Ok()) << viewer.Process().GetOutput();
        // A client that takes the head of the answer and then reads no more: camview holds the
        // copy until it has sent it.
        const int reader = Connect(viewer.Port(), 4096);
        ASSERT_GE(reader, 0);
        const std::string request = Get(feed);
        ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(reader, request.data(), request.size(), MSG_NOSIGNAL));
        std::string head;
        ASSERT_TRUE(ReadUntil(reader, "\r\n\r\n", head, 20000)) << head;
        ASSERT_EQ(200, RawStatus(head)) << head;

        const std::string refused = RawExchange(viewer.Port(), Get(feed));
        EXPECT_EQ(503, RawStatus(refused)) << refused.substr(0, 300);
        EXPECT_EQ("1", RawHeader(refused, "Retry-After"));
        const std::string small = RawExchange(viewer.Port(), Get(feed + "&step=64"));
        EXPECT_EQ(503, RawStatus(small)) << "the step's copy is of the whole frame too";

        // Once the first answer is read, the memory is free again.
        std::size_t body = head.size() - head.find("\r\n\r\n") - 4;
        char buffer[65536];
        while (body < static_cast<std::size_t>(kSide) * kSide) {
            const ssize_t n = ::recv(reader, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0);
            body += static_cast<std::size_t>(n);
        }
        ::close(reader);
        EXPECT_TRUE(
            camctl_test::WaitUntil([&] { return RawStatus(RawExchange(viewer.Port(), Get(feed))) == 200; }, 20000));
    }
    {
        CViewer viewer({block.Name(), "--frame-memory", "8", "--listen", "127.0.0.1:0"});
        ASSERT_TRUE(viewer.Ok()) << viewer.Process().GetOutput();
        const std::string refused = RawExchange(viewer.Port(), Get(feed));
        EXPECT_EQ(503, RawStatus(refused));
        EXPECT_TRUE(RawHeader(refused, "Retry-After").empty()) << "waiting cannot help a frame beyond the memory";
        EXPECT_TRUE(Contains(RawBody(refused), "--frame-memory 8")) << refused.substr(0, 300);
    }
}

// Many parallel requests for large frames take memory while they run; once they are answered and
// the block is gone, camview gives it back.
TEST(CamviewHostileTest, GivesBackTheMemoryOfLargeFrames)
{
    if (kSanitized) {
        GTEST_SKIP() << "under a sanitizer the allocator keeps freed memory and shadow memory grows";
    }
    constexpr int kSide = 4096;
    auto block = std::make_unique<CFakeBlock>(16 + 2u * kSide * kSide, 2);
    ASSERT_TRUE(block->Ok());
    block->Take(kSide, kSide, 1, 2, "mono8");
    block->Store(0, std::vector<unsigned char>(static_cast<std::size_t>(kSide) * kSide, 0x33));
    CViewer viewer({block->Name(), "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(viewer.Ok()) << viewer.Process().GetOutput();
    const int pid = viewer.Pid();
    ASSERT_GT(pid, 0);
    const long before = camview_test::ResidentAnonymousKb(pid);
    ASSERT_GT(before, 0);

    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 24; ++i) {
        clients.emplace_back([&, i] {
            auto client = viewer.Client();
            auto res = client->Get("/frame/" + block->Name() + "?after=0&step=" + std::to_string(1 + i % 2));
            answered.fetch_add(res && (res->status == 200 || res->status == 503) ? 1 : 0, std::memory_order_relaxed);
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(24, answered.load(std::memory_order_relaxed));
    const std::string name = block->Name();
    block.reset();
    EXPECT_TRUE(camctl_test::WaitUntil([&] { return !tools_test::BlockExists(name); }, 20000));
    // Within a few seconds the kept buffers are freed too: back near where it started, far below
    // the 16 MiB a single copy takes.
    long after = 0;
    EXPECT_TRUE(camctl_test::WaitUntil(
        [&] {
            after = camview_test::ResidentAnonymousKb(pid);
            return after >= 0 && after < before + 12 * 1024;
        },
        20000))
        << "resident anonymous memory " << before << " KiB before, " << after << " KiB after";
}

}  // namespace
