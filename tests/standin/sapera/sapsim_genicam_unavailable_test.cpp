// A build of the frame-grabber stand-in without Aravis (Windows, or Linux without libaravis-dev):
// a GenICam camera file is refused with the reason, and the simulated camera is still there.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "SapClassBasic.h"

TEST(GenICamUnavailable, CameraFileIsRefusedWithTheReason)
{
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("sapsim_genicam_unavailable_" + std::to_string(std::rand()) + ".cfg");
    std::ofstream(path) << "source = genicam\ndevice = fake\n";
    SapAcquisition genicam(SapLocation(0, 0), path.string().c_str());
    EXPECT_FALSE(genicam.Create());
    EXPECT_EQ(SapSimulator::GetLastError(),
              "line 1: source = genicam needs Aravis 0.8 (GenICam cameras, Linux only), which this build of the frame "
              "grabber does not have");
    EXPECT_EQ(SapSimulator::FireSoftwareTrigger(), 0);

    std::ofstream(path, std::ios::trunc) << "width = 8\nheight = 4\n";
    SapAcquisition simulated(SapLocation(0, 0), path.string().c_str());
    EXPECT_TRUE(simulated.Create()) << SapSimulator::GetLastError();
    std::filesystem::remove(path);
}
