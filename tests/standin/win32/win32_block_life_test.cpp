// The life of a block across processes on POSIX: readers that hold it, writers that die and come
// back, a full shared-memory file system, and what others may plant under a block's name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "PosixObjectSupport.h"
#include "SharedMemTestSupport.h"
#include "TestSupport.h"
#include "Win32.h"
#include "Win32TestSupport.h"

namespace {

using camctl_test::kDeadlineMs;
using win32_test::CMappingHolder;
using win32_test::CreateMapping;
using win32_test::ShmFile;
constexpr DWORD kSize = 1 << 20;

// A reader that maps the object without holding it keeps a readable copy, however the next
// creator comes: the old object is replaced, never truncated under it (a truncation killed such
// readers with SIGBUS at their next read).
TEST(BlockLife, AReaderThatDoesNotHoldTheBlockIsNeverCutOff)
{
    const std::string name = camctl_test::UniqueName("life");
    CMappingHolder writer;
    ASSERT_EQ(writer.Start({name, std::to_string(kSize)}), "ready");
    ASSERT_EQ(writer.Ask("fill 7"), "ok");
    CMappingHolder reader;
    ASSERT_EQ(reader.Start({"--raw", name, std::to_string(kSize)}), "ready");
    writer.Kill();  // the writer dies; the reader holds nothing, so nobody holds the block

    CRawBlock fresh(name, kSize);
    ASSERT_NE(fresh.Bytes(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // a new block, not the old one
    EXPECT_EQ(fresh.Bytes()[0], 0);
    EXPECT_EQ(reader.Ask("sum"), std::to_string(7ull * kSize));  // every page of its copy still there
}

// A reader that opens the block holds it: the writer's death and restart give the same memory,
// one name and one block, as on Windows.
TEST(BlockLife, AReaderThatHoldsTheBlockSeesTheRestartedWriter)
{
    const std::string name = camctl_test::UniqueName("life");
    CMappingHolder writer;
    ASSERT_EQ(writer.Start({name, std::to_string(kSize)}), "ready");
    ASSERT_EQ(writer.Ask("fill 7"), "ok");
    CMappingHolder reader;
    ASSERT_EQ(reader.Start({"--open", name, std::to_string(kSize)}), "ready");
    writer.Kill();

    CRawBlock again(name, kSize);
    ASSERT_NE(again.Bytes(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(again.Bytes()[kSize - 1], 7);  // the block as it was
    again.Bytes()[0] = 99;
    EXPECT_EQ(reader.Ask("read 0"), "99");
    EXPECT_EQ(reader.Ask("close"), "ok");
}

TEST(BlockLife, OpeningAndTheLastHolderRemovesTheName)
{
    const std::string name = camctl_test::UniqueName("life");
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    {
        CRawBlock writer(name, 4096);
        ASSERT_NE(writer.Bytes(), nullptr);
        CRawBlock reader(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), FILE_MAP_READ);
        ASSERT_NE(reader.Bytes(), nullptr);
        EXPECT_EQ(MapViewOfFile(reader.Handle(), FILE_MAP_WRITE, 0, 0, 0), nullptr);  // opened for reading only
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        writer.Bytes()[5] = 42;
        EXPECT_EQ(reader.Bytes()[5], 42);
        writer.Close();
        struct stat st;
        EXPECT_EQ(::stat(ShmFile(name).c_str(), &st), 0);  // the reader still holds it
    }
    struct stat st;
    EXPECT_NE(::stat(ShmFile(name).c_str(), &st), 0);  // the last holder, a reader, removed it
}

// What another program of this user or another user may leave under a block's name: refused at
// once, with the reason, and left alone; an object this user's own other program made readable by
// all is made owner-only.
TEST(BlockLife, WhatIsPlantedUnderTheNameIsRefusedAtOnce)
{
    const std::string fifo = camctl_test::UniqueName("fifo");
    ASSERT_EQ(::mkfifo(ShmFile(fifo).c_str(), 0600), 0);
    const std::string link = camctl_test::UniqueName("link");
    ASSERT_EQ(::symlink("/etc/hostname", ShmFile(link).c_str()), 0);
    const std::string folder = camctl_test::UniqueName("dir");
    ASSERT_EQ(::mkdir(ShmFile(folder).c_str(), 0700), 0);
    const struct {
        std::string name;
        DWORD error;
    } cases[] = {{fifo, ERROR_BAD_FILE_TYPE}, {link, ERROR_CANT_RESOLVE_FILENAME}, {folder, ERROR_BAD_FILE_TYPE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // On a thread with a deadline: opening a FIFO for reading used to wait for a writer for ever.
        auto created = std::async(std::launch::async, [&] {
            HANDLE handle = CreateMapping(c.name, 4096);
            const DWORD createError = GetLastError();
            HANDLE opened = OpenFileMappingA(FILE_MAP_READ, FALSE, c.name.c_str());
            const DWORD openError = GetLastError();
            return std::make_tuple(handle, createError, opened, openError);
        });
        if (created.wait_for(std::chrono::milliseconds(kDeadlineMs)) != std::future_status::ready) {
            ADD_FAILURE() << "the mapping calls did not return";
            const int fd = ::open(ShmFile(c.name).c_str(), O_WRONLY | O_NONBLOCK);  // releases a stuck reader
            if (fd >= 0) {
                ::close(fd);
            }
        }
        const auto [handle, createError, opened, openError] = created.get();
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(createError, c.error);
        EXPECT_EQ(opened, nullptr);
        EXPECT_EQ(openError, c.error);
    }
    struct stat st;
    EXPECT_EQ(::lstat(ShmFile(fifo).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ::unlink(ShmFile(fifo).c_str());
    ::unlink(ShmFile(link).c_str());
    ::rmdir(ShmFile(folder).c_str());

    const std::string open = camctl_test::UniqueName("mode");
    CMappingHolder holder;
    ASSERT_EQ(holder.Start({open, "4096"}), "ready");
    ASSERT_EQ(::chmod(ShmFile(open).c_str(), 0666), 0);
    CRawBlock attached(open, 4096);
    ASSERT_NE(attached.Bytes(), nullptr);
    ASSERT_EQ(::stat(ShmFile(open).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    attached.Close();
    EXPECT_EQ(holder.Exit(), 0);  // the last holder, which takes the name with it
    EXPECT_FALSE(camctl_test::ObjectExists(open));
}

// A shared-memory file system too small for the block (a container's 64 MB and a 12 MP camera):
// the creation fails with a reason, and nothing is left in it. It used to succeed with a sparse
// object, and the first store past the space killed the writer with SIGBUS.
TEST(BlockLife, AFullSharedMemoryFileSystemFailsTheCreation)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a file system of our own needs a mount namespace, which needs root";
    }
    const std::string name = camctl_test::UniqueName("full");
    const std::string script = "mount -t tmpfs -o size=1m none /dev/shm || exit 77; " +
                               std::string(CAMCTL_MAPPING_HOLDER) + " " + name +
                               " 4194304 </dev/null; echo left $(ls -A /dev/shm | wc -l)";
    std::string output;
    const int status =
        camctl_test::RunProcess("/usr/bin/unshare", {"--mount", "/bin/sh", "-c", script}, kDeadlineMs, &output);
    if (status == 77 || output.find("left") == std::string::npos) {
        GTEST_SKIP() << "no mount namespace with a small /dev/shm could be made here: " << output;
    }
    EXPECT_NE(output.find("failed " + std::to_string(ERROR_DISK_FULL)), std::string::npos) << output;
    EXPECT_NE(output.find("left 0"), std::string::npos) << output;
}

TEST(Processes, ARunningProcessIsKnownByItsIdAndStart)
{
    HANDLE self = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
    ASSERT_NE(self, nullptr);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(self, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    FILETIME creation{}, exit{}, kernel{}, user{};
    ASSERT_TRUE(GetProcessTimes(self, &creation, &exit, &kernel, &user));
    EXPECT_NE(creation.dwLowDateTime | creation.dwHighDateTime, 0u);
    EXPECT_TRUE(CloseHandle(self));
    EXPECT_FALSE(CloseHandle(self));

    // A child that has ended is no running process, reaped or not (a zombie).
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ASSERT_TRUE(camctl_test::WaitUntil(
        [&] {
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) == 0;
        },
        kDeadlineMs));
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child)), nullptr);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
