// Tests of the POSIX Win32 layer: named mappings shared by handles, threads and processes; critical sections.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SharedMemTestSupport.h"
#include "TestSupport.h"
#include "Win32.h"
#include "Win32TestSupport.h"

namespace {

using camctl_test::AllBytesAre;
using camctl_test::kDeadlineMs;
using win32_test::CMappingHolder;
using win32_test::CreateMapping;
using win32_test::ShmFile;

bool ShmExists(const std::string& name)
{
    struct stat st;
    return ::stat(ShmFile(name).c_str(), &st) == 0;
}

// This thread's minor page faults so far (Linux counts them per thread).
long ThreadMinorFaults()
{
    struct rusage usage;
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Writes (or reads) one byte of every page; not instrumented, so that a sanitizer's own memory
// takes no faults in the count.
__attribute__((no_sanitize("address", "thread", "undefined"))) unsigned TouchPages(unsigned char* bytes,
                                                                                   std::size_t size, bool write)
{
    unsigned sum = 0;
    for (std::size_t at = 0; at < size; at += 4096) {
        if (write) {
            reinterpret_cast<volatile unsigned char*>(bytes)[at] = 1;
        } else {
            sum += reinterpret_cast<volatile unsigned char*>(bytes)[at];
        }
    }
    return sum;
}

// A view comes with its page tables filled in: the first write of each page through a writable
// view, and the first read through a read-only view of another handle, take no page fault (else a
// new ring's first lap pays one per page, in the writer and again in every reader).
TEST(Win32Mapping, NewViewsTakeNoPageFaultsAtTheirFirstTouch)
{
    const std::string name = camctl_test::UniqueName("populated");
    constexpr std::size_t kSize = 16u << 20;
    constexpr long kPages = static_cast<long>(kSize / 4096);
    HANDLE handle = CreateMapping(name, kSize);
    ASSERT_NE(handle, nullptr);
    auto* view = static_cast<unsigned char*>(MapViewOfFile(handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    long before = ThreadMinorFaults();
    TouchPages(view, kSize, true);
    EXPECT_LT(ThreadMinorFaults() - before, kPages / 64) << "writes into a new writable view";

    HANDLE reader = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    ASSERT_NE(reader, nullptr);
    auto* readView = static_cast<unsigned char*>(MapViewOfFile(reader, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(readView, nullptr);
    before = ThreadMinorFaults();
    EXPECT_EQ(TouchPages(readView, kSize, false), static_cast<unsigned>(kPages));
    // Without the filling in, a read fault maps 16 neighbouring pages at once: kPages / 16 faults.
    EXPECT_LT(ThreadMinorFaults() - before, kPages / 64) << "reads from a new read-only view";

    EXPECT_TRUE(UnmapViewOfFile(readView));
    EXPECT_TRUE(CloseHandle(reader));
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(CloseHandle(handle));
}

TEST(Win32Mapping, RefusesBadArgumentsAndCreatesNothing)
{
    const std::string name = camctl_test::UniqueName("refuse");
    const std::string longest = name + std::string(NAME_MAX - 2 - name.size(), 'x');
    struct Case {
        const char* what;
        HANDLE file;
        DWORD protect;
        DWORD high;
        DWORD low;
        std::string name;
        bool null;
    };
    const Case cases[] = {
        {"null name", INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, 4096, "", true},
        {"empty name", INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, 4096, "", false},
        {"slash", INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, 4096, "sub/" + name, false},
        {"leading slash", INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, 4096, "/" + name, false},
        {"parent", INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, 4096, ".." + name, false},
        {"dots inside", INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, 4096, name + "..x", false},
        {"too long", INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, 4096, longest + "x", false},
        {"zero size", INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, 0, name, false},
        {"4 GiB - 1", INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, 0xFFFFFFFFu, name, false},
        {"above 4 GiB", INVALID_HANDLE_VALUE, PAGE_READWRITE, 1, 4096, name, false},
        {"read only", INVALID_HANDLE_VALUE, 0x02u, 0, 4096, name, false},
        {"disk file", nullptr, PAGE_READWRITE, 0, 4096, name, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CreateFileMappingA(c.file, nullptr, c.protect, c.high, c.low, c.null ? nullptr : c.name.c_str()),
                  nullptr);
    }
    for (const std::string& left : {name, longest, name + "x", name + "..x", "x" + name}) {
        EXPECT_FALSE(ShmExists(left)) << left;
    }
    struct stat st;
    EXPECT_NE(::stat(("/dev/" + name).c_str(), &st), 0);

    // The longest name that fits is taken.
    CRawBlock block(longest, 4096);
    EXPECT_TRUE(block.Ok());
    block.Close();
    EXPECT_FALSE(ShmExists(longest));
}

TEST(Win32Mapping, NewBlockIsZeroOwnerOnlyAndOpenByName)
{
    const std::string name = camctl_test::UniqueName("new");
    const DWORD size = 3 * 4096 + 17;
    CRawBlock block(name, size);
    ASSERT_TRUE(block.Ok());
    EXPECT_TRUE(AllBytesAre(block.Bytes(), size, 0));

    struct stat st;
    ASSERT_EQ(::stat(ShmFile(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), size);

    // Our descriptor of the object is not inherited by programs we start.
    bool found = false;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(fds)) {
            char target[512];
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
            ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
            if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == ShmFile(name)) {
                found = true;
                EXPECT_NE(::fcntl(std::atoi(entry->d_name), F_GETFD) & FD_CLOEXEC, 0);
            }
        }
        ::closedir(fds);
    }
    EXPECT_TRUE(found);

    // Anyone opens it as the shared-memory object "/name" and sees the same bytes.
    block.Bytes()[size - 1] = 0x5A;
    int fd = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    auto* other = static_cast<unsigned char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    ASSERT_NE(other, MAP_FAILED);
    EXPECT_EQ(other[size - 1], 0x5A);
    other[0] = 0xA5;
    EXPECT_EQ(block.Bytes()[0], 0xA5);
    ::munmap(other, size);

    block.Close();
    EXPECT_FALSE(ShmExists(name));
}

TEST(Win32Mapping, SecondHandleSharesTheBlockUntilTheLastLetsGo)
{
    const std::string name = camctl_test::UniqueName("share");
    CRawBlock first(name, 8192);
    ASSERT_TRUE(first.Ok());
    std::memset(first.Bytes(), 0x11, 8192);

    {
        // Asking for less attaches and still maps the whole block; asking for more is refused.
        CRawBlock smaller(name, 100);
        ASSERT_TRUE(smaller.Ok());
        EXPECT_TRUE(AllBytesAre(smaller.Bytes(), 8192, 0x11));
        smaller.Bytes()[8191] = 0x22;
        EXPECT_EQ(first.Bytes()[8191], 0x22);
        EXPECT_EQ(CreateMapping(name, 8193), nullptr);
    }
    // The other holder leaving changes nothing for the one that stays.
    EXPECT_TRUE(ShmExists(name));
    EXPECT_EQ(first.Bytes()[0], 0x11);
    {
        CRawBlock again(name, 8192);
        ASSERT_TRUE(again.Ok());
        EXPECT_EQ(again.Bytes()[8191], 0x22);
    }

    first.Close();
    EXPECT_FALSE(ShmExists(name));
    // After every holder let go, the name yields a new block, zeroed, of the size now asked for.
    CRawBlock fresh(name, 3 * 8192);
    ASSERT_TRUE(fresh.Ok());
    EXPECT_TRUE(AllBytesAre(fresh.Bytes(), 3 * 8192, 0));
}

TEST(Win32Mapping, HolderOfARemovedNameLeavesTheNewBlockAlone)
{
    // Someone outside removes the name while it is held, and a new block takes the name: the
    // old holder's leaving must not remove the name of the block that others now hold.
    const std::string name = camctl_test::UniqueName("taken");
    CRawBlock old(name, 4096);
    ASSERT_TRUE(old.Ok());
    old.Bytes()[0] = 1;
    ASSERT_EQ(::shm_unlink(("/" + name).c_str()), 0);
    CRawBlock current(name, 4096);
    ASSERT_TRUE(current.Ok());
    EXPECT_EQ(current.Bytes()[0], 0);
    old.Close();
    EXPECT_TRUE(ShmExists(name));
    current.Close();
    EXPECT_FALSE(ShmExists(name));
}

TEST(Win32Mapping, ViewOutlivesItsClosedHandle)
{
    const std::string name = camctl_test::UniqueName("view");
    HANDLE handle = CreateMapping(name, 4096);
    ASSERT_NE(handle, nullptr);
    auto* view = static_cast<unsigned char*>(MapViewOfFile(handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    view[10] = 7;
    ASSERT_TRUE(CloseHandle(handle));

    // The block is still held through the view: a creation under the name attaches to it.
    {
        CRawBlock other(name, 4096);
        ASSERT_TRUE(other.Ok());
        EXPECT_EQ(other.Bytes()[10], 7);
    }
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_FALSE(ShmExists(name));
}

TEST(Win32Mapping, RefusesBadHandlesViewsAndAccess)
{
    const std::string name = camctl_test::UniqueName("bad");
    HANDLE handle = CreateMapping(name, 4096);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(MapViewOfFile(handle, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(MapViewOfFile(handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 4096, 0), nullptr);
    EXPECT_EQ(MapViewOfFile(handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 4097), nullptr);
    int local = 0;
    EXPECT_EQ(MapViewOfFile(&local, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0), nullptr);
    EXPECT_EQ(MapViewOfFile(nullptr, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0), nullptr);

    // A part of the block, and a read-only view of it.
    auto* part = static_cast<unsigned char*>(MapViewOfFile(handle, FILE_MAP_WRITE, 0, 0, 100));
    ASSERT_NE(part, nullptr);
    part[99] = 3;
    auto* reader = static_cast<const unsigned char*>(MapViewOfFile(handle, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader[99], 3);

    EXPECT_FALSE(UnmapViewOfFile(&local));
    EXPECT_FALSE(UnmapViewOfFile(part + 1));
    EXPECT_TRUE(UnmapViewOfFile(part));
    EXPECT_FALSE(UnmapViewOfFile(part));
    EXPECT_TRUE(UnmapViewOfFile(reader));

    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(CloseHandle(&local));
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_FALSE(ShmExists(name));
}

TEST(Win32Mapping, SecondProcessSeesAndWritesTheSameBytes)
{
    const std::string name = camctl_test::UniqueName("process");
    CRawBlock block(name, 4096);
    ASSERT_TRUE(block.Ok());
    block.Bytes()[1000] = 42;

    CMappingHolder holder;
    ASSERT_EQ(holder.Start({name, "4096"}), "ready");
    EXPECT_EQ(holder.Ask("read 1000"), "42");
    EXPECT_EQ(holder.Ask("write 4095 200"), "ok");
    EXPECT_EQ(block.Bytes()[4095], 200);

    // Our leaving keeps the block for the other process, with its content.
    block.Close();
    EXPECT_TRUE(ShmExists(name));
    EXPECT_EQ(holder.Ask("read 1000"), "42");
    EXPECT_EQ(holder.Ask("close"), "ok");
    EXPECT_FALSE(ShmExists(name));
    EXPECT_EQ(holder.Exit(), 0);
}

TEST(Win32Mapping, KilledHolderLeavesNoStaleContentOrCount)
{
    const std::string name = camctl_test::UniqueName("killed");
    {
        // The only holder dies: its object stays in the system, but the next creation is fresh.
        CMappingHolder holder;
        ASSERT_EQ(holder.Start({name, "4096"}), "ready");
        ASSERT_EQ(holder.Ask("fill 171"), "ok");
        holder.Kill();
    }
    EXPECT_TRUE(ShmExists(name));
    {
        CRawBlock block(name, 2 * 4096);
        ASSERT_TRUE(block.Ok());
        EXPECT_TRUE(AllBytesAre(block.Bytes(), 2 * 4096, 0));

        // A second holder that dies while we hold the block does not keep it alive after us.
        block.Bytes()[5] = 9;
        CMappingHolder holder;
        ASSERT_EQ(holder.Start({name, "4096"}), "ready");
        EXPECT_EQ(holder.Ask("read 5"), "9");
        holder.Kill();
        EXPECT_EQ(block.Bytes()[5], 9);
    }
    EXPECT_FALSE(ShmExists(name));
}

TEST(Win32Mapping, HoldersComingAndGoingAlwaysShareOneBlock)
{
    // Every handle is a holder of its own, so threads race as processes would. While it holds
    // the block, each holder is counted both here and in the block: a block re-created under a
    // live holder, or two holders on different objects of one name, make the counts differ.
    const std::string name = camctl_test::UniqueName("race");
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::mutex countLock;
    int holders = 0;
    int failures = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                CRawBlock block(name, 4096);
                if (!block.Ok()) {
                    std::lock_guard<std::mutex> lock(countLock);
                    ++failures;
                    continue;
                }
                int& inBlock = *reinterpret_cast<int*>(block.Bytes());
                {
                    std::lock_guard<std::mutex> lock(countLock);
                    failures += inBlock++ != holders++;
                }
                std::this_thread::yield();
                {
                    std::lock_guard<std::mutex> lock(countLock);
                    failures += --inBlock != --holders;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(ShmExists(name));
}

// Holders in several processes that let go at the same moment: one of them is the last and
// removes the name. Each used to find another still holding it and leave the name to that one,
// so that it could outlive them all.
TEST(Win32Mapping, HoldersLettingGoTogetherLeaveNoName)
{
    constexpr int kRounds = 100;
    constexpr int kOthers = 3;
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = camctl_test::UniqueName("together");
        auto mine = std::make_unique<CRawBlock>(name, 4096);
        ASSERT_TRUE(mine->Ok());
        CMappingHolder others[kOthers];
        for (CMappingHolder& other : others) {
            ASSERT_EQ(other.Start({name, "4096"}), "ready");
        }
        for (CMappingHolder& other : others) {
            other.Send("close");
        }
        mine.reset();
        for (CMappingHolder& other : others) {
            ASSERT_EQ(other.Answer(), "ok");
        }
        const bool left = ShmExists(name);
        if (left) {
            ::shm_unlink(("/" + name).c_str());  // not left behind by the test either
        }
        ASSERT_FALSE(left) << "round " << round << ": the name outlived its last holder";
    }
}

// Whether a descriptor of this process other than own leads to the object st describes: a
// creation that waits for the object's lock keeps the object open while it tries again.
bool OpenedElsewhere(const struct stat& st, int own)
{
    DIR* descriptors = ::opendir("/proc/self/fd");
    if (descriptors == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent* entry = ::readdir(descriptors)) {
        struct stat other;
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        found = found || (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own &&
                          ::stat(path.c_str(), &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino);
    }
    ::closedir(descriptors);
    return found;
}

TEST(Win32Mapping, CreatorWaitingOnALeavingHolderGetsAFreshBlock)
{
    // Another holder holds the exclusive lock (a last holder removing the name, or a creator
    // that dies while it initialises) while a creation waits for it. Once that holder is gone
    // the creation must end on a fresh block that the name names, never on the old object.
    struct Case {
        const char* what;
        bool removesName;
    };
    for (const Case& c : {Case{"last holder removing the name", true}, Case{"initialising creator dying", false}}) {
        SCOPED_TRACE(c.what);
        const std::string name = camctl_test::UniqueName("leaving");
        const std::string path = "/" + name;
        int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 4096), 0);
        std::vector<unsigned char> stale(4096, 0x77);
        ASSERT_EQ(::pwrite(fd, stale.data(), stale.size(), 0), 4096);
        struct flock exclusive = {};
        exclusive.l_type = F_WRLCK;
        exclusive.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &exclusive), 0);
        struct stat st;
        ASSERT_EQ(::fstat(fd, &st), 0);

        std::promise<HANDLE> created;
        std::future<HANDLE> result = created.get_future();
        std::thread creator([&] { created.set_value(CreateMapping(name, 4096)); });
        bool waited = camctl_test::WaitUntil([&] { return OpenedElsewhere(st, fd); }, kDeadlineMs);
        if (c.removesName) {
            ::shm_unlink(path.c_str());
        }
        ::close(fd);
        ASSERT_EQ(result.wait_for(std::chrono::milliseconds(kDeadlineMs)), std::future_status::ready);
        creator.join();
        EXPECT_TRUE(waited) << "the creation never waited for the lock";

        HANDLE handle = result.get();
        ASSERT_NE(handle, nullptr);
        auto* view = static_cast<unsigned char*>(MapViewOfFile(handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        ASSERT_NE(view, nullptr);
        EXPECT_TRUE(AllBytesAre(view, 4096, 0));
        view[0] = 1;
        {
            CRawBlock byName(name, 4096);
            ASSERT_TRUE(byName.Ok());
            EXPECT_EQ(byName.Bytes()[0], 1) << "the creation holds an object the name no longer names";
        }
        UnmapViewOfFile(view);
        CloseHandle(handle);
        EXPECT_FALSE(ShmExists(name));
    }
}

// An exclusive lock that another program of the same user keeps on an object (an open-file-
// description lock, or a classic process lock as Python's fcntl.lockf takes) outlasts any
// creator's or last holder's moment: opening and creating give up after about a second with
// ERROR_LOCK_VIOLATION instead of waiting for it without end, and succeed once it is gone.
TEST(Win32Mapping, ALockKeptByAnotherProgramFailsOpenAndCreationInsteadOfHangingThem)
{
    // Longer than the layer's wait by far, for the sanitizer builds; a call still waiting then
    // waits without end, and the holder's exit lets it go so that the test can end.
    constexpr int kBoundMs = 10000;
    for (const char* mode : {"--lock", "--lock-process"}) {
        SCOPED_TRACE(mode);
        const std::string name = camctl_test::UniqueName("locked");
        CMappingHolder locker;
        ASSERT_EQ(locker.Start({mode, name, "4096"}), "ready");
        const std::function<HANDLE()> calls[] = {
            [&] { return OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()); },
            [&] { return CreateMapping(name, 4096); },
        };
        for (const std::function<HANDLE()>& call : calls) {
            std::future<std::pair<HANDLE, DWORD>> result = std::async(std::launch::async, [&call] {
                HANDLE handle = call();
                return std::make_pair(handle, GetLastError());
            });
            const bool returned = result.wait_for(std::chrono::milliseconds(kBoundMs)) == std::future_status::ready;
            if (!returned) {
                locker.Exit();  // lets the waiting call go
            }
            const std::pair<HANDLE, DWORD> got = result.get();
            if (got.first != nullptr) {
                CloseHandle(got.first);
            }
            ASSERT_TRUE(returned) << "the call waited for the lock without end";
            EXPECT_EQ(got.first, nullptr);
            EXPECT_EQ(got.second, ERROR_LOCK_VIOLATION);
        }
        // The lock gone, the same object opens.
        EXPECT_EQ(locker.Exit(), 0);
        HANDLE handle = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
        EXPECT_NE(handle, nullptr) << GetLastError();
        if (handle != nullptr) {
            CloseHandle(handle);  // the last holder: removes the name
        }
        ::shm_unlink(("/" + name).c_str());
    }
}

TEST(Win32CriticalSection, IsRecursiveAndExclusive)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    std::promise<void> reentered, leaveOnce, leftOnce, leaveAgain, otherEntered;
    std::atomic<bool> entered{false};

    std::thread owner([&] {
        EnterCriticalSection(&section);
        EnterCriticalSection(&section);
        reentered.set_value();
        leaveOnce.get_future().wait();
        LeaveCriticalSection(&section);
        leftOnce.set_value();
        leaveAgain.get_future().wait();
        LeaveCriticalSection(&section);
    });
    if (reentered.get_future().wait_for(std::chrono::milliseconds(kDeadlineMs)) != std::future_status::ready) {
        owner.detach();  // stuck for good in its second enter
        FAIL() << "the owner blocked when it entered a second time";
    }

    std::thread other([&] {
        EnterCriticalSection(&section);
        entered.store(true, std::memory_order_release);
        LeaveCriticalSection(&section);
        otherEntered.set_value();
    });
    leaveOnce.set_value();
    EXPECT_EQ(leftOnce.get_future().wait_for(std::chrono::milliseconds(kDeadlineMs)), std::future_status::ready);
    EXPECT_FALSE(entered.load(std::memory_order_acquire))
        << "another thread entered while the owner still held it once";
    leaveAgain.set_value();
    EXPECT_EQ(otherEntered.get_future().wait_for(std::chrono::milliseconds(kDeadlineMs)), std::future_status::ready)
        << "another thread could not enter after the owner left twice";
    owner.join();
    other.join();
    EXPECT_TRUE(entered.load(std::memory_order_acquire));
    DeleteCriticalSection(&section);
}

}  // namespace
