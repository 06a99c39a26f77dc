// A build of the frame-grabber stand-in without Aravis (Windows, or Linux without libaravis-dev):
// a GenICam camera file and feature settings are refused with the reason, and the simulated
// camera is still there.
#include <gtest/gtest.h>

#include <string>

#include "SapClassBasic.h"
#include "TestSupport.h"

TEST(GenICamUnavailable, CameraFileIsRefusedWithTheReason)
{
    camctl_test::CScratchFolder folder("sapsim_genicam_unavailable");
    const std::string path = folder.Write("camera.cfg", "source = genicam\ndevice = fake\n");
    SapAcquisition genicam(SapLocation(0, 0), path.c_str());
    EXPECT_FALSE(genicam.Create());
    EXPECT_EQ(SapSimulator::GetLastError(),
              "line 1: source = genicam needs Aravis 0.8 (GenICam cameras, Linux only), which this build of the frame "
              "grabber does not have");
    // The return value counts the cameras that took the trigger; the refused acquisition must not
    // be among them.
    EXPECT_EQ(SapSimulator::FireSoftwareTrigger(), 0);

    folder.Write("camera.cfg", "width = 8\nheight = 4\n");
    SapAcquisition simulated(SapLocation(0, 0), path.c_str());
    EXPECT_TRUE(simulated.Create()) << SapSimulator::GetLastError();
}

TEST(GenICamUnavailable, FeatureSettingsAreRefusedWithTheReason)
{
    camctl_test::CScratchFolder folder("sapsim_genicam_unavailable");
    const std::string path = folder.Write("camera.cfg", "width = 8\nfeature.GainRaw = 1\n");
    SapAcquisition lines(SapLocation(0, 0), path.c_str());
    EXPECT_FALSE(lines.Create());
    EXPECT_EQ(SapSimulator::GetLastError(),
              "line 2: feature.GainRaw: feature settings are for GenICam cameras (source = genicam), which need "
              "Aravis 0.8 (GenICam cameras, Linux only), which this build of the frame grabber does not have");

    folder.Write("camera.cfg", "width = 8\n");
    // The list is accepted here although this build cannot apply it: the refusal comes later, from
    // Create.
    ASSERT_TRUE(SapSimulator::SetFeatures({"GainRaw=1"}));
    SapAcquisition run(SapLocation(0, 0), path.c_str());
    EXPECT_FALSE(run.Create());
    EXPECT_EQ(SapSimulator::GetLastError(),
              "features set for this run: feature settings are for GenICam cameras (source = genicam), which need "
              "Aravis 0.8 (GenICam cameras, Linux only), which this build of the frame grabber does not have");
    // The same object is created again after its refusal, so a failed Create must leave it usable.
    ASSERT_TRUE(SapSimulator::SetFeatures({}));
    EXPECT_TRUE(run.Create()) << SapSimulator::GetLastError();

    std::string text;
    ASSERT_TRUE(SapSimulator::ListCameras(&text));
    // rfind with position 0 can match at the start only, which makes this a prefix test; what
    // follows that line is left open.
    EXPECT_EQ(text.rfind("GenICam cameras: none listed, this build of the frame grabber does not have Aravis 0.8 "
                         "(GenICam cameras, Linux only)\n",
                         0),
              0u)
        << text;
}
