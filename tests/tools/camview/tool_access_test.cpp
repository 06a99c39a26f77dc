// The tools' access files as units: the password file (its lines, its permissions, adding a user,
// checking a password), Basic credentials, and the slowing down of failed logins.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "TestSupport.h"
#include "ToolLoginThrottle.h"
#include "ToolUsers.h"

namespace {

using camctl_test::Contains;
using camctl_test::CScratchFolder;
using camctl_tools::CToolLoginThrottle;
using camctl_tools::CToolUsers;

// A password file of text, readable by this user alone unless mode says otherwise: its path.
std::string WriteFile(const CScratchFolder& folder, const std::string& name, const std::string& text,
                      mode_t mode = 0600)
{
    const std::string path = folder.Write(name, text);
    ::chmod(path.c_str(), mode);
    return path;
}

TEST(ToolUsersTest, ParsesBasicCredentials)
{
    struct Case {
        const char* header;
        bool ok;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"Basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},
        {"basic   YWxpY2U6c2VjcmV0  ", true, "alice", "secret"},
        {"Basic YTpiOmM=", true, "a", "b:c"},  // the password may hold ':'
        {"Basic OnNlY3JldA==", true, "", "secret"},
        {"Basic YWxpY2U=", false, "", ""},         // no ':'
        {"Basic YWxpY2U6c2VjcmV", false, "", ""},  // not padded
        {"Basic YWxp=2U6", false, "", ""},         // padding inside
        {"Basic !!!!", false, "", ""},
        {"Basic", false, "", ""},
        {"Basic ", false, "", ""},
        {"BasicYWxpY2U6c2VjcmV0", false, "", ""},
        {"Bearer YWxpY2U6c2VjcmV0", false, "", ""},
        {"Digest username=\"alice\"", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        std::string user = "unchanged";
        std::string password = "unchanged";
        ASSERT_EQ(c.ok, camctl_tools::ParseBasicCredentials(c.header, user, password));
        if (c.ok) {
            EXPECT_EQ(c.user, user);
            EXPECT_EQ(c.password, password);
        }
    }
}

// A file that holds anything but users' lines, or that others may read or write, is refused with
// the line or the reason.
TEST(ToolUsersTest, RefusesAFileThatIsNotAPrivateListOfUsers)
{
    CScratchFolder folder("tool_users");
    const std::string salt(32, 'a');
    const std::string hash(64, 'b');
    const std::string good = "alice:pbkdf2-sha256:600000:" + salt + ":" + hash + "\n";
    struct Case {
        std::string text;
        mode_t mode;
        const char* reason;  // empty: taken
    };
    const Case cases[] = {
        {good, 0600, ""},
        {"# the users of camview\n\n" + good + "bob:pbkdf2-sha256:100000:" + salt + ":" + hash + "\r\n", 0600, ""},
        {good, 0640, "mode 640"},
        {good, 0604, "mode 604"},
        {good, 0620, "mode 620"},
        {"", 0600, "names no user"},
        {"# nobody\n", 0600, "names no user"},
        {good + good, 0600, "line 2: user alice again"},
        {"alice:sha1:600000:" + salt + ":" + hash + "\n", 0600, "line 1: not NAME:pbkdf2-sha256"},
        {"alice:pbkdf2-sha256:99999:" + salt + ":" + hash + "\n", 0600, "iterations"},
        {"alice:pbkdf2-sha256:6e5:" + salt + ":" + hash + "\n", 0600, "iterations"},
        {"alice:pbkdf2-sha256:600000:" + salt.substr(2) + ":" + hash + "\n", 0600, "salt"},
        {"alice:pbkdf2-sha256:600000:" + salt + ":" + hash + "0\n", 0600, "hash"},
        {"alice:pbkdf2-sha256:600000:" + salt + ":" + std::string(64, 'B') + "\n", 0600, "hexadecimal"},
        {"al ice:pbkdf2-sha256:600000:" + salt + ":" + hash + "\n", 0600, "not a user name"},
        {"alice:pbkdf2-sha256:600000:" + salt + ":" + hash + ":more\n", 0600, "not NAME:"},
    };
    int file = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = WriteFile(folder, "users" + std::to_string(file++), c.text, c.mode);
        CToolUsers users;
        std::string error;
        const bool taken = users.Load(path, error);
        EXPECT_EQ(std::string(c.reason).empty(), taken) << error;
        EXPECT_TRUE(Contains(error, c.reason)) << error;
    }
    std::string error;
    CToolUsers users;
    EXPECT_FALSE(users.Load(folder.Path("missing"), error));
    EXPECT_TRUE(Contains(error, "cannot be read")) << error;
    if (::geteuid() == 0) {
        const std::string path = WriteFile(folder, "theirs", good);
        ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
        EXPECT_FALSE(users.Load(path, error));
        EXPECT_TRUE(Contains(error, "belongs to another user")) << error;
    }
}

// Adding users makes a file of this user's alone; a user added again gets the new password, and
// the other lines stay. Only the right password of a user passes.
TEST(ToolUsersTest, AddsUsersAndChecksTheirPasswords)
{
    CScratchFolder folder("tool_users");
    const std::string path = folder.Path("users");
    std::string error;
    ASSERT_TRUE(camctl_tools::AddToolUser(path, "alice", "correct horse", error)) << error;
    ASSERT_TRUE(camctl_tools::AddToolUser(path, "bob", "battery staple", error)) << error;
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    const std::string first = camctl_test::ReadFileText(path);
    EXPECT_FALSE(Contains(first, "correct horse"));
    {
        CToolUsers users;
        ASSERT_TRUE(users.Load(path, error)) << error;
        EXPECT_EQ(2u, users.Count());
        EXPECT_TRUE(users.Verify("alice", "correct horse"));
        EXPECT_TRUE(users.Verify("alice", "correct horse"));  // remembered: the same answer
        EXPECT_FALSE(users.Verify("alice", "correct horsE"));
        EXPECT_FALSE(users.Verify("alice", "battery staple"));
        EXPECT_FALSE(users.Verify("bob", "correct horse"));
        EXPECT_FALSE(users.Verify("carol", "correct horse"));
        EXPECT_FALSE(users.Verify("", ""));
    }
    // A comment of the owner's stays; alice gets a new salt and hash.
    WriteFile(folder, "users", "# kept\n" + first);
    ASSERT_TRUE(camctl_tools::AddToolUser(path, "alice", "new password", error)) << error;
    const std::string second = camctl_test::ReadFileText(path);
    EXPECT_EQ(0u, second.find("# kept\n")) << second;
    EXPECT_TRUE(Contains(second, first.substr(first.find("bob:")))) << second;
    CToolUsers users;
    ASSERT_TRUE(users.Load(path, error)) << error;
    EXPECT_FALSE(users.Verify("alice", "correct horse"));
    EXPECT_TRUE(users.Verify("alice", "new password"));
    EXPECT_TRUE(users.Verify("bob", "battery staple"));

    struct Refused {
        const char* user;
        const char* password;
        const char* reason;
    };
    const Refused refused[] = {
        {"al:ice", "correct horse", "not a user name"},
        {"", "correct horse", "not a user name"},
        {"alice", "short", "8 to 1024"},
        {"alice", "two\nlines", "on one line"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.user);
        EXPECT_FALSE(camctl_tools::AddToolUser(path, r.user, r.password, error));
        EXPECT_TRUE(Contains(error, r.reason)) << error;
    }
    ::chmod(path.c_str(), 0644);
    EXPECT_FALSE(camctl_tools::AddToolUser(path, "carol", "correct horse", error));
    EXPECT_TRUE(Contains(error, "mode 644")) << error;
}

// Five failures in a row are free; then each next try waits, twice as long after every further
// failure, at most five minutes. A right login, or a quarter of an hour, forgets them.
TEST(ToolLoginThrottleTest, SlowsDownAClientThatKeepsFailing)
{
    using std::chrono::seconds;
    CToolLoginThrottle throttle;
    const CToolLoginThrottle::Clock::time_point t0 = CToolLoginThrottle::Clock::now();
    int wait = -1;
    for (int i = 1; i <= 5; ++i) {
        EXPECT_TRUE(throttle.MayTry("10.0.0.1", wait, t0));
        EXPECT_EQ(i, throttle.Failed("10.0.0.1", t0));
    }
    EXPECT_TRUE(throttle.MayTry("10.0.0.2", wait, t0)) << "another address is not slowed";
    struct Step {
        int failures;  // in a row, the last at t0
        int wait;      // seconds until the next try
    };
    const Step steps[] = {{5, 1}, {6, 2}, {7, 4}, {8, 8}, {12, 128}, {13, 256}, {14, 300}, {40, 300}};
    CToolLoginThrottle slowed;
    int failures = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.failures);
        while (failures < step.failures) {
            failures = slowed.Failed("10.0.0.1", t0);
        }
        ASSERT_FALSE(slowed.MayTry("10.0.0.1", wait, t0));
        EXPECT_EQ(step.wait, wait);
        EXPECT_FALSE(slowed.MayTry("10.0.0.1", wait, t0 + seconds(step.wait) - std::chrono::milliseconds(1)));
        EXPECT_TRUE(slowed.MayTry("10.0.0.1", wait, t0 + seconds(step.wait)));
    }
    slowed.Succeeded("10.0.0.1");
    EXPECT_TRUE(slowed.MayTry("10.0.0.1", wait, t0));
    EXPECT_FALSE(throttle.MayTry("10.0.0.1", wait, t0));
    throttle.Failed("10.0.0.3", t0 + std::chrono::minutes(15));  // forgets the quiet ones
    EXPECT_TRUE(throttle.MayTry("10.0.0.1", wait, t0));
}

}  // namespace
