// Tests of what SaveImage does to the file system on POSIX systems: long names, files the user may
// not write, hard links and permissions of an existing file.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ZeqImageData.h"
#include "ZeqImageStandIn.h"
#include "ZeqImageTestSupport.h"

using camctl_test::CScratchFolder;
using camctl_test::ReadFileBytes;
using zeqimage_test::FillPattern;
using zeqimage_test::WriteBytes;

namespace {

const uid_t kNobody = 65534;

// A 4 x 3 grey picture and the PGM file it saves as.
class ZeqImageSaveTarget : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_image.CreateImage(4, 3, 8, 1), 1);
        FillPattern(m_image, 5);
        const std::string reference = m_folder.Path("reference.pgm");
        ASSERT_EQ(m_image.SaveImage(CString(reference.c_str()), 95), 1);
        m_saved = ReadFileBytes(reference);
        ASSERT_FALSE(m_saved.empty());
        ASSERT_EQ(::unlink(reference.c_str()), 0);
    }

    int Save(const std::string& path) { return m_image.SaveImage(CString(path.c_str()), 95); }

    CScratchFolder m_folder;
    CZeqImageData m_image;
    std::vector<unsigned char> m_saved;
};

// Names up to the file system's limit of 255 bytes save; the temporary file beside the target
// must not need a longer one.
TEST_F(ZeqImageSaveTarget, NamesUpToTheLimitSave)
{
    for (const std::size_t length : {std::size_t{244}, std::size_t{255}}) {
        SCOPED_TRACE(testing::Message() << "a name of " << length << " characters");
        const std::string name = std::string(length - 4, 'n') + ".pgm";
        ASSERT_EQ(Save(m_folder.Path(name)), 1) << CZeqImageStandIn::GetLastError();
        EXPECT_EQ(ReadFileBytes(m_folder.Path(name)), m_saved);
        EXPECT_EQ(m_folder.Entries(), std::set<std::string>{name});
        ASSERT_EQ(::unlink(m_folder.Path(name).c_str()), 0);
    }
}

// Runs save in a child process as user nobody when the test runs as root (root may write any
// file), else in this process as the test's own user. Gives save's result and what
// GetLastError() said after it; -1 when the child could not become nobody.
int SaveAsAnOrdinaryUser(const std::function<int()>& save, std::string& reason)
{
    if (::geteuid() != 0) {
        const int result = save();
        reason = CZeqImageStandIn::GetLastError();
        return result;
    }
    int ends[2];
    if (::pipe(ends) != 0) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(100);
        }
        const int result = save();
        const std::string text = CZeqImageStandIn::GetLastError();
        const bool sent = ::write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(sent ? result : 101);
    }
    ::close(ends[1]);
    reason.clear();
    char chunk[256];
    ssize_t got;
    while ((got = ::read(ends[0], chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            reason.append(chunk, static_cast<std::size_t>(got));
        }
    }
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) <= 1 ? WEXITSTATUS(status) : -1;
}

// A file the user may not write is not replaced through the folder, which the user may write:
// the save fails, says why, and the file keeps its bytes, its inode and its owner.
TEST_F(ZeqImageSaveTarget, AFileTheUserMayNotWriteIsRefusedAndKept)
{
    struct Case {
        const char* what;
        mode_t mode;
        bool othersOwnIt;  // owned by root, where the test runs as root
    };
    const Case cases[] = {
        {"the user's own write-protected file", 0444, false},
        {"another user's file", 0644, true},
    };
    // Everyone may create files in the folder, so that only the file's own permission counts.
    ASSERT_EQ(::chmod(m_folder.Path("").c_str(), 0777), 0);
    const std::vector<unsigned char> old = {'o', 'l', 'd', '\n'};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.othersOwnIt && ::geteuid() != 0) {
            continue;  // a file of another user can only be made by root
        }
        const std::string path = m_folder.Path("frame.pgm");
        ASSERT_TRUE(WriteBytes(path, old));
        if (::geteuid() == 0 && !c.othersOwnIt) {
            ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
        }
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        struct stat before = {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);

        std::string reason;
        EXPECT_EQ(SaveAsAnOrdinaryUser([&] { return Save(path); }, reason), 0);
        EXPECT_NE(reason.find("cannot write " + path + ": "), std::string::npos) << reason;
        EXPECT_EQ(ReadFileBytes(path), old);
        struct stat after = {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(m_folder.Entries(), std::set<std::string>{"frame.pgm"});
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
}

// Saving over an existing file changes its contents only: every hard link to it shows the new
// picture, and its permissions stay as they were.
TEST_F(ZeqImageSaveTarget, AnExistingFileKeepsItsLinksAndPermissions)
{
    struct Case {
        const char* what;
        mode_t mode;
        bool linked;
    };
    const Case cases[] = {
        {"a file with a second hard link", 0644, true},
        {"a private file", 0600, false},
        {"a file others may write", 0666, false},
        {"a private file with a second hard link", 0600, true},
    };
    const mode_t mask = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = m_folder.Path("frame.pgm");
        const std::string link = m_folder.Path("link.pgm");
        ASSERT_TRUE(WriteBytes(path, std::vector<unsigned char>(5000, 'x')));
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        if (c.linked) {
            ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
        }
        struct stat before = {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);

        ASSERT_EQ(Save(path), 1) << CZeqImageStandIn::GetLastError();
        EXPECT_EQ(ReadFileBytes(path), m_saved);
        struct stat after = {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (c.linked) {
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_nlink, 2u);
            EXPECT_EQ(ReadFileBytes(link), m_saved);
            EXPECT_EQ(m_folder.Entries(), (std::set<std::string>{"frame.pgm", "link.pgm"}));
            ASSERT_EQ(::unlink(link.c_str()), 0);
        } else {
            EXPECT_EQ(m_folder.Entries(), std::set<std::string>{"frame.pgm"});
        }
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    ::umask(mask);
}

}  // namespace
