// camserve on this machine's loopback: real clients (ffmpeg, rtspsrc) pull the bars over UDP and
// TCP, many clients share one pipeline, the paths follow the writers, a writer restarts under a
// playing client, and clients that misbehave leave nothing behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "ServeTestSupport.h"

namespace {

using serve_test::BarsDifference;
using serve_test::BlockOf;
using serve_test::CImage;
using serve_test::ClientEnvironment;
using serve_test::ClientName;
using serve_test::CProcess;
using serve_test::CRtspSocket;
using serve_test::CServer;
using serve_test::CWriter;
using serve_test::EClient;
using serve_test::PullFrame;

// H.264 at camserve's bit rate keeps the middle of every bar within this of its colour.
constexpr int kH264Tolerance = 24;

std::string Describe(const std::string& url, int cseq)
{
    return "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\nAccept: application/sdp\r\n\r\n";
}

// The status code of an RTSP answer ("RTSP/1.0 404 Not Found": 404), 0 for none.
int StatusOf(const std::string& answer)
{
    return answer.rfind("RTSP/1.0 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

int DescribeStatus(const CServer& server, const std::string& path)
{
    CRtspSocket socket;
    if (!socket.Connect("127.0.0.1", server.Port()) || !socket.Send(Describe(server.Base() + path, 1))) {
        return 0;
    }
    return StatusOf(socket.ReadAnswer(20000));
}

struct CCamera {
    int m_nWidth;
    int m_nHeight;
    int m_nBytesPerPixel;
};

TEST(CamserveTest, ClientsPullTheBarsOverUdpAndTcp)
{
    camctl_test::CScratchFolder folder("camserve");
    // A colour camera, one of odd size (H.264 leaves out its last column and line, raw does not)
    // and a grey one. The bars are wide enough for their middle half to keep its colour in H.264's
    // halved colour resolution.
    const CCamera cameras[] = {{640, 240, 3}, {641, 241, 3}, {640, 240, 1}};
    std::vector<std::unique_ptr<CWriter>> writers;
    std::vector<std::string> blocks;
    for (const CCamera& camera : cameras) {
        const int number = serve_test::UniqueCamera();
        writers.emplace_back(new CWriter(folder, number, camera.m_nWidth, camera.m_nHeight, camera.m_nBytesPerPixel));
        ASSERT_TRUE(writers.back()->Ok()) << writers.back()->Error();
        blocks.push_back(BlockOf(number));
    }
    std::vector<std::string> args = blocks;
    args.insert(args.end(), {"--listen", "127.0.0.1:0"});
    CServer server(args);
    ASSERT_TRUE(server.Ok()) << server.Process().Output();
    for (const std::string& block : blocks) {
        ASSERT_TRUE(server.WaitForBlock(block)) << server.Process().Output();
    }

    struct CCase {
        EClient m_eClient;
        const char* m_szTransport;
        bool m_bRaw;
        int m_nCamera;  // index into cameras
    };
    const CCase cases[] = {
        {EClient::kFfmpeg, "tcp", false, 0},  {EClient::kFfmpeg, "udp", false, 0},
        {EClient::kRtspsrc, "tcp", false, 0}, {EClient::kRtspsrc, "udp", false, 0},
        {EClient::kFfmpeg, "tcp", true, 0},   {EClient::kFfmpeg, "udp", true, 0},
        {EClient::kRtspsrc, "tcp", true, 0},  {EClient::kRtspsrc, "udp", true, 0},
        {EClient::kFfmpeg, "tcp", false, 1},  {EClient::kRtspsrc, "tcp", true, 1},
        {EClient::kRtspsrc, "udp", false, 2}, {EClient::kFfmpeg, "tcp", true, 2},
    };
    for (const CCase& c : cases) {
        const CCamera& camera = cameras[c.m_nCamera];
        SCOPED_TRACE(std::string(ClientName(c.m_eClient)) + " over " + c.m_szTransport +
                     (c.m_bRaw ? ", raw" : ", H.264") + ", " + std::to_string(camera.m_nWidth) + "x" +
                     std::to_string(camera.m_nHeight) + "x" + std::to_string(camera.m_nBytesPerPixel));
        const int width = c.m_bRaw ? camera.m_nWidth : camera.m_nWidth & ~1;
        const int height = c.m_bRaw ? camera.m_nHeight : camera.m_nHeight & ~1;
        const std::string url = server.Base() + "/" + blocks[c.m_nCamera] + (c.m_bRaw ? "/raw" : "");
        CImage image;
        std::string log;
        ASSERT_TRUE(PullFrame(c.m_eClient, url, c.m_szTransport, c.m_bRaw, width, height, folder, image, log)) << log;
        EXPECT_EQ(BarsDifference(image, camera.m_nWidth, camera.m_nBytesPerPixel, c.m_bRaw ? 0 : kH264Tolerance), "");
    }
}

TEST(CamserveTest, EightClientsShareOnePipeline)
{
    camctl_test::CScratchFolder folder("camserve");
    const int camera = serve_test::UniqueCamera();
    CWriter writer(folder, camera, 320, 240, 3);
    ASSERT_TRUE(writer.Ok()) << writer.Error();
    const std::string block = BlockOf(camera);
    CServer server({block, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(server.Ok()) << server.Process().Output();
    ASSERT_TRUE(server.WaitForBlock(block)) << server.Process().Output();

    // Eight clients at once, half over UDP, half over TCP, each for three seconds of frames.
    std::vector<std::unique_ptr<CProcess>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back(new CProcess);
        ASSERT_TRUE(clients.back()->Start("ffmpeg",
                                          {"-nostdin", "-v", "error", "-rtsp_transport", i % 2 == 0 ? "udp" : "tcp",
                                           "-i", server.Base() + "/" + block, "-frames:v", "90", "-f", "null", "-"},
                                          ClientEnvironment()));
    }
    for (auto& client : clients) {
        EXPECT_EQ(client->Wait(60000), 0) << client->Output();
    }
    // Once the last has gone the pipeline stops: it started once for all of them.
    ASSERT_TRUE(server.Process().WaitForLine(block + " (H.264): pipeline stopped", 20000)) << server.Process().Output();
    const std::string& output = server.Process().Output();
    std::size_t started = 0;
    for (std::string::size_type at = output.find("(H.264): pipeline started"); at != std::string::npos;
         at = output.find("(H.264): pipeline started", at + 1)) {
        ++started;
    }
    EXPECT_EQ(started, 1u) << output;
}

TEST(CamserveTest, PathsFollowTheWriterAndARestartReachesThePlayingClients)
{
    camctl_test::CScratchFolder folder("camserve");
    const int camera = serve_test::UniqueCamera();
    const std::string block = BlockOf(camera);
    CServer server({block, "--listen", "127.0.0.1:0", "--grace", "3"});
    ASSERT_TRUE(server.Ok()) << server.Process().Output();
    // No writer yet: no path, and a path that is no block at all is not found either.
    EXPECT_EQ(DescribeStatus(server, "/" + block), 404);
    EXPECT_EQ(DescribeStatus(server, "/etc/passwd"), 404);

    auto writer = std::make_unique<CWriter>(folder, camera, 320, 240, 3);
    ASSERT_TRUE(writer->Ok()) << writer->Error();
    ASSERT_TRUE(server.WaitForBlock(block)) << server.Process().Output();
    EXPECT_EQ(DescribeStatus(server, "/" + block), 200);

    // A client of each stream, playing; rtspsrc's decoder says what geometry it decodes.
    CProcess h264;
    ASSERT_TRUE(h264.Start("gst-launch-1.0",
                           {"-v", "rtspsrc", "location=" + server.Base() + "/" + block, "protocols=tcp", "latency=0",
                            "!", "rtph264depay", "!", "avdec_h264", "name=dec", "!", "fakesink"},
                           ClientEnvironment()));
    CProcess raw;
    ASSERT_TRUE(raw.Start("gst-launch-1.0",
                          {"-v", "rtspsrc", "location=" + server.Base() + "/" + block + "/raw", "protocols=udp",
                           "latency=0", "!", "rtpvrawdepay", "name=depay", "!", "fakesink"},
                          ClientEnvironment()));
    ASSERT_TRUE(h264.WaitForLineWith({"dec.GstPad:src: caps", "width=(int)320, height=(int)240"}, 30000))
        << h264.Output();
    ASSERT_TRUE(raw.WaitForLineWith({"depay.GstPad:src: caps", "width=(int)320, height=(int)240"}, 30000))
        << raw.Output();

    // The writer ends and another starts, of another (odd) geometry, within the grace.
    ASSERT_TRUE(writer->Stop());
    ASSERT_TRUE(server.Process().WaitForLine(block + " has no writer", 20000)) << server.Process().Output();
    EXPECT_EQ(DescribeStatus(server, "/" + block), 404);
    writer = std::make_unique<CWriter>(folder, camera, 241, 181, 3);
    ASSERT_TRUE(writer->Ok()) << writer->Error();
    // The H.264 client decodes the new frames (an odd column and line left out); the raw one,
    // which took its geometry from the description, is told that its stream ended.
    EXPECT_TRUE(h264.WaitForLineWith({"dec.GstPad:src: caps", "width=(int)240, height=(int)180"}, 30000))
        << h264.Output();
    // The client is told by an end of stream; whether its own TEARDOWN still reaches camserve,
    // which closes the stream's connections, decides its exit status (0, or 1 for "could not send").
    const int ended = raw.Wait(30000);
    EXPECT_TRUE(ended == 0 || ended == 1) << ended << ": " << raw.Output();
    EXPECT_NE(raw.Output().find("Got EOS"), std::string::npos) << raw.Output();
    // The path stays: the next client gets the new geometry.
    ASSERT_TRUE(server.WaitForBlock(block)) << server.Process().Output();
    EXPECT_EQ(DescribeStatus(server, "/" + block + "/raw"), 200) << server.Process().Output();

    // A writer that does not come back ends the stream after the grace: the client is told.
    ASSERT_TRUE(writer->Stop());
    EXPECT_EQ(h264.Wait(30000), 0) << h264.Output();
    EXPECT_NE(h264.Output().find("Got EOS"), std::string::npos) << h264.Output();
    EXPECT_EQ(DescribeStatus(server, "/" + block), 404);
}

// A client that plays a stream over TCP and then reads nothing.
bool PlayWithoutReading(CRtspSocket& socket, const CServer& server, const std::string& url)
{
    if (!socket.Connect("127.0.0.1", server.Port()) || !socket.Send(Describe(url, 1)) ||
        StatusOf(socket.ReadAnswer(20000)) != 200) {
        return false;
    }
    socket.Send("SETUP " + url +
                "/stream=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    const std::string setup = socket.ReadAnswer(20000);
    const std::string::size_type at = setup.find("Session: ");
    if (StatusOf(setup) != 200 || at == std::string::npos) {
        return false;
    }
    const std::string session = setup.substr(at + 9, setup.find_first_of(";\r", at) - at - 9);
    socket.Send("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n");
    return StatusOf(socket.ReadAnswer(20000)) == 200;
}

TEST(CamserveTest, MisbehavingClientsLeaveNothingBehind)
{
    camctl_test::CScratchFolder folder("camserve");
    const int camera = serve_test::UniqueCamera();
    CWriter writer(folder, camera, 320, 240, 3);
    ASSERT_TRUE(writer.Ok()) << writer.Error();
    const std::string block = BlockOf(camera);
    CServer server({block, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(server.Ok()) << server.Process().Output();
    ASSERT_TRUE(server.WaitForBlock(block)) << server.Process().Output();
    const std::string url = server.Base() + "/" + block;
    const int pid = server.Process().Pid();

    // One round of every kind of misbehaviour; each gets an error or is dropped.
    const auto round = [&]() {
        CRtspSocket socket;
        // Connects and goes.
        ASSERT_TRUE(socket.Connect("127.0.0.1", server.Port()));
        socket.Close();
        // Goes halfway through a request.
        ASSERT_TRUE(socket.Connect("127.0.0.1", server.Port()));
        socket.Send("OPTIONS " + url + " RTSP/1.0\r\nCSe");
        socket.Close();
        // Sends garbage: an error, or the connection is dropped.
        ASSERT_TRUE(socket.Connect("127.0.0.1", server.Port()));
        std::string garbage;
        for (int i = 0; i < 4096; ++i) {
            garbage += static_cast<char>((i * 131 + 7) & 0xFF);
        }
        socket.Send(garbage + "\r\n\r\n");
        const std::string answer = socket.ReadAnswer(5000);
        EXPECT_TRUE(StatusOf(answer) == 400 || answer.empty()) << answer;
        socket.Close();
        // A path that is no block.
        ASSERT_TRUE(socket.Connect("127.0.0.1", server.Port()));
        socket.Send(Describe(server.Base() + "/Sapera_99_SCAN_000", 1));
        EXPECT_EQ(StatusOf(socket.ReadAnswer(20000)), 404);
        // A transport that is not offered (multicast), then goes without a teardown.
        socket.Send(Describe(url, 2));
        EXPECT_EQ(StatusOf(socket.ReadAnswer(20000)), 200);
        socket.Send("SETUP " + url + "/stream=0 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;multicast\r\n\r\n");
        EXPECT_EQ(StatusOf(socket.ReadAnswer(20000)), 461);
        socket.Close();
        // Plays the raw stream over TCP, reads nothing for a while (its buffers fill), and goes.
        CRtspSocket idle;
        ASSERT_TRUE(PlayWithoutReading(idle, server, url + "/raw"));
        // Meanwhile another client of the same stream gets its frames.
        CImage image;
        std::string log;
        EXPECT_TRUE(PullFrame(EClient::kFfmpeg, url + "/raw", "tcp", true, 320, 240, folder, image, log)) << log;
        idle.Close();
    };
    const auto settled = [&](int threads, int descriptors) {
        return camctl_test::WaitUntil(
            [&] { return serve_test::ThreadCount(pid) <= threads && serve_test::DescriptorCount(pid) <= descriptors; },
            20000);
    };
    // The first round makes what stays for good (the thread pools, the registry); the later
    // rounds must add nothing to it.
    round();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(server.Process().WaitForLine(block + "/raw: pipeline stopped", 20000)) << server.Process().Output();
    const int threads = serve_test::ThreadCount(pid);
    const int descriptors = serve_test::DescriptorCount(pid);
    const long resident = serve_test::ResidentKib(pid);
    ASSERT_GT(threads, 0);
    ASSERT_GT(descriptors, 0);
    for (int i = 0; i < 10; ++i) {
        round();
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_TRUE(settled(threads, descriptors))
        << "threads " << serve_test::ThreadCount(pid) << " (after one round " << threads << "), descriptors "
        << serve_test::DescriptorCount(pid) << " (" << descriptors << ")";
    // Memory: the ten rounds' pipelines are gone; what the allocator keeps may vary a little. (Not
    // under the sanitizers, whose quarantine of freed memory and shadow memory grow by design;
    // AddressSanitizer's leak check looks at camserve's end instead.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(serve_test::ResidentKib(pid) - resident, 16 * 1024);
#else
    static_cast<void>(resident);
#endif
    // And camserve still serves.
    CImage image;
    std::string log;
    EXPECT_TRUE(PullFrame(EClient::kRtspsrc, url, "tcp", false, 320, 240, folder, image, log)) << log;
}

}  // namespace
