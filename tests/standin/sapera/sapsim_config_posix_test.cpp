// The camera configuration reader against files that are not what they seem: FIFOs, devices,
// folders and files without end. None of them may hang or exhaust the reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "SapClassBasic.h"
#include "TestSupport.h"

namespace {

using camctl_test::kDeadlineMs;

// Creates the acquisition on a thread of its own and waits for it with a deadline, so that a
// reader that hangs fails the test instead of hanging it. unblock runs when the deadline passed.
std::string CreateError(const std::string& path, const std::function<void()>& unblock = {})
{
    auto created = std::async(std::launch::async, [path] {
        SapAcquisition acq(SapLocation(0, 0), path.c_str());
        return acq.Create() ? std::string("created") : SapSimulator::GetLastError();
    });
    if (created.wait_for(std::chrono::milliseconds(kDeadlineMs)) != std::future_status::ready) {
        ADD_FAILURE() << "reading " << path << " did not return within " << kDeadlineMs << " ms";
        if (unblock) {
            unblock();
        }
    }
    return created.get();
}

class ConfigFiles : public testing::Test {
protected:
    camctl_test::CScratchFolder m_Folder{"sapcfg"};
};

TEST_F(ConfigFiles, RefusesWhatIsNotARegularFileWithoutBlocking)
{
    const std::string fifo = m_Folder.Path("camera.cfg");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A writer that would release a reader stuck in open() or read().
    const auto unblock = [&] { std::ofstream(fifo) << "width = 8\n"; };
    EXPECT_EQ(CreateError(fifo, unblock), "configuration file '" + fifo + "' is not a regular file");
    EXPECT_EQ(CreateError("/dev/zero"), "configuration file '/dev/zero' is not a regular file");
    EXPECT_EQ(CreateError(m_Folder.Dir().string()),
              "configuration file '" + m_Folder.Dir().string() + "' is not a regular file");
}

TEST_F(ConfigFiles, RefusesFilesLargerThanOneMebibyte)
{
    const std::string path = m_Folder.Path("large.cfg");
    {
        std::ofstream file(path, std::ios::binary);
        file << "width = 8\n";
        file << std::string(1024 * 1024, '#');
    }
    EXPECT_EQ(CreateError(path), "configuration file '" + path + "' is larger than 1024 KiB");
    std::filesystem::resize_file(path, 1024 * 1024);
    EXPECT_EQ(CreateError(path), "created");
}

TEST_F(ConfigFiles, GeometryOfASimulatedCameraFile)
{
    const std::string path = m_Folder.Path("camera.cfg");
    std::ofstream(path) << "\xEF\xBB\xBFwidth = 32\nheight = 16\nbytes_per_pixel = 3\n";
    int width = 0;
    int height = 0;
    int channels = 0;
    std::string error;
    ASSERT_TRUE(SapSimulator::ReadCameraGeometry(path.c_str(), &width, &height, &channels, &error)) << error;
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 16);
    EXPECT_EQ(channels, 3);

    // What Create refuses, the geometry reader refuses with the same words; a real camera's file
    // has no geometry to read.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"width = +640", "line 1: width must be 1 to 65535"},
        {"width = 8\nwidht = 4", "line 2: unknown key 'widht'"},
        {"source = gstreamer\npipeline = videotestsrc",
         "the camera of this file (source = gstreamer) gives its own geometry: connect to it to learn it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(path, std::ios::trunc) << c.text;
        width = 7;
        EXPECT_FALSE(SapSimulator::ReadCameraGeometry(path.c_str(), &width, &height, &channels, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(width, 7);
    }
}

}  // namespace
