// Tests of CCameraControlInfo: defaults, Reset and copies.
#include <gtest/gtest.h>

#include "CameraControlInfo.h"

namespace {

// Every field but the camera number at its default.
void ExpectDefaultsBesideCameraNo(const CCameraControlInfo& info)
{
    // The camera number is left to the callers because it differs between them: 0 in a new record,
    // 3 after a Reset that keeps it.
    EXPECT_STREQ(info.m_strAux1.GetString(), "");
    EXPECT_EQ(info.m_nAux1, 0);
    EXPECT_STREQ(info.m_strConfigFile.GetString(), "");
    EXPECT_EQ(info.m_nAux2, 0);
    // The two indices default to -1, unlike the counts and the other integers, which default to 0.
    EXPECT_EQ(info.m_nServerIndex, -1);
    EXPECT_EQ(info.m_nResourceIndex, -1);
    EXPECT_EQ(info.m_nAux3, 0);
    EXPECT_EQ(info.m_nAux4, 0);
    EXPECT_EQ(info.m_nAux5, 0);
    EXPECT_EQ(info.m_nBufferCount, 0);
    EXPECT_EQ(info.m_nFrameCount, 0);
    EXPECT_EQ(info.m_nAux6, 0);
    EXPECT_EQ(info.m_nAux7, 0);
    EXPECT_EQ(info.m_nAux8, 0);
    // The doubles default to 1.0, so a record that was merely zeroed would fail here.
    EXPECT_EQ(info.m_dAux1, 1.0);
    EXPECT_EQ(info.m_dAux2, 1.0);
    EXPECT_EQ(info.m_dAux3, 1.0);
    EXPECT_EQ(info.m_dAux4, 1.0);
    EXPECT_STREQ(info.m_strAux2.GetString(), "");
    EXPECT_STREQ(info.m_strAux3.GetString(), "");
    EXPECT_EQ(info.m_nAux9, 0);
}

// A distinct value in every field.
void FillAll(CCameraControlInfo& info)
{
    // No value here equals its field's default, so a field that Reset or a copy skipped would show
    // up. A new field has to be added here and in both comparison helpers.
    info.m_nCameraNo = 3;
    info.m_strAux1 = "aux one";
    info.m_nAux1 = 11;
    info.m_strConfigFile = "cameras/line_scan.ccf";
    info.m_nAux2 = 12;
    info.m_nServerIndex = 2;
    info.m_nResourceIndex = 1;
    info.m_nAux3 = 13;
    info.m_nAux4 = 14;
    info.m_nAux5 = 15;
    info.m_nBufferCount = 4;
    info.m_nFrameCount = 10;
    info.m_nAux6 = 16;
    info.m_nAux7 = 17;
    info.m_nAux8 = 18;
    info.m_dAux1 = 2.5;
    info.m_dAux2 = -3.25;
    // Zero is a changed value for this field, since its default is 1.0.
    info.m_dAux3 = 0.0;
    info.m_dAux4 = 1e9;
    info.m_strAux2 = "aux two";
    info.m_strAux3 = "aux three";
    info.m_nAux9 = 19;
}

void ExpectEqualFields(const CCameraControlInfo& a, const CCameraControlInfo& b)
{
    EXPECT_EQ(a.m_nCameraNo, b.m_nCameraNo);
    EXPECT_EQ(a.m_strAux1, b.m_strAux1);
    EXPECT_EQ(a.m_nAux1, b.m_nAux1);
    EXPECT_EQ(a.m_strConfigFile, b.m_strConfigFile);
    EXPECT_EQ(a.m_nAux2, b.m_nAux2);
    EXPECT_EQ(a.m_nServerIndex, b.m_nServerIndex);
    EXPECT_EQ(a.m_nResourceIndex, b.m_nResourceIndex);
    EXPECT_EQ(a.m_nAux3, b.m_nAux3);
    EXPECT_EQ(a.m_nAux4, b.m_nAux4);
    EXPECT_EQ(a.m_nAux5, b.m_nAux5);
    EXPECT_EQ(a.m_nBufferCount, b.m_nBufferCount);
    EXPECT_EQ(a.m_nFrameCount, b.m_nFrameCount);
    EXPECT_EQ(a.m_nAux6, b.m_nAux6);
    EXPECT_EQ(a.m_nAux7, b.m_nAux7);
    EXPECT_EQ(a.m_nAux8, b.m_nAux8);
    // Exact comparison is right for these doubles: a copy carries the same value over without any
    // arithmetic.
    EXPECT_EQ(a.m_dAux1, b.m_dAux1);
    EXPECT_EQ(a.m_dAux2, b.m_dAux2);
    EXPECT_EQ(a.m_dAux3, b.m_dAux3);
    EXPECT_EQ(a.m_dAux4, b.m_dAux4);
    EXPECT_EQ(a.m_strAux2, b.m_strAux2);
    EXPECT_EQ(a.m_strAux3, b.m_strAux3);
    EXPECT_EQ(a.m_nAux9, b.m_nAux9);
}

TEST(ControlInfoTest, NewRecordHoldsTheDefaults)
{
    const CCameraControlInfo info;
    EXPECT_EQ(info.m_nCameraNo, 0);
    ExpectDefaultsBesideCameraNo(info);
}

TEST(ControlInfoTest, ResetRestoresEverythingButTheCameraNumber)
{
    CCameraControlInfo info;
    FillAll(info);
    info.Reset();
    // The 3 set by FillAll survives, where a new record would hold 0.
    EXPECT_EQ(info.m_nCameraNo, 3);
    ExpectDefaultsBesideCameraNo(info);
}

TEST(ControlInfoTest, CopiesAreFieldByFieldEqualAndIndependent)
{
    CCameraControlInfo source;
    FillAll(source);

    const CCameraControlInfo copied(source);
    ExpectEqualFields(copied, source);

    CCameraControlInfo assigned;
    // Assigns to an existing record, so that operator= is tested apart from the copy constructor
    // used above.
    assigned = source;
    ExpectEqualFields(assigned, source);

    // The strings are the copy's own: changing the source leaves them.
    source.m_strConfigFile = "other.ccf";
    // Empties the source's strings, including m_strAux3, which was not changed on its own. The
    // copies must still hold what FillAll wrote.
    source.Reset();
    EXPECT_STREQ(copied.m_strConfigFile.GetString(), "cameras/line_scan.ccf");
    EXPECT_STREQ(assigned.m_strAux3.GetString(), "aux three");
}

}  // namespace
