// Who may reach a block: its owner only. Another user can neither open nor remove it, an object
// another user put under a block's name beforehand is not taken for the block, and a name that
// would leave the shared-memory namespace is refused before anything is created.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CameraBuffer.h"
#include "CameraControl.h"
#include "ReliabilitySupport.h"
#include "TestSupport.h"

#ifndef CAMCTL_ACCESS_PROBE
#error "CAMCTL_ACCESS_PROBE must name the probe program"
#endif

namespace {

using camctl_test::ChildProcess;
using camctl_test::UniqueName;
using reliability_test::kDeadlineMs;

// The entries of the folder that holds the POSIX shared-memory objects.
std::set<std::string> ShmEntries()
{
    std::set<std::string> names;
    if (DIR* dir = ::opendir("/dev/shm")) {
        while (const dirent* entry = ::readdir(dir)) {
            names.insert(entry->d_name);
        }
        ::closedir(dir);
    }
    return names;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The probe's answer lines until "done", "ready" or its end, keyed by their first word.
std::map<std::string, std::string> Answers(ChildProcess& probe, const std::string& last)
{
    std::map<std::string, std::string> answers;
    std::string line;
    while (probe.ReadLine(line, kDeadlineMs)) {
        const std::size_t space = line.find(' ');
        answers[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
        if (line == last || line.rfind("cannot-switch", 0) == 0 || line.rfind("error", 0) == 0) {
            break;
        }
    }
    return answers;
}

// Skips the test, with the reason, where this process cannot start a process of another user.
#define SKIP_UNLESS_ROOT()                                                                                \
    do {                                                                                                  \
        if (::geteuid() != 0) {                                                                           \
            GTEST_SKIP() << "switching to user nobody needs root; this test runs as uid " << ::geteuid(); \
        }                                                                                                 \
    } while (0)

TEST(BlockAccess, BlockIsReadableAndWritableByItsOwnerOnly)
{
    // Whatever the process's file-creation mask allows.
    const mode_t mask = ::umask(0);
    const std::string base = UniqueName("owner");
    CCameraBuffer buffer;
    const int created = buffer.CreateBuffer(8, 4, 2, 3, CString(base.c_str()), 1);
    ::umask(mask);
    ASSERT_EQ(created, 1);

    struct stat st;
    ASSERT_EQ(::stat(("/dev/shm/" + base + "_SCAN_000").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(BlockAccess, AnotherUserCanNeitherOpenNorRemoveABlock)
{
    SKIP_UNLESS_ROOT();
    const std::string base = UniqueName("private");
    const std::string name = base + "_SCAN_000";
    CCameraBuffer buffer;
    ASSERT_EQ(buffer.CreateBuffer(8, 4, 2, 3, CString(base.c_str()), 1), 1);
    std::memset(buffer.GetBufferData(0), 0x5A, 3 * 64);

    ChildProcess probe;
    ASSERT_TRUE(probe.Start(CAMCTL_ACCESS_PROBE, {"open", name}));
    std::map<std::string, std::string> answers = Answers(probe, "done");
    if (answers.count("cannot-switch") != 0) {
        GTEST_SKIP() << "this process may not switch to user nobody (" << answers["cannot-switch"] << ")";
    }
    ASSERT_EQ(answers.count("done"), 1u) << "the probe did not finish";
    EXPECT_EQ(answers["shm-read"], "EACCES");
    EXPECT_EQ(answers["shm-write"], "EACCES");
    EXPECT_EQ(answers["mapping"], "null");
    // /dev/shm is sticky: only the owner may remove what is in it.
    EXPECT_TRUE(answers["unlink"] == "EACCES" || answers["unlink"] == "EPERM") << answers["unlink"];
    EXPECT_EQ(probe.Wait(kDeadlineMs), 0);

    // The block is still there, unchanged.
    EXPECT_TRUE(Exists("/dev/shm/" + name));
    const unsigned char* data = buffer.GetBufferData(0);
    for (int i = 0; i < 3 * 64; ++i) {
        ASSERT_EQ(data[i], 0x5A) << "byte " << i;
    }
}

// Another user creates an object under the name a controller is about to use, readable and
// writable by all. Taking it for the block would hand that user every frame and let it write
// into the ring; the creation is refused instead and the object is left as it is.
TEST(BlockAccess, ObjectOfAnotherUserUnderABlocksNameIsNotTakenForTheBlock)
{
    SKIP_UNLESS_ROOT();
    const std::string base = UniqueName("squat");
    const std::string name = base + "_SCAN_000";
    ChildProcess probe;
    ASSERT_TRUE(probe.Start(CAMCTL_ACCESS_PROBE, {"squat", name, "4096"}));
    std::map<std::string, std::string> answers = Answers(probe, "ready");
    if (answers.count("cannot-switch") != 0) {
        GTEST_SKIP() << "this process may not switch to user nobody (" << answers["cannot-switch"] << ")";
    }
    ASSERT_EQ(answers.count("ready"), 1u) << "the probe did not create its object";

    CCameraBuffer buffer;
    EXPECT_EQ(buffer.CreateBuffer(8, 4, 2, 3, CString(base.c_str()), 1), 0);
    EXPECT_EQ(buffer.GetBufferInfo(0), nullptr);
    EXPECT_EQ(buffer.SetBufferData(0, 0, reinterpret_cast<unsigned char*>(const_cast<char*>("frame")), 5), 0);

    std::string line;
    ASSERT_TRUE(probe.WriteLine("look") && probe.ReadLine(line, kDeadlineMs));
    EXPECT_EQ(line, "written 0");
    struct stat st;
    ASSERT_EQ(::stat(("/dev/shm/" + name).c_str(), &st), 0) << "the other user's object was removed";
    EXPECT_EQ(st.st_size, 4096) << "the other user's object was resized";
    probe.WriteLine("quit");
    EXPECT_EQ(probe.Wait(kDeadlineMs), 0);
}

TEST(BlockAccess, NameThatWouldLeaveTheNamespaceIsRefused)
{
    const std::string stem = UniqueName("escape");
    const std::string cases[] = {
        "../" + stem, "../../tmp/" + stem,          stem + "/..", "sub/" + stem, "/" + stem, "..",
        stem + "..x", stem + std::string(300, 'n'),  // longer than a name may be: refused, not cut short
    };
    for (const std::string& base : cases) {
        SCOPED_TRACE(base.substr(0, 40));
        CCameraBuffer buffer;
        EXPECT_EQ(buffer.CreateBuffer(8, 4, 2, 3, CString(base.c_str()), 1), 0);
        EXPECT_EQ(buffer.GetBufferInfo(0), nullptr);
        EXPECT_FALSE(buffer.Lock(0));
    }
    // Other tests may create objects meanwhile; none of them carries this test's stem.
    for (const std::string& entry : ShmEntries()) {
        EXPECT_EQ(entry.find(stem), std::string::npos) << "a refused name created " << entry;
    }
    for (const char* folder : {"/dev/", "/tmp/", "/"}) {
        EXPECT_FALSE(Exists(folder + stem + "_SCAN_000")) << folder;
    }
}

}  // namespace
