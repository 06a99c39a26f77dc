// The password file on POSIX systems: its owner and permissions, its replacement, and a password read from the
// terminal.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ToolUsers.h"

namespace camctl_tools {

namespace {

// The cap of 1 MiB (1,048,576 bytes) that ReadPrivateFile puts on a password file.
constexpr off_t kMaxFileBytes = 1 << 20;

// Closes a descriptor at the end of its scope.
class CDescriptor {
public:
    // Takes ownership of fd. A negative one, from a failed open or mkstemp, is accepted, and the
    // destructor then closes nothing.
    explicit CDescriptor(int fd) : m_nFd(fd) {}
    ~CDescriptor()
    {
        if (m_nFd >= 0) {
            ::close(m_nFd);
        }
    }
    // A copy would close the same number twice, the second time perhaps a descriptor opened since.
    CDescriptor(const CDescriptor&) = delete;
    CDescriptor& operator=(const CDescriptor&) = delete;
    int Get() const { return m_nFd; }
    // Hands the descriptor over, so that the destructor leaves it alone; ReplacePrivateFile needs
    // this to see the result of close itself.
    int Release()
    {
        const int fd = m_nFd;
        m_nFd = -1;
        return fd;
    }

private:
    int m_nFd;
};

// Turns the terminal's echo off for its scope.
class CNoEcho {
public:
    explicit CNoEcho(int fd) : m_nFd(fd)
    {
        // m_bSet ends up true only when the settings were both read and changed, so the destructor
        // never writes back settings that were not saved.
        m_bSet = ::tcgetattr(fd, &m_Saved) == 0;
        if (m_bSet) {
            termios quiet = m_Saved;
            quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
            // The Enter key still moves the cursor on, so the next prompt starts on a fresh line.
            quiet.c_lflag |= ECHONL;
            // TCSAFLUSH also throws away input typed but not yet read, so keys hit before the
            // prompt do not enter the password.
            m_bSet = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~CNoEcho()
    {
        if (m_bSet) {
            ::tcsetattr(m_nFd, TCSAFLUSH, &m_Saved);
        }
    }
    CNoEcho(const CNoEcho&) = delete;
    CNoEcho& operator=(const CNoEcho&) = delete;
    bool Set() const { return m_bSet; }

private:
    int m_nFd;
    termios m_Saved{};
    bool m_bSet = false;
};

// One line of fd without its line end, at most limit bytes: false at the end of input first.
bool ReadLine(int fd, std::string& line, std::size_t limit)
{
    line.clear();
    for (;;) {
        // One byte a read, so that nothing after the line end is consumed: the next call finds the
        // next line whole.
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A last line without a line end still counts; a read error is treated like the end of
        // input.
        if (n <= 0) {
            return !line.empty();
        }
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return true;
        }
        // Bytes past the limit are read but dropped, so the rest of a long line is not taken for
        // the next one.
        if (line.size() < limit) {
            line += c;
        }
    }
}

// Uses errno, so call it right after the failure, before unlink or another call can change it.
std::string Reason(const std::string& path, const char* what)
{
    return path + ": " + what + ": " + std::strerror(errno);
}

}  // namespace

bool ReadPrivateFile(const std::string& path, std::string& text, std::string& error)
{
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging. The checks below use the
    // descriptor, not the path, so they concern the very file that is read, even if the path is
    // replaced meanwhile.
    CDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0) {
        error = Reason(path, "cannot be read");
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        error = path + " belongs to another user (uid " + std::to_string(st.st_uid) +
                "): a password file must be this user's own";
        return false;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        // Three octal digits, as chmod takes them: a file of mode 0644 shows as "644".
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned int>(st.st_mode & 0777));
        error = path + " may be read or written by others (mode " + mode + "): chmod 600 " + path;
        return false;
    }
    if (st.st_size > kMaxFileBytes) {
        error = path + " is larger than a password file may be (1 MiB)";
        return false;
    }
    text.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = Reason(path, "cannot be read");
            return false;
        }
        if (n == 0 || text.size() > static_cast<std::size_t>(kMaxFileBytes)) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

bool FileExists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool ReplacePrivateFile(const std::string& path, const std::string& text, std::string& error)
{
    // Beside the file, so that the rename stays on one file system; mkstemp makes it 0600.
    std::string temporary = path + ".XXXXXX";
    // mkstemp writes the name it chose over the X's in place, so temporary then names the real
    // file for messages and unlink.
    CDescriptor fd(::mkstemp(&temporary[0]));
    if (fd.Get() < 0) {
        error = Reason(temporary, "cannot be made");
        return false;
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd.Get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = Reason(temporary, "cannot be written");
            ::unlink(temporary.c_str());
            return false;
        }
        // A write may take only part: if 4096 of 5000 bytes went out, the next one starts at
        // offset 4096 with 904 left.
        written += static_cast<std::size_t>(n);
    }
    // The content is synced before the rename, so that path does not come to name a file whose
    // data has yet to reach the disk.
    const bool synced = ::fchmod(fd.Get(), S_IRUSR | S_IWUSR) == 0 && ::fsync(fd.Get()) == 0;
    const int closed = ::close(fd.Release());
    // The rename comes last and only after every earlier step succeeded; until then the old file
    // stays untouched.
    if (!synced || closed != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = Reason(path, "cannot be replaced");
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool ReadNewPassword(const std::string& user, std::string& password, std::string& error)
{
    constexpr std::size_t kLimit = 4096;
    if (::isatty(STDIN_FILENO) != 1) {
        // Fails only when input ends before any byte; an empty line returns true with an empty
        // password.
        if (!ReadLine(STDIN_FILENO, password, kLimit)) {
            error = "no password on standard input (one line)";
            return false;
        }
        return true;
    }
    // Lives until the function returns, so the echo comes back on every way out and covers both
    // entries.
    CNoEcho quiet(STDIN_FILENO);
    if (!quiet.Set()) {
        error = "the terminal's echo cannot be turned off";
        return false;
    }
    std::string again;
    std::fprintf(stderr, "Password for %s: ", user.c_str());
    std::fflush(stderr);
    const bool first = ReadLine(STDIN_FILENO, password, kLimit);
    std::fprintf(stderr, "Again: ");
    std::fflush(stderr);
    if (!first || !ReadLine(STDIN_FILENO, again, kLimit)) {
        error = "no password given";
        return false;
    }
    // On a mismatch password still holds the first entry; callers must go by the result.
    if (again != password) {
        error = "the two passwords differ";
        return false;
    }
    return true;
}

}  // namespace camctl_tools
