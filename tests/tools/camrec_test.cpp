// camrec as a user runs it: recordings of the simulated camera checked frame by frame, signals, kill -9,
// a full disk, loop recording, writer restarts, refusals, and a recording (whole or cut) played back and recorded
// again.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CameraBlock.h"
#include "CameraControl.h"
#include "CameraControlInfo.h"
#include "SapClassBasic.h"
#include "SapRecordingFile.h"
#include "ToolTestSupport.h"
#include "gtest/gtest.h"

namespace {

using camctl_test::Contains;
using tools_test::CTempFolder;
using tools_test::CToolProcess;
using tools_test::RunTool;

const std::string kCamrec = CAMCTL_CAMREC;

// A controller of the simulated camera driven in this process: the writer of the block camrec reads.
class CWriter {
public:
    CWriter(int camera, const std::string& config, int slots = 8) : m_pControl(CameraControlNew(camera))
    {
        CCameraControlInfo info;
        info.m_nCameraNo = camera;
        info.m_strConfigFile = config.c_str();
        info.m_nBufferCount = 4;
        info.m_nFrameCount = slots;
        info.m_nServerIndex = 0;
        info.m_nResourceIndex = 0;
        m_bConnected = m_pControl != nullptr && m_pControl->Connect(info) == 1;
    }
    ~CWriter()
    {
        if (m_pControl != nullptr) {
            m_pControl->Abort();
            m_pControl->Disconnect();
            delete m_pControl;
        }
    }
    CWriter(const CWriter&) = delete;
    CWriter& operator=(const CWriter&) = delete;

    bool Connected() const { return m_bConnected; }
    CCameraControl* operator->() const { return m_pControl; }

private:
    CCameraControl* m_pControl;
    bool m_bConnected = false;
};

std::string Gradient(int width, int height, double rate)
{
    std::ostringstream text;
    text << "width = " << width << "\nheight = " << height << "\nframe_rate = " << rate << "\npattern = gradient\n";
    return text.str();
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Every page of a recording of the gradient camera holds the frame its frame id names, byte for
// byte (the simulated camera's frame n: (x + y + n) mod 256, n in its first four bytes), in the
// order of its sequence, and counts as missed exactly the sequences that are not there.
void ExpectFrames(const SapRecordingFile& file, std::uint64_t missedBefore = 0)
{
    const std::vector<SapRecordingFile::Page>& pages = file.GetPages();
    std::vector<unsigned char> frame(file.GetFrameBytes());
    const int width = file.GetWidth();
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const SapRecordingFile::Page& page = pages[i];
        std::string error;
        ASSERT_TRUE(const_cast<SapRecordingFile&>(file).ReadFrame(i, frame.data(), error)) << error;
        const std::uint64_t n = page.m_nCameraFrameId;
        ASSERT_EQ(page.m_nSequence, n) << "page " << i;
        if (i > 0) {
            ASSERT_GT(page.m_nSequence, pages[i - 1].m_nSequence) << "page " << i;
            ASSERT_EQ(page.m_nMissed - pages[i - 1].m_nMissed, page.m_nSequence - pages[i - 1].m_nSequence - 1)
                << "page " << i << ": the frames missed are the sequences not recorded";
        } else {
            ASSERT_GE(page.m_nMissed, missedBefore);
        }
        const std::uint32_t mark = static_cast<std::uint32_t>(frame[0] | frame[1] << 8 | frame[2] << 16 |
                                                              static_cast<std::uint32_t>(frame[3]) << 24);
        ASSERT_EQ(mark, static_cast<std::uint32_t>(n)) << "page " << i;
        for (std::size_t b = 4; b < frame.size(); ++b) {
            const std::size_t x = b % static_cast<std::size_t>(width);
            const std::size_t y = b / static_cast<std::size_t>(width);
            ASSERT_EQ(frame[b], static_cast<unsigned char>((x + y + n) % 256)) << "page " << i << ", byte " << b;
        }
    }
}

bool StartRecording(CToolProcess& camrec, const std::vector<std::string>& args)
{
    return camrec.Start(kCamrec, args) && camrec.WaitForLine("camrec: recording", 10000);
}

// A recording of the gradient camera at full speed holds every frame camrec did not count as
// missed, in order, byte for byte; page 0 says what the file holds and how it ended.
TEST(CamrecTest, RecordsEveryFrameItDidNotCountAsMissed)
{
    CTempFolder folder("camrec");
    const int camera = tools_test::UniqueCameraNumber();
    CWriter writer(camera, folder.WriteCamera(Gradient(256, 64, 0)));
    ASSERT_TRUE(writer.Connected()) << SapSimulator::GetLastError();
    const std::string block = CameraControllerBlockName(camera);
    const std::string path = folder.Path("full.tif");
    CToolProcess camrec;
    ASSERT_TRUE(StartRecording(camrec, {block, "--output", path, "--frames", "400"})) << camrec.GetOutput();
    ASSERT_EQ(writer->Grab(), 1);
    ASSERT_EQ(camrec.Wait(30000), 0) << camrec.GetOutput();
    writer->Freeze();
    EXPECT_TRUE(Contains(camrec.GetOutput(), "400 frames")) << camrec.GetOutput();

    SapRecordingFile file;
    std::string error;
    ASSERT_TRUE(file.Open(path, error)) << error;
    EXPECT_TRUE(file.IsComplete());
    EXPECT_EQ(file.GetPages().size(), 400u);
    EXPECT_EQ(file.GetFormat(), "mono8");
    ExpectFrames(file);
    const std::string bytes = ReadAll(path);
    EXPECT_TRUE(Contains(bytes, "\"block\": \"" + block + "\"")) << "page 0 names the block";
    EXPECT_TRUE(Contains(
        bytes, "\"finished\": true, \"frames\": 400, \"missed\": " + std::to_string(file.GetPages().back().m_nMissed)))
        << "page 0's end counts the frames and the ones missed";
    EXPECT_TRUE(Contains(bytes, "\"stopped_by\": \"frames\""));
}

// Ctrl-C, SIGTERM and SIGHUP end the recording and finish the file.
TEST(CamrecTest, SignalsFinishTheFile)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        CTempFolder folder("camrec");
        const int camera = tools_test::UniqueCameraNumber();
        CWriter writer(camera, folder.WriteCamera(Gradient(64, 32, 200)));
        ASSERT_TRUE(writer.Connected()) << SapSimulator::GetLastError();
        ASSERT_EQ(writer->Grab(), 1);
        const std::string path = folder.Path("signal.tif");
        CToolProcess camrec;
        ASSERT_TRUE(StartRecording(camrec, {CameraControllerBlockName(camera), "--output", path}));
        ASSERT_TRUE(camrec.WaitForLine(" frames | ", 10000)) << camrec.GetOutput();  // a status line: frames came
        ASSERT_TRUE(camrec.Signal(signal));
        ASSERT_EQ(camrec.Wait(10000), 0) << camrec.GetOutput();
        SapRecordingFile file;
        std::string error;
        ASSERT_TRUE(file.Open(path, error)) << error;
        EXPECT_TRUE(file.IsComplete());
        EXPECT_GT(file.GetPages().size(), 0u);
        ExpectFrames(file);
        const std::string bytes = ReadAll(path);
        EXPECT_TRUE(Contains(bytes, "\"finished\": true")) << bytes.substr(0, 2000);
        EXPECT_TRUE(Contains(bytes, "\"stopped_by\": \"signal\""));
    }
}

// A recorder killed at any moment leaves a file that reads up to its last whole frame.
TEST(CamrecTest, KilledRecorderLeavesItsWholeFrames)
{
    CTempFolder folder("camrec");
    const int camera = tools_test::UniqueCameraNumber();
    CWriter writer(camera, folder.WriteCamera(Gradient(160, 120, 500)));
    ASSERT_TRUE(writer.Connected()) << SapSimulator::GetLastError();
    ASSERT_EQ(writer->Grab(), 1);
    const std::string path = folder.Path("killed.tif");
    CToolProcess camrec;
    ASSERT_TRUE(StartRecording(camrec, {CameraControllerBlockName(camera), "--output", path}));
    ASSERT_TRUE(camrec.WaitForLine(" frames | ", 10000)) << camrec.GetOutput();
    ASSERT_TRUE(camrec.Signal(SIGKILL));
    camrec.Wait(10000);
    SapRecordingFile file;
    std::string error;
    ASSERT_TRUE(file.Open(path, error)) << error;
    EXPECT_FALSE(file.IsComplete()) << "the chain of pages ends past the cut";
    EXPECT_GT(file.GetPages().size(), 0u);
    ExpectFrames(file);
    EXPECT_TRUE(Contains(ReadAll(path).substr(0, 1 << 20), "\"end\": {\"finished\": false}"));
}

// A full disk stops camrec with its message and exit status 4; the file keeps the frames written
// whole before, and is a proper file of them. On a tmpfs of 4 MiB in a mount namespace of its own.
TEST(CamrecTest, FullDiskStopsWithTheFramesWrittenBefore)
{
    CTempFolder folder("camrec");
    if (RunTool("/bin/sh", {"-c", "unshare --mount --propagation private sh -c 'mount -t tmpfs -o size=1m none " +
                                      folder.Path("") + "'"})
            .m_nExit != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here (needs root and unshare)";
    }
    const int camera = tools_test::UniqueCameraNumber();
    CWriter writer(camera, folder.WriteCamera(Gradient(320, 240, 300)));
    ASSERT_TRUE(writer.Connected()) << SapSimulator::GetLastError();
    ASSERT_EQ(writer->Grab(), 1);
    const std::string disk = folder.Path("disk");
    const std::string out = folder.Path("full.tif");
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    const std::string script = "mount -t tmpfs -o size=4m none " + disk + " && " + kCamrec + " " +
                               CameraControllerBlockName(camera) + " --quiet --seconds 20 --output " + disk +
                               "/rec.tif; status=$?; cp " + disk + "/rec.tif " + out + "; echo exit $status";
    const tools_test::CToolResult result =
        RunTool("/bin/sh", {"-c", "unshare --mount --propagation private sh -c '" + script + "'"}, 40000);
    EXPECT_TRUE(Contains(result.m_strOutput, "exit 4")) << result.m_strOutput;
    EXPECT_TRUE(Contains(result.m_strOutput, "the disk is full")) << result.m_strOutput;
    SapRecordingFile file;
    std::string error;
    ASSERT_TRUE(file.Open(out, error)) << error;
    EXPECT_TRUE(file.IsComplete()) << "the chain of pages ends at the last whole one";
    EXPECT_GT(file.GetPages().size(), 10u);
    ExpectFrames(file);
    const std::string bytes = ReadAll(out);
    EXPECT_TRUE(Contains(bytes, "\"finished\": false, \"frames\": " + std::to_string(file.GetPages().size())));
    EXPECT_TRUE(Contains(bytes, "No space left on device"));
}

// --keep-last keeps the newest frames: a run of sequences that ends with the last one recorded,
// received within the window, the older ones let go and counted.
TEST(CamrecTest, KeepLastKeepsTheNewestFrames)
{
    CTempFolder folder("camrec");
    const int camera = tools_test::UniqueCameraNumber();
    CWriter writer(camera, folder.WriteCamera(Gradient(128, 64, 100)), 16);
    ASSERT_TRUE(writer.Connected()) << SapSimulator::GetLastError();
    const std::string path = folder.Path("loop.tif");
    CToolProcess camrec;
    ASSERT_TRUE(StartRecording(
        camrec, {CameraControllerBlockName(camera), "--output", path, "--keep-last", "0.25", "--frames", "80"}));
    ASSERT_EQ(writer->Grab(), 1);
    ASSERT_EQ(camrec.Wait(30000), 0) << camrec.GetOutput();
    SapRecordingFile file;
    std::string error;
    ASSERT_TRUE(file.Open(path, error)) << error;
    const std::vector<SapRecordingFile::Page>& pages = file.GetPages();
    ASSERT_GT(pages.size(), 5u);
    ExpectFrames(file);
    const std::uint64_t missed = pages.back().m_nMissed;
    EXPECT_EQ(pages.back().m_nSequence, 80u + missed) << "the last frame recorded is the file's last";
    EXPECT_EQ(pages.back().m_nSequence - pages.front().m_nSequence + 1, pages.size() + missed - pages.front().m_nMissed)
        << "a run of the newest frames";
    const std::uint64_t span = pages.back().m_nReceiveTime - pages.front().m_nReceiveTime;
    EXPECT_LE(span, 250000000u) << "all within the window";
    // The frame before the first kept one was older than the window: at 100 frames/s, more than
    // 250 ms less a period or two.
    EXPECT_GT(span, 200000000u);
    const std::string bytes = ReadAll(path);
    EXPECT_TRUE(Contains(bytes, "\"discarded\": " + std::to_string(80 - pages.size()))) << "the rest were let go";
}

// A writer that restarts with the same geometry goes on into the same file (its frames carry the
// new acquisition); one of another geometry ends it and begins FILE-2.tif.
TEST(CamrecTest, FollowsWritersIntoTheSameOrANewFile)
{
    CTempFolder folder("camrec");
    const int camera = tools_test::UniqueCameraNumber();
    const std::string path = folder.Path("writers.tif");
    CToolProcess camrec;
    {
        CWriter first(camera, folder.WriteCamera(Gradient(128, 64, 200)));
        ASSERT_TRUE(first.Connected()) << SapSimulator::GetLastError();
        ASSERT_TRUE(StartRecording(camrec, {CameraControllerBlockName(camera), "--output", path}));
        for (int run = 0; run < 2; ++run) {
            ASSERT_EQ(first->Grab(), 1);
            ASSERT_TRUE(camrec.WaitForLine(" frames | ", 10000)) << camrec.GetOutput();
            first->Freeze();
        }
    }
    {
        CWriter second(camera, folder.WriteCamera(Gradient(64, 64, 200)));
        ASSERT_TRUE(second.Connected()) << SapSimulator::GetLastError();
        ASSERT_EQ(second->Grab(), 1);
        ASSERT_TRUE(camrec.WaitForLine(
            "the writer changed the geometry; recording into " + folder.Path("writers-2.tif"), 10000))
            << camrec.GetOutput();
        ASSERT_TRUE(camrec.WaitForLine(" frames | ", 10000)) << camrec.GetOutput();
        ASSERT_TRUE(camrec.Signal(SIGINT));
        ASSERT_EQ(camrec.Wait(10000), 0) << camrec.GetOutput();
    }
    SapRecordingFile file;
    std::string error;
    ASSERT_TRUE(file.Open(path, error)) << error;
    EXPECT_EQ(file.GetWidth(), 128);
    const std::string bytes = ReadAll(path);
    EXPECT_TRUE(Contains(bytes, "\"stopped_by\": \"geometry\""));
    // Two acquisitions in the one file: each starts again at sequence 1.
    int starts = 0;
    for (const SapRecordingFile::Page& page : file.GetPages()) {
        starts += page.m_nSequence == 1 ? 1 : 0;
    }
    EXPECT_EQ(starts, 2) << "the second acquisition went on into the same file";
    SapRecordingFile next;
    ASSERT_TRUE(next.Open(folder.Path("writers-2.tif"), error)) << error;
    EXPECT_EQ(next.GetWidth(), 64);
    EXPECT_GT(next.GetPages().size(), 0u);
}

// What camrec refuses, with the reason: nothing is recorded and no file is left behind.
TEST(CamrecTest, RefusesWithTheReason)
{
    CTempFolder folder("camrec");
    const int camera = tools_test::UniqueCameraNumber();
    CWriter writer(camera, folder.WriteCamera(Gradient(64, 32, 30)));
    ASSERT_TRUE(writer.Connected()) << SapSimulator::GetLastError();
    const std::string block = CameraControllerBlockName(camera);
    // A block without a companion: a shared-memory object of that name alone.
    const std::string bare = "T_camrec_bare_" + std::to_string(getpid());
    const int fd = shm_open(("/" + bare).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 16 + 64 * 32), 0);
    close(fd);
    const std::string exists = folder.Write("exists.tif", "keep me");
    const tools_test::CToolFailure failures[] = {
        {"no block name", {}, 2, "give the name of a block"},
        {"no such block", {"T_camrec_none_" + std::to_string(getpid())}, 1, "no block named"},
        {"a block without a companion", {bare, "--output", folder.Path("bare.tif")}, 1, "has no companion"},
        {"an output that exists", {block, "--output", exists}, 1, "exists (--force replaces it)"},
        {"--output with two blocks", {block, bare, "--output", exists}, 2, "--output names the file of one block"},
        {"a bad --seconds", {block, "--seconds", "0"}, 2, "--seconds"},
    };
    for (const tools_test::CToolFailure& failure : failures) {
        tools_test::ExpectFailure(RunTool(kCamrec, failure.m_Args), failure);
    }
    shm_unlink(("/" + bare).c_str());
    EXPECT_EQ(ReadAll(exists), "keep me");
    EXPECT_EQ(folder.Entries().count("bare.tif"), 0u);
    // --force replaces it.
    ASSERT_EQ(writer->Grab(), 1);
    EXPECT_EQ(RunTool(kCamrec, {block, "--output", exists, "--force", "--frames", "3", "--quiet"}).m_nExit, 0);
    SapRecordingFile file;
    std::string error;
    EXPECT_TRUE(file.Open(exists, error)) << error;
}

// A recording played back through source = recording and recorded again has the same pixels,
// camera frame ids and timestamps.
TEST(CamrecTest, PlaybackRecordedAgainIsTheSame)
{
    CTempFolder folder("camrec");
    const std::string original = folder.Path("original.tif");
    const std::string again = folder.Path("again.tif");
    const int frames = 60;
    {
        const int camera = tools_test::UniqueCameraNumber();
        CWriter writer(camera, folder.WriteCamera(Gradient(160, 120, 200)), 16);
        ASSERT_TRUE(writer.Connected()) << SapSimulator::GetLastError();
        CToolProcess camrec;
        ASSERT_TRUE(StartRecording(
            camrec, {CameraControllerBlockName(camera), "--output", original, "--frames", std::to_string(frames)}));
        ASSERT_EQ(writer->Grab(), 1);
        ASSERT_EQ(camrec.Wait(30000), 0) << camrec.GetOutput();
    }
    {
        const int camera = tools_test::UniqueCameraNumber();
        CWriter player(camera, folder.WriteCamera("source = recording\nfile = " + original + "\n"), 16);
        ASSERT_TRUE(player.Connected()) << SapSimulator::GetLastError();
        EXPECT_EQ(player->GetWidth(), 160);
        CToolProcess camrec;
        ASSERT_TRUE(StartRecording(
            camrec, {CameraControllerBlockName(camera), "--output", again, "--frames", std::to_string(frames)}));
        ASSERT_EQ(player->Grab(), 1);
        ASSERT_EQ(camrec.Wait(30000), 0) << camrec.GetOutput();
    }
    SapRecordingFile a;
    SapRecordingFile b;
    std::string error;
    ASSERT_TRUE(a.Open(original, error)) << error;
    ASSERT_TRUE(b.Open(again, error)) << error;
    ASSERT_EQ(a.GetPages().size(), b.GetPages().size());
    std::vector<unsigned char> fa(a.GetFrameBytes());
    std::vector<unsigned char> fb(b.GetFrameBytes());
    for (std::size_t i = 0; i < a.GetPages().size(); ++i) {
        ASSERT_TRUE(a.ReadFrame(i, fa.data(), error) && b.ReadFrame(i, fb.data(), error)) << error;
        EXPECT_EQ(fa, fb) << "frame " << i;
        EXPECT_EQ(a.GetPages()[i].m_nCameraFrameId, b.GetPages()[i].m_nCameraFrameId);
        EXPECT_EQ(a.GetPages()[i].m_nCameraTimestamp, b.GetPages()[i].m_nCameraTimestamp);
    }
}

// A recording cut inside a page plays its whole pages with every byte right, the last one read
// ahead across the cut (its blocks reach past the file's end), ends there, and plays again from
// its first frame at the next start. At a rate camrec keeps up with also on a loaded machine (a
// cold camrec beside a full test run copied about 130 frames a second), so that it misses none.
TEST(CamrecTest, PlaybackOfACutFileEndsAtItsLastWholePageAndPlaysAgain)
{
    CTempFolder folder("camrec");
    const std::string original = folder.Path("original.tif");
    const std::string cut = folder.Path("cut.tif");
    const std::string again = folder.Path("again.tif");
    {
        const int camera = tools_test::UniqueCameraNumber();
        CWriter writer(camera, folder.WriteCamera(Gradient(160, 120, 200)), 64);
        ASSERT_TRUE(writer.Connected()) << SapSimulator::GetLastError();
        CToolProcess camrec;
        ASSERT_TRUE(
            StartRecording(camrec, {CameraControllerBlockName(camera), "--output", original, "--frames", "90"}));
        ASSERT_EQ(writer->Grab(), 1);
        ASSERT_EQ(camrec.Wait(30000), 0) << camrec.GetOutput();
    }
    // Cut at the start of the pixels of a page whose predecessor's last block reaches past it.
    std::size_t whole = 0;
    std::uint64_t cutAt = 0;
    {
        SapRecordingFile file;
        std::string error;
        ASSERT_TRUE(file.Open(original, error)) << error;
        const std::vector<SapRecordingFile::Page>& pages = file.GetPages();
        const std::uint64_t align = SapRecordingFile::kAlignment;
        for (std::size_t p = 10; p < pages.size() && whole == 0; ++p) {
            const std::uint64_t end = pages[p - 1].m_nOffset + file.GetFrameBytes();
            if ((end + align - 1) / align * align > pages[p].m_nOffset) {
                whole = p;
                cutAt = pages[p].m_nOffset;
            }
        }
        ASSERT_GT(whole, 0u) << "no page of the recording ends in the block where the next one starts";
    }
    std::filesystem::copy_file(original, cut);
    ASSERT_EQ(truncate(cut.c_str(), static_cast<off_t>(cutAt)), 0);
    SapRecordingFile cutFile;
    std::string error;
    ASSERT_TRUE(cutFile.Open(cut, error)) << error;
    ASSERT_FALSE(cutFile.IsComplete());
    ASSERT_EQ(cutFile.GetPages().size(), whole);
    {
        const int camera = tools_test::UniqueCameraNumber();
        CWriter player(camera, folder.WriteCamera("source = recording\nfile = " + cut + "\nframe_rate = 50\n"),
                       static_cast<int>(2 * whole + 8));
        ASSERT_TRUE(player.Connected()) << SapSimulator::GetLastError();
        CToolProcess camrec;
        ASSERT_TRUE(StartRecording(
            camrec, {CameraControllerBlockName(camera), "--output", again, "--frames", std::to_string(2 * whole)}));
        // Each snap asks for more frames than there are: the end of the recording ends it.
        ASSERT_EQ(player->Snap(static_cast<int>(whole + 5), 20000), 1);
        ASSERT_EQ(player->Snap(static_cast<int>(whole + 5), 20000), 1);
        ASSERT_EQ(camrec.Wait(30000), 0) << camrec.GetOutput();
    }
    SapRecordingFile played;
    ASSERT_TRUE(played.Open(again, error)) << error;
    ASSERT_EQ(played.GetPages().size(), 2 * whole);
    std::vector<unsigned char> expected(cutFile.GetFrameBytes());
    std::vector<unsigned char> got(played.GetFrameBytes());
    for (std::size_t i = 0; i < 2 * whole; ++i) {
        ASSERT_TRUE(cutFile.ReadFrame(i % whole, expected.data(), error)) << error;
        ASSERT_TRUE(played.ReadFrame(i, got.data(), error)) << error;
        EXPECT_EQ(got, expected) << "frame " << i;
        EXPECT_EQ(played.GetPages()[i].m_nCameraFrameId, cutFile.GetPages()[i % whole].m_nCameraFrameId);
    }
}

}  // namespace
