// Trigger mode, trigger source and exposure time of the back end: what reaches the acquisition
// object, in which order, and what the controller keeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "GrabberTestSupport.h"
#include "SapParameterIds.h"

namespace {

using grabber_test::Fixture;
using grabber_test::JournalWith;
using grabber_test::MakeInfo;
using grabber_test::ProbeSapera;
using grabber_test::UniqueCameraNo;
using SapParameterId::kExposureTime;
using SapParameterId::kTriggerEnable;
using SapParameterId::kTriggerSignal;
using SapParameterId::kTriggerSource;

// Keeps just the parameter writes, in journal order, so that a test can compare both the set of
// writes and their sequence.
std::vector<std::string> ParameterWrites() { return JournalWith("SapAcquisition::SetParameter"); }

// Builds the journal text that one parameter write should leave. Entries are compared as text, so
// the id must be spelled as the journal spells it, while the value is plain decimal:
// Write("0x08620004", 3) gives "SapAcquisition::SetParameter 0x08620004 3 1".
std::string Write(const char* id, int value)
{
    return std::string("SapAcquisition::SetParameter ") + id + " " + std::to_string(value) + " 1";
}

// Asks the acquisition object directly, past the controller's own stored copy and its checks. It
// dereferences m_pAcq, so it may be called only after a successful Connect.
int ReadBack(ProbeSapera& controller, int id)
{
    std::int32_t value = 0;
    controller.m_pAcq->GetParameter(id, &value);
    return value;
}

class TriggerTest : public grabber_test::JournalTest {
protected:
    void Connect(ProbeSapera& controller)
    {
        ASSERT_EQ(controller.Connect(MakeInfo(Fixture("cam_8x4x2.cfg"), UniqueCameraNo(), 3)), 1)
            << SapSimulator::GetLastError();
        // Connect writes trigger parameters of its own; dropping them here leaves each test with
        // only the writes it causes.
        SapSimulator::ClearJournal();
    }
};

// Before Connect both setters only store their value. Connect then treats the two differently: the
// stored mode 2 is replaced by 1, while the stored source 3 is kept but not sent.
TEST_F(TriggerTest, SettingsBeforeConnectAreStoredOnlyAndConnectAppliesMode1)
{
    ProbeSapera controller;
    controller.SetTriggerMode(2, 0);
    controller.SetTriggerSource(3);
    EXPECT_EQ(controller.GetTriggerMode(), 2);
    EXPECT_EQ(controller.GetTriggerSource(), 3);
    EXPECT_TRUE(ParameterWrites().empty());

    ASSERT_EQ(controller.Connect(MakeInfo(Fixture("cam_8x4x2.cfg"), UniqueCameraNo(), 3)), 1)
        << SapSimulator::GetLastError();
    EXPECT_EQ(controller.GetTriggerMode(), 1);
    EXPECT_EQ(controller.GetTriggerSource(), 3);
    // Mode 1 is written by Connect; the source stored before is not.
    EXPECT_EQ(ParameterWrites(), (std::vector<std::string>{Write("0x082C0004", 1), Write("0x084D0004", 1)}));
    EXPECT_EQ(ReadBack(controller, kTriggerSignal), 1);
    EXPECT_EQ(ReadBack(controller, kTriggerEnable), 1);

    SapSimulator::ClearJournal();
    // The value equals the one already stored, yet it is written: the setter does not skip an
    // unchanged source, which is how a source chosen before Connect can still reach the camera.
    controller.SetTriggerSource(3);
    EXPECT_EQ(ParameterWrites(), std::vector<std::string>{Write("0x08620004", 3)});
    EXPECT_EQ(ReadBack(controller, kTriggerSource), 3);
}

// Modes 0 and 2 switch the trigger enable off before they write the signal; mode 1 writes the
// signal first and enables last. Swapping the two writes leaves the same final values, so only the
// journal comparison catches it.
TEST_F(TriggerTest, EachModeWritesItsParametersInOrder)
{
    struct Case {
        int mode;
        std::vector<std::string> writes;
        int signal;  // read back afterwards
        int enable;
    };
    const Case cases[] = {
        {0, {Write("0x084D0004", 0), Write("0x082C0004", 1)}, 1, 0},
        {1, {Write("0x082C0004", 1), Write("0x084D0004", 1)}, 1, 1},
        {2, {Write("0x084D0004", 0), Write("0x082C0004", 8)}, 8, 0},
        {5, {}, 1, 1},  // nothing written: what Connect left stays
        {-1, {}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        // A new controller for each case, so that each starts from the signal 1 and enable 1 that
        // Connect leaves, not from the previous mode.
        ProbeSapera controller;
        Connect(controller);
        // The second argument, 7, turns up in none of the expected writes.
        controller.SetTriggerMode(c.mode, 7);
        // The mode is stored as given even when it is one that writes nothing, such as 5 or -1.
        EXPECT_EQ(controller.GetTriggerMode(), c.mode);
        EXPECT_EQ(ParameterWrites(), c.writes);
        EXPECT_EQ(ReadBack(controller, kTriggerSignal), c.signal);
        EXPECT_EQ(ReadBack(controller, kTriggerEnable), c.enable);
    }
}

TEST_F(TriggerTest, ExposureTimeIsWrittenAsATruncatedInteger)
{
    struct Case {
        double time;
        int result;   // of SetExposureTime
        int written;  // what the parameter then holds; only checked when result is 1
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The range check concerns the integer part: 2147483647.9 truncates to 2147483647 and is
    // accepted, 2147483648.0 is refused. Truncation goes towards zero, so -3.7 becomes -3.
    // Converting a double whose integer part does not fit an int is undefined in C++, so the check
    // has to come before the conversion. The lowest int is spelled -2147483647 - 1 because
    // 2147483648 is itself no int literal.
    const Case cases[] = {
        {250.9, 1, 250},
        {-3.7, 1, -3},
        {0.0, 1, 0},
        {2147483647.9, 1, 2147483647},
        {-2147483648.9, 1, -2147483647 - 1},
        // Values whose integer part is no 32-bit int are not written at all.
        {2147483648.0, 0, 0},
        {-2147483649.0, 0, 0},
        {1e300, 0, 0},
        {nan, 0, 0},
        {inf, 0, 0},
        {-inf, 0, 0},
    };
    ProbeSapera controller;
    Connect(controller);
    ASSERT_EQ(controller.SetExposureTime(100.0), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE("time " + std::to_string(c.time));
        // The write of 100 that precedes each case must not be counted as the case's own.
        SapSimulator::ClearJournal();
        EXPECT_EQ(controller.SetExposureTime(c.time), c.result);
        if (c.result == 1) {
            EXPECT_EQ(ParameterWrites(), std::vector<std::string>{Write("0x08250004", c.written)});
            EXPECT_EQ(ReadBack(controller, kExposureTime), c.written);
        } else {
            EXPECT_TRUE(ParameterWrites().empty());
            EXPECT_EQ(ReadBack(controller, kExposureTime), 100);  // the value written before
        }
        // Puts the known value back after an accepted case, so that a refused one can show that
        // 100 survived.
        ASSERT_EQ(controller.SetExposureTime(100.0), 1);
    }
}

TEST_F(TriggerTest, ExposureTimeIsReadAsUnsigned)
{
    ProbeSapera controller;
    Connect(controller);
    // -1 is stored as 0xFFFFFFFF, which the getter, reading it as unsigned, returns as 4294967295.
    ASSERT_EQ(controller.SetExposureTime(-1.0), 1);  // all 32 bits set
    double time = 0.0;
    EXPECT_EQ(controller.GetExposureTime(time), 1);
    EXPECT_EQ(time, 4294967295.0);

    ASSERT_EQ(controller.SetExposureTime(250.9), 1);
    EXPECT_EQ(controller.GetExposureTime(time), 1);
    EXPECT_EQ(time, 250.0);
}

TEST_F(TriggerTest, TriggerModeZeroBarsExposureAndOtherModesDoNot)
{
    ProbeSapera controller;
    Connect(controller);
    ASSERT_EQ(controller.SetExposureTime(40.0), 1);

    controller.SetTriggerMode(0, 0);
    SapSimulator::ClearJournal();
    // A value that no write here produces, so an output argument touched by the refused getter
    // would show.
    double time = 12.5;
    EXPECT_EQ(controller.SetExposureTime(250.0), 0);
    EXPECT_EQ(controller.GetExposureTime(time), 0);
    EXPECT_EQ(time, 12.5);
    // The whole journal is checked, not just the writes: the refusal comes before any journalled
    // call.
    EXPECT_TRUE(SapSimulator::GetJournal().empty());
    // Read from the acquisition object, since the controller's getter refuses in mode 0.
    EXPECT_EQ(ReadBack(controller, kExposureTime), 40);

    // Mode 0 left the trigger enable at 0 and mode 5 does not change it, so what bars the exposure
    // is the stored mode, not the parameter.
    controller.SetTriggerMode(5, 0);  // no parameter written, but the exposure acts
    EXPECT_EQ(controller.SetExposureTime(250.0), 1);
    EXPECT_EQ(controller.GetExposureTime(time), 1);
    EXPECT_EQ(time, 250.0);
}

TEST_F(TriggerTest, WithoutACreatedAcquisitionNothingIsWritten)
{
    struct Case {
        const char* name;
        const char* config;  // null: never connected
        bool disconnect;
    };
    const Case cases[] = {
        {"new controller", nullptr, false},
        {"after Disconnect", "cam_8x4x2.cfg", true},
        {"acquisition refused by the frame grabber", "fail_acquisition.cfg", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeSapera controller;
        if (c.config != nullptr) {
            // The result is not asserted, because one of the configurations is there to make the
            // acquisition fail.
            controller.Connect(MakeInfo(Fixture(c.config), UniqueCameraNo(), 3));
        }
        if (c.disconnect) {
            EXPECT_EQ(controller.Disconnect(), 1);
        }
        SapSimulator::ClearJournal();
        // Mode 2 does not bar exposure, so the zeros returned below come from the absent
        // acquisition and not from the mode.
        controller.SetTriggerMode(2, 0);
        controller.SetTriggerSource(4);
        EXPECT_EQ(controller.GetTriggerMode(), 2);
        EXPECT_EQ(controller.GetTriggerSource(), 4);
        double time = 9.0;
        EXPECT_EQ(controller.SetExposureTime(250.0), 0);
        EXPECT_EQ(controller.GetExposureTime(time), 0);
        EXPECT_EQ(time, 9.0);
        EXPECT_EQ(controller.SetExposureAuto(1), 0);
        EXPECT_EQ(controller.SetFrameRate(30.0), 1);
        EXPECT_TRUE(SapSimulator::GetJournal().empty());
    }
}

// The results are the same 0 and 1 as without an acquisition, so the 1 from SetFrameRate does not
// mean that a rate was set.
TEST_F(TriggerTest, ExposureAutoAndFrameRateDoNothingWhenConnected)
{
    ProbeSapera controller;
    Connect(controller);
    EXPECT_EQ(controller.SetExposureAuto(1), 0);
    EXPECT_EQ(controller.SetFrameRate(30.0), 1);
    EXPECT_TRUE(SapSimulator::GetJournal().empty());
}

}  // namespace
