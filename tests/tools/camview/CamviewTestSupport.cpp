// Helpers of camview's tests: writers of the simulated camera, camview itself, its answers, and
// the pixels of the bars pattern in a block, a PNG file and a screenshot.
#include "CamviewTestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "CameraBlock.h"
#include "TestSupport.h"

namespace camview_test {

namespace {

using Clock = std::chrono::steady_clock;

// Bars from left to right, each as red, green, blue. The index is the bar number that BarColour,
// BarGrey, BarsFrame and RowsShowingBars share, so the order here defines the pattern.
constexpr unsigned char kBarsRgb[8][3] = {
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0}, {255, 0, 255}, {255, 0, 0}, {0, 0, 255}, {0, 0, 0},
};

// Truncates towards zero and goes negative once the deadline has passed, so less than a
// millisecond left already reads as 0. Callers test for <= 0.
int MillisecondsLeft(Clock::time_point deadline)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

// %g keeps the config value short: 30.0 becomes "30" and 0.5 stays "0.5".
std::string FormatRate(double rate)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", rate);
    return text;
}

// Read position in a PNG held in memory. The string is borrowed and must outlive the decoding.
struct CPngSource {
    const std::string* m_pBytes;
    std::size_t m_nAt;
};

// libpng asks for exact lengths, so a short source is an error. png_error does not return: it goes
// through OnPngError to the setjmp in DecodePng, and the copy below is not reached. m_nAt stays at
// or below the size, which keeps the subtraction from wrapping.
void OnPngRead(png_structp png, png_bytep data, png_size_t length)
{
    auto* source = static_cast<CPngSource*>(png_get_io_ptr(png));
    if (source->m_pBytes->size() - source->m_nAt < length) {
        png_error(png, "truncated");
    }
    std::memcpy(data, source->m_pBytes->data() + source->m_nAt, length);
    source->m_nAt += length;
}

// libpng requires that an error handler does not return, hence the jump back into DecodePng, which
// frees the structures and reports false.
void OnPngError(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }
void OnPngWarning(png_structp /*png*/, png_const_charp /*message*/) {}

}  // namespace

// Writes a config for a camera number of its own, starts camgrab on it and returns once the block
// can be read. Each failure leaves its reason in m_strError and ends the construction early, so a
// test has to check for an error before it uses the block.
CWriter::CWriter(const camctl_test::CScratchFolder& folder, const std::string& pattern, int width, int height,
                 int bytesPerPixel, double frameRate)
    : m_nWidth(width), m_nHeight(height), m_nBytesPerPixel(bytesPerPixel)
{
    const int camera = camctl_test::UniqueCameraNo(tools_test::kToolCameraNos);
    m_strBlock = tools_test::BlockOfCamera(camera);
    const std::string file =
        folder.Write("camera" + std::to_string(camera) + ".cfg",
                     "width = " + std::to_string(width) + "\nheight = " + std::to_string(height) +
                         "\nbytes_per_pixel = " + std::to_string(bytesPerPixel) +
                         "\nframe_rate = " + FormatRate(frameRate) + "\npattern = " + pattern + "\n");
    if (!m_Process.Start(CAMCTL_CAMGRAB, {"--config", file, "--camera", std::to_string(camera), "--seconds", "900"})) {
        m_strError = "camgrab did not start";
        return;
    }
    std::string line;
    if (!m_Process.WaitForLine("camgrab: camera", 20000, &line)) {
        m_strError = "camgrab did not start grabbing: " + m_Process.GetOutput();
        return;
    }
    // The block is there before that line is printed; its first frame is waited for on its companion.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    CCameraBlockReader reader;
    // The companion is required, not just the block: the writer's process id and the count of
    // stored frames used below are read from its state.
    if (reader.Open(m_strBlock.c_str()) != 1 || !reader.HasCompanion()) {
        m_strError = "block " + m_strBlock + " cannot be opened: " + reader.GetReason();
        return;
    }
    m_nPid = static_cast<int>(reader.LoadState().m_nWriterProcess);
    // Only rates of at least one frame per second are waited for; with a slower writer the
    // constructor may return before any frame is stored. The count is read again after every wait,
    // so a wake without a new frame just goes round again until the deadline.
    while (frameRate >= 1.0 && reader.LoadState().m_nFramesStored == 0) {
        if (MillisecondsLeft(deadline) <= 0) {
            m_strError = "no frame in block " + m_strBlock + " within 20 s";
            return;
        }
        reader.WaitForFrame(static_cast<unsigned int>(MillisecondsLeft(deadline) + 1));
    }
}

// Runs several small cameras under a single camrig process with a common soft trigger. It returns
// when camrig reports its start and, unlike CWriter, does not wait for a first frame.
CRig::CRig(const camctl_test::CScratchFolder& folder, int count, int hz)
{
    std::string rig;
    for (int i = 0; i < count; ++i) {
        const int camera = camctl_test::UniqueCameraNo(tools_test::kToolCameraNos);
        m_Blocks.push_back(tools_test::BlockOfCamera(camera));
        const std::string file =
            folder.Write("rig" + std::to_string(camera) + ".cfg", "width = 32\nheight = 8\npattern = bars\n");
        rig += "[camera " + std::to_string(camera) + "]\nconfig = " + file + "\nslots = 32\n";
    }
    // The first block's name is part of the file name, which keeps the rig files of several rigs
    // in one folder apart. It also means that count must be at least 1.
    const std::string file = folder.Write("rig" + std::to_string(m_Blocks.size()) + m_Blocks[0] + ".rig", rig);
    if (!m_Process.Start(CAMCTL_CAMRIG, {file, "--soft-trigger", std::to_string(hz), "--seconds", "900"})) {
        m_strError = "camrig did not start";
        return;
    }
    if (!m_Process.WaitForLine("camrig: started", 20000)) {
        m_strError = "camrig did not start its cameras: " + m_Process.GetOutput();
    }
}

// Starts camview and learns its address from the line it prints, so the port need not be known
// beforehand. If the start fails or the line holds no URL, the constructor returns before setting
// URL, host and port.
CViewer::CViewer(const std::vector<std::string>& args)
{
    if (!m_Process.Start(CamviewProgram(), args)) {
        return;
    }
    std::string line;
    if (!m_Process.WaitForLine("camview: serving", 20000, &line)) {
        return;
    }
    const std::string::size_type scheme = line.find("://");
    const std::string::size_type at = line.rfind(' ', scheme);
    if (scheme == std::string::npos || at == std::string::npos) {
        return;
    }
    m_strUrl = line.substr(at + 1);
    const std::string::size_type host = scheme + 3 - (at + 1);
    const std::string address = m_strUrl.substr(host, m_strUrl.find('/', host) - host);
    // The last colon separates the port, so the colons inside a bracketed IPv6 address do no harm.
    const std::string::size_type colon = address.rfind(':');
    m_strHost = address.substr(0, colon);
    m_nPort = std::atoi(address.c_str() + colon + 1);
}

// Each call makes a separate client owned by the caller. The timeouts are in seconds and bound how
// long a test can hang on a server that does not answer.
std::unique_ptr<httplib::Client> CViewer::Client() const
{
    auto client = std::make_unique<httplib::Client>(m_strHost, m_nPort);
    client->set_connection_timeout(10);
    client->set_read_timeout(30);
    client->set_write_timeout(10);
    return client;
}

// Works in two steps: the kernel's TCP tables give the inode of the socket that listens on the
// port, then /proc/<pid>/fd is searched for a link to that inode. Returns -1 if either step finds
// nothing; processes whose descriptors may not be listed are passed over.
int CViewer::Pid() const
{
    // The listening socket of the port, by its inode, among the descriptors of the processes.
    char suffix[8];
    // The tables show ports as four upper-case hex digits: port 8080 is looked for as ":1F90".
    std::snprintf(suffix, sizeof suffix, ":%04X", m_nPort);
    std::string inode;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        // The first line of each table is its column heading.
        std::getline(file, line);
        while (inode.empty() && std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, number;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> number;
            // "0A" is the listening state; without this test a connection accepted on the same
            // port could match. Comparing just the end of the local address serves both tables,
            // whose addresses differ in length.
            if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0) {
                inode = number;
            }
        }
    }
    if (inode.empty()) {
        return -1;
    }
    const std::string target = "socket:[" + inode + "]";
    DIR* processes = ::opendir("/proc");
    int found = -1;
    while (processes != nullptr && found < 0) {
        const dirent* entry = ::readdir(processes);
        if (entry == nullptr) {
            break;
        }
        // Entries that are not processes, such as "self" or "net", convert to 0 and are skipped.
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        const std::string folder = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = ::opendir(folder.c_str());
        while (fds != nullptr) {
            const dirent* fd = ::readdir(fds);
            if (fd == nullptr) {
                break;
            }
            char link[128];
            // readlink does not terminate the text, so the comparison uses the returned length. It
            // fails for "." and "..", which are directories, and they drop out by the length test.
            const ssize_t length = ::readlink((folder + "/" + fd->d_name).c_str(), link, sizeof link - 1);
            if (length > 0 && std::string(link, static_cast<std::size_t>(length)) == target) {
                found = pid;
                break;
            }
        }
        if (fds != nullptr) {
            ::closedir(fds);
        }
    }
    if (processes != nullptr) {
        ::closedir(processes);
    }
    return found;
}

const char* CamviewProgram() { return CAMCTL_CAMVIEW; }

namespace {

// Gives atomic access to a plain field of the shared structures, which other processes may read at
// the same moment. The field must be suitably aligned for its type, and concurrent accesses must
// be atomic too.
template <typename T>
std::atomic_ref<T> Shared(T& field)
{
    return std::atomic_ref<T>(field);
}

// Holds an object of shared memory as every holder does: a shared lock on the whole of it.
bool Hold(int fd)
{
    // The zeroed fields matter: l_len 0 extends the lock to the end of the file whatever its size,
    // and open file description locks demand l_pid 0.
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    // This kind of lock belongs to the open file description, not to the process. Closing another
    // descriptor of the same object elsewhere in the test therefore does not release it; it lasts
    // until this description is closed.
    return ::fcntl(fd, F_OFD_SETLKW, &lock) == 0;
}

// Makes /dev/shm/name of bytes, held and mapped for writing; null on failure.
void* MakeObject(const std::string& name, std::size_t bytes, int& fd)
{
    // O_EXCL makes an existing name fail instead of being taken over. The descriptor goes straight
    // into the caller's variable, so the destructor of CFakeBlock can close it even when a later
    // step here fails.
    fd = ::open(("/dev/shm/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0 || !Hold(fd)) {
        return nullptr;
    }
    void* view = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return view == MAP_FAILED ? nullptr : view;
}

}  // namespace

// A block and companion written by the test itself, so that it can control every value a reader
// sees. The constructor makes both objects with no acquisition yet; Take then announces a
// geometry, and Store adds frames to it. Fields not set here are zero, because ftruncate extends a
// new file with zero bytes.
CFakeBlock::CFakeBlock(std::size_t blockBytes, std::uint32_t companionSlots)
    : m_strName(camctl_test::UniqueName("T_camview_fake") + "_SCAN_000"),
      m_nBlockBytes(blockBytes),
      m_nCompanionBytes(CameraCompanionSize(companionSlots))
{
    void* block = MakeObject(m_strName, m_nBlockBytes, m_nBlockFd);
    void* companion = MakeObject(CameraCompanionName(m_strName), m_nCompanionBytes, m_nCompanionFd);
    if (block == nullptr || companion == nullptr) {
        return;
    }
    m_pBlock = static_cast<unsigned char*>(block);
    m_pCompanion = static_cast<CCameraCompanion*>(companion);
    m_pCompanion->m_nVersion = kCameraCompanionVersion;
    m_pCompanion->m_nHeaderSize = sizeof(CCameraCompanion);
    m_pCompanion->m_nRecordSize = sizeof(CCameraSlotRecord);
    std::snprintf(m_pCompanion->m_Format, sizeof m_pCompanion->m_Format, "unknown");
    // Orders the header fields before the magic, so a reader that finds the magic with the
    // matching ordering also finds the version and sizes filled in.
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(m_pCompanion->m_Magic, kCameraCompanionMagic, sizeof m_pCompanion->m_Magic);  // last
}

CFakeBlock::~CFakeBlock()
{
    if (m_pCompanion != nullptr) {
        // Clearing the writer before the wake lets readers that are woken see that it has gone;
        // the other way round they could look too early and go back to sleep.
        Shared(m_pCompanion->m_nWriterProcess).store(0, std::memory_order_release);
        Wake();
        ::munmap(m_pCompanion, m_nCompanionBytes);
    }
    if (m_pBlock != nullptr) {
        ::munmap(m_pBlock, m_nBlockBytes);
    }
    for (int fd : {m_nBlockFd, m_nCompanionFd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ::unlink(("/dev/shm/" + m_strName).c_str());
    ::unlink(("/dev/shm/" + CameraCompanionName(m_strName)).c_str());
}

// The records lie directly behind the companion's header. The index is not checked: it must be
// below the companionSlots given to the constructor.
CCameraSlotRecord& CFakeBlock::Record(int slot) { return reinterpret_cast<CCameraSlotRecord*>(m_pCompanion + 1)[slot]; }

// Odd while Take is changing the geometry, even when it is settled: 0 at first, 2 after the first
// Take, 4 after the second.
std::uint32_t CFakeBlock::Acquisition() const
{
    return Shared(m_pCompanion->m_nAcquisition).load(std::memory_order_acquire);
}

void CFakeBlock::Wake()
{
    CCameraCompanion& c = *m_pCompanion;
    // The counter changes before the wake call. The kernel refuses to put a waiter to sleep when
    // the word no longer holds the value it expected, so a reader that fetched the old number just
    // before this line does not miss the wake.
    Shared(c.m_nWake).fetch_add(1, std::memory_order_seq_cst);
    // Taking the waiters' mark back to 0 saves the system call when nobody waits. The futex is not
    // the process-private kind, as the readers are in other processes.
    if (Shared(c.m_nWaiters).exchange(0, std::memory_order_seq_cst) != 0) {
        ::syscall(SYS_futex, &c.m_nWake, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
}

// Starts a new acquisition under the companion's sequence lock: count to odd, change everything,
// count to even, wake the readers. The values are stored unchecked, so a test can announce a
// geometry, slot count or format that does not fit the block.
void CFakeBlock::Take(std::int32_t width, std::int32_t height, std::int32_t bytesPerPixel, std::uint32_t slots,
                      std::int32_t frameBytes, const char* format)
{
    CCameraCompanion& c = *m_pCompanion;
    Shared(c.m_nAcquisition).fetch_add(1, std::memory_order_release);
    // Every record the companion has room for is reset, not just the first slots of them;
    // otherwise records left by an earlier, larger acquisition would still look filled.
    const std::size_t records = (m_nCompanionBytes - sizeof(CCameraCompanion)) / sizeof(CCameraSlotRecord);
    for (std::size_t slot = 0; slot < records; ++slot) {
        Shared(Record(static_cast<int>(slot)).m_nVersion).store(0, std::memory_order_relaxed);
    }
    // Keeps the odd count ahead of the new values: a reader that picks up one of them can also
    // notice that a change is under way.
    std::atomic_thread_fence(std::memory_order_release);
    Shared(c.m_nSlots).store(slots, std::memory_order_relaxed);
    Shared(c.m_nWidth).store(width, std::memory_order_relaxed);
    Shared(c.m_nHeight).store(height, std::memory_order_relaxed);
    Shared(c.m_nBytesPerPixel).store(bytesPerPixel, std::memory_order_relaxed);
    Shared(c.m_nFrameBytes).store(frameBytes, std::memory_order_relaxed);
    for (std::size_t i = 0; i < sizeof c.m_Format; ++i) {
        // Copies the name and pads with zeros. The last byte of the field is zero in every case,
        // so a name that is too long is cut rather than left unterminated.
        const char next = i + 1 < sizeof c.m_Format && i < std::strlen(format) ? format[i] : '\0';
        Shared(c.m_Format[i]).store(next, std::memory_order_relaxed);
    }
    // The test process itself stands as the writer.
    Shared(c.m_nWriterProcess).store(static_cast<std::uint32_t>(::getpid()), std::memory_order_relaxed);
    Shared(c.m_nWriterStart).store(0, std::memory_order_relaxed);  // not known: the process id alone
    Shared(c.m_nFramesStored).store(0, std::memory_order_relaxed);
    Shared(c.m_nFramesDropped).store(0, std::memory_order_relaxed);
    StoreHeader(reinterpret_cast<CCameraBufferInfo*>(m_pBlock), 0, 0, 0);
    Shared(c.m_nAcquisition).fetch_add(1, std::memory_order_release);
    Wake();
}

// Writes one frame under the slot's own sequence lock. In the first Store after Take the slot's
// version goes 0, 1, 2 and the frame gets sequence 1; a second one into the same slot takes the
// version to 3 and 4. Take must come first, since it sets up the geometry and resets the counts.
void CFakeBlock::Store(int slot, const std::vector<unsigned char>& pixels)
{
    CCameraCompanion& c = *m_pCompanion;
    CCameraSlotRecord& record = Record(slot);
    const std::uint64_t version = Shared(record.m_nVersion).load(std::memory_order_relaxed);
    Shared(record.m_nVersion).store(version + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    // The slot's place follows from the size of this vector, not from the announced frame size, so
    // all frames of an acquisition need the same length. Nothing checks the end of the block:
    // header and slot + 1 frames must fit into it.
    std::memcpy(m_pBlock + sizeof(CCameraBufferInfo) + static_cast<std::size_t>(slot) * pixels.size(), pixels.data(),
                pixels.size());
    const std::uint64_t sequence = Shared(c.m_nFramesStored).load(std::memory_order_relaxed) + 1;
    Shared(record.m_nSequence).store(sequence, std::memory_order_relaxed);
    Shared(record.m_nReceiveTime).store(1, std::memory_order_relaxed);
    Shared(record.m_nAcquisition).store(Acquisition(), std::memory_order_relaxed);
    Shared(record.m_nVersion).store(version + 2, std::memory_order_release);
    // Raised after the record is complete, so a reader that sees the new count finds the frame
    // behind it finished.
    Shared(c.m_nFramesStored).store(sequence, std::memory_order_release);
    // The block's header counts slots from 1: slot 0 is stored as 1, and the 0 that Take writes
    // means no frame yet.
    StoreHeader(reinterpret_cast<CCameraBufferInfo*>(m_pBlock), 0, 0, slot + 1);
    Wake();
}

// Replaces the receive time, frame id and trigger of a slot under its sequence lock and leaves
// pixels and sequence alone. Call it after Store, which sets the receive time back to 1. It does
// not wake waiting readers.
void CFakeBlock::SetRecord(int slot, std::uint64_t receiveTime, std::uint64_t frameId, std::uint64_t trigger)
{
    CCameraSlotRecord& record = Record(slot);
    const std::uint64_t version = Shared(record.m_nVersion).load(std::memory_order_relaxed);
    Shared(record.m_nVersion).store(version + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    Shared(record.m_nReceiveTime).store(receiveTime, std::memory_order_relaxed);
    Shared(record.m_nCameraFrameId).store(frameId, std::memory_order_relaxed);
    Shared(record.m_nTrigger).store(trigger, std::memory_order_relaxed);
    Shared(record.m_nVersion).store(version + 2, std::memory_order_release);
}

// Changes the number in the block's header alone, without the companion and without a wake, so the
// two can be made to disagree.
void CFakeBlock::SetFrameNumber(int number)
{
    StoreHeader(reinterpret_cast<CCameraBufferInfo*>(m_pBlock), 0, 0, number);
}

// Sends the bytes exactly as given, so a test can send requests an HTTP library would refuse to
// build. Returns whatever arrived until the server closed, an error occurred or the time ran out;
// if connecting or sending fails, the answer is empty. On a connection the server keeps open, the
// call takes the whole timeout.
std::string RawExchange(int port, const std::string& request, int timeoutMs)
{
    std::string answer;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        if (fd >= 0) {
            ::close(fd);
        }
        return answer;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        // The deadline covers the whole answer, so a server that sends a few bytes at a time
        // cannot extend it.
        const int left = MillisecondsLeft(deadline);
        if (left <= 0 || ::poll(&entry, 1, left) <= 0) {
            break;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// Both prefixes are 9 characters long, and the number behind them ends at the next space:
// "HTTP/1.1 404 Not Found" gives 404. Anything else, an empty answer included, gives 0.
int RawStatus(const std::string& answer)
{
    if (answer.compare(0, 9, "HTTP/1.1 ") != 0 && answer.compare(0, 9, "HTTP/1.0 ") != 0) {
        return 0;
    }
    return std::atoi(answer.c_str() + 9);
}

// Returns the first header of that name, compared without regard to case and without the spaces
// after the colon; an empty string if there is none.
std::string RawHeader(const std::string& answer, const std::string& key)
{
    // Cut at the blank line, so that text in the body which looks like a header is not found.
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string::size_type colon = line.find(':');
        if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), key.c_str()) == 0) {
            return line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    return std::string();
}

// The bytes as they came: a chunked body still contains its chunk sizes.
std::string RawBody(const std::string& answer)
{
    const std::string::size_type end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// Anonymous memory leaves out shared memory and file pages, so mapping a camera block does not
// count as growth. Returns -1 when the process has gone or the line is absent.
long ResidentAnonymousKb(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 8, "RssAnon:") == 0) {
            return std::atol(line.c_str() + 8);
        }
    }
    return -1;
}

// Relies on "name" being the first field and on JSON without spaces. The closing quote in the key
// keeps block "A" from matching "AB".
std::string BlockEntry(const std::string& json, const std::string& name)
{
    const std::string key = "{\"name\":\"" + name + "\"";
    const std::string::size_type at = json.find(key);
    if (at == std::string::npos) {
        return std::string();
    }
    return json.substr(at, json.find('}', at) - at + 1);  // the entries hold no nested object
}

// Returns the value as it is written, with the quotes of a string: from {"name":"A","width":640}
// the name comes back as "A" in quotes and the width as 640. That tells an empty JSON string,
// which is two quotes, from a missing field, which is nothing. Escaped quotes are not understood.
std::string Field(const std::string& entry, const std::string& key)
{
    const std::string quoted = "\"" + key + "\":";
    const std::string::size_type at = entry.find(quoted);
    if (at == std::string::npos) {
        return std::string();
    }
    const std::string::size_type start = at + quoted.size();
    std::string::size_type end = start;
    if (end < entry.size() && entry[end] == '"') {
        end = entry.find('"', end + 1) + 1;
    } else {
        end = entry.find_first_of(",}", end);
    }
    return entry.substr(start, end - start);
}

// A missing field and one that does not start with a number both read as 0; use Field where that
// difference matters.
std::uint64_t NumberField(const std::string& entry, const std::string& key)
{
    return std::strtoull(Field(entry, key).c_str(), nullptr, 10);
}

void BarColour(int k, unsigned char rgb[3]) { std::memcpy(rgb, kBarsRgb[k], 3); }

// Weighted sum in thousandths, with 500 added to round: yellow is (886 * 255 + 500) / 1000 = 226,
// blue (114 * 255 + 500) / 1000 = 29.
unsigned char BarGrey(int k)
{
    const unsigned char* c = kBarsRgb[k];
    return static_cast<unsigned char>((299 * c[0] + 587 * c[1] + 114 * c[2] + 500) / 1000);
}

// The frame a test expects or stores: eight vertical bars, with the sequence number over the first
// four bytes. Pixels may have at most 8 bytes, the size of the buffer below.
std::vector<unsigned char> BarsFrame(int width, int height, int bytesPerPixel, std::uint32_t sequence)
{
    std::vector<unsigned char> frame(static_cast<std::size_t>(width) * height * bytesPerPixel);
    for (int x = 0; x < width; ++x) {
        // With a width of 320 columns 0 to 39 are bar 0, 40 to 79 bar 1, and 319 is bar 7. The
        // product is taken in 64 bits so that a large width cannot overflow it.
        const int k = static_cast<int>(static_cast<std::int64_t>(x) * 8 / width);
        unsigned char pixel[8];
        for (int c = 0; c < bytesPerPixel; ++c) {
            // Colour pixels are stored blue first, hence 2 - c into the red-first table. A fourth
            // or later byte, and every byte of a pixel with fewer than three, holds the grey
            // value.
            pixel[c] = bytesPerPixel >= 3 && c < 3 ? kBarsRgb[k][2 - c] : BarGrey(k);
        }
        for (int y = 0; y < height; ++y) {
            std::memcpy(&frame[(static_cast<std::size_t>(y) * width + x) * bytesPerPixel], pixel, bytesPerPixel);
        }
    }
    for (int i = 0; i < 4 && i < static_cast<int>(frame.size()); ++i) {
        // Lowest byte first: sequence 0x01020304 is written as 4, 3, 2, 1. Comparisons of pixels
        // have to allow for these bytes.
        frame[i] = static_cast<unsigned char>(sequence >> (8 * i));
    }
    return frame;
}

// Returns false for anything libpng rejects and leaves the image as it was, since its fields are
// set after the whole file has been read.
bool DecodePng(const std::string& bytes, CImage& image)
{
    if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) {
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
    png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
    // Covers both failures, as info is also null when the read structure could not be made.
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    CPngSource source = {&bytes, 0};
    // Plain data only across the setjmp: the image is filled after the rows are read.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &source, OnPngRead);
    // A picture wider or higher than this ends in the error path instead of a huge allocation.
    png_set_user_limits(png, 100000, 100000);
    // The transforms leave two sample depths to deal with, 8 and 16 bits: packed samples get a
    // byte each, and palettes are turned into colours.
    png_read_png(png, info, PNG_TRANSFORM_PACKING | PNG_TRANSFORM_EXPAND, nullptr);
    const int width = static_cast<int>(png_get_image_width(png, info));
    const int height = static_cast<int>(png_get_image_height(png, info));
    const int channels = png_get_channels(png, info);
    const int depth = png_get_bit_depth(png, info);
    png_bytepp rows = png_get_rows(png, info);
    image.m_nWidth = width;
    image.m_nHeight = height;
    image.m_nChannels = channels;
    image.m_nBitDepth = depth;
    image.m_Samples.assign(static_cast<std::size_t>(width) * height * channels, 0);
    std::size_t at = 0;
    for (int y = 0; y < height; ++y) {
        for (int i = 0; i < width * channels; ++i) {
            // PNG stores 16-bit samples high byte first: 0x12, 0x34 becomes 0x1234.
            image.m_Samples[at++] =
                depth == 16 ? static_cast<std::uint16_t>(rows[y][2 * i] << 8 | rows[y][2 * i + 1]) : rows[y][i];
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// Counts the rows that show all eight bars, in order and about equally wide. minWidth is the
// fewest pixels a run needs to count as a bar. A picture that is not 8-bit with at least three
// channels gives 0.
int RowsShowingBars(const CImage& screenshot, bool grey, int minWidth)
{
    if (screenshot.m_nChannels < 3 || screenshot.m_nBitDepth != 8) {
        return 0;
    }
    // Per channel. The nearest grey bars are 29 apart (255 and 226, for instance), so with 10
    // either way a pixel cannot match two bars.
    const int tolerance = 10;
    const auto barAt = [&](const std::uint16_t* pixel) {
        for (int k = 0; k < 8; ++k) {
            unsigned char want[3];
            BarColour(k, want);
            if (grey) {
                want[0] = want[1] = want[2] = BarGrey(k);
            }
            bool close = true;
            for (int c = 0; c < 3; ++c) {
                close = close && std::abs(static_cast<int>(pixel[c]) - want[c]) <= tolerance;
            }
            if (close) {
                return k;
            }
        }
        return -1;
    };
    int rows = 0;
    for (int y = 0; y < screenshot.m_nHeight; ++y) {
        // The row as runs of one bar each; pixels of no bar (edges, the page) end a run.
        struct CRun {
            int m_nBar;
            int m_nWidth;
        };
        std::vector<CRun> runs;
        const std::uint16_t* row =
            &screenshot.m_Samples[static_cast<std::size_t>(y) * screenshot.m_nWidth * screenshot.m_nChannels];
        for (int x = 0; x < screenshot.m_nWidth; ++x) {
            const int bar = barAt(row + static_cast<std::size_t>(x) * screenshot.m_nChannels);
            if (!runs.empty() && runs.back().m_nBar == bar) {
                ++runs.back().m_nWidth;
            } else {
                runs.push_back({bar, 1});
            }
        }
        // Short runs are the blends at the bars' edges, where the canvas is scaled: left out.
        std::vector<CRun> wide;
        for (const CRun& run : runs) {
            if (run.m_nBar >= 0 && run.m_nWidth >= minWidth) {
                wide.push_back(run);
            }
        }
        // Tries every start, because the page beside the picture may add wide runs of its own.
        // Written as first + 8 so that fewer than eight runs end the loop without an unsigned
        // wrap.
        for (std::size_t first = 0; first + 8 <= wide.size(); ++first) {
            bool inOrder = true;
            int narrowest = wide[first].m_nWidth;
            int widest = narrowest;
            for (int k = 0; k < 8 && inOrder; ++k) {
                inOrder = wide[first + k].m_nBar == k;
                narrowest = std::min(narrowest, wide[first + k].m_nWidth);
                widest = std::max(widest, wide[first + k].m_nWidth);
            }
            // The widest bar may be a quarter wider than the narrowest: 50 against 40 passes (200
            // <= 200), 51 does not (204).
            if (inOrder && widest * 4 <= narrowest * 5) {
                ++rows;
                // A row counts once, even if two pictures side by side both show the bars.
                break;
            }
        }
    }
    return rows;
}

}  // namespace camview_test
