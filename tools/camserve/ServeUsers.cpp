// camserve's password file: reading it with its checks, and adding an entry.
#include "ServeUsers.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace camserve {

namespace {

// Counted in bytes; IsUserName admits ASCII characters only, so for a valid name this is also the
// number of characters.
constexpr std::size_t kMaxUserLength = 64;
// MD5 gives 16 bytes, written as two hex digits each: 32 characters.
constexpr std::size_t kHa1Length = 32;
// 1 << 20 is 1048576 bytes, the "1 MiB" that the error text in LoadUsers names; change both
// together.
constexpr off_t kMaxFileBytes = 1 << 20;

// Closes a file descriptor at the end of its scope.
class CFd {
public:
    // Takes ownership of fd. A negative value, as a failed open returns, is accepted and owns
    // nothing, so callers can construct first and test Get() afterwards.
    explicit CFd(int fd) : m_nFd(fd) {}
    ~CFd()
    {
        if (m_nFd >= 0) {
            ::close(m_nFd);
        }
    }
    // A copy would close the same descriptor number twice, and by then the number may belong to
    // another open file.
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_nFd; }
    // Gives up ownership without closing, so that AddUser can close the file itself and see the
    // result, which the destructor drops.
    int Release()
    {
        const int fd = m_nFd;
        m_nFd = -1;
        return fd;
    }

private:
    int m_nFd;
};

// Upper case is refused because DigestHa1 produces lower case. Empty text passes, so LoadUsers
// tests the length as well.
bool IsLowerHex(const std::string& text)
{
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string ModeText(mode_t mode)
{
    char text[8];
    // The mask drops the file type: 0100644 becomes "0644". Four octal digits and the terminating
    // zero fit in the 8 bytes.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The owner and mode of an open password file, as LoadUsers demands them: empty when it may be
// used, the reason otherwise.
std::string RefusalOf(const std::string& path, const struct stat& st)
{
    if (!S_ISREG(st.st_mode)) {
        return path + " is not a regular file";
    }
    if (st.st_uid != ::geteuid()) {
        return path + " belongs to another user";
    }
    // Any bit for group or others refuses the file: 0640 & 077 is 040, while 0600 and 0400 give 0.
    if ((st.st_mode & 077) != 0) {
        return path + " may be read or written by others (mode " + ModeText(st.st_mode) +
               "): it holds what logs a user in; chmod 600 " + path;
    }
    return std::string();
}

// Reads the whole of an open file of at most kMaxFileBytes.
bool ReadAll(int fd, std::string& text)
{
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        // A signal arrived before any byte was read; nothing is lost by asking again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        text.append(chunk, static_cast<std::size_t>(got));
        // Counts the bytes really read, so a file that grows meanwhile is stopped too. Exactly
        // 1048576 bytes still pass; one more fails.
        if (text.size() > static_cast<std::size_t>(kMaxFileBytes)) {
            return false;
        }
    }
}

bool WriteAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the data, so each turn continues behind what is already
        // written.
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// One line split at its colons into exactly three fields; false for another form.
bool SplitEntry(const std::string& line, std::string& user, std::string& realm, std::string& ha1)
{
    const std::string::size_type first = line.find(':');
    // Without a first colon the search must not go on: npos + 1 wraps to 0 and would start again
    // at the beginning of the line.
    const std::string::size_type second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos || line.find(':', second + 1) != std::string::npos) {
        return false;
    }
    // For "bob:camserve:HA1" the colons lie at 3 and 12, so the realm is the 8 characters from
    // index 4. Fields may come out empty; the callers check them.
    user = line.substr(0, first);
    realm = line.substr(first + 1, second - first - 1);
    ha1 = line.substr(second + 1);
    return true;
}

// The file's lines, without their line ends.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    // A line end at the very end of the file adds no empty last line, while empty lines in between
    // are kept, which keeps the line numbers in LoadUsers right.
    while (start < text.size()) {
        std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace

// A colon is not among the characters allowed, so a valid name cannot shift the fields that
// SplitEntry finds.
bool IsUserName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxUserLength) {
        return false;
    }
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-' || c == '@';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string DigestHa1(const std::string& user, const std::string& realm, const std::string& password)
{
    // The password may hold colons itself: it goes only into the digest, never into the file's
    // fields.
    const std::string text = user + ":" + realm + ":" + password;
    gchar* digest =
        g_compute_checksum_for_data(G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(text.data()), text.size());
    std::string ha1 = digest != nullptr ? digest : "";
    g_free(digest);
    return ha1;
}

// Opens first and then checks the open descriptor, so the file whose owner and mode are tested is
// the one that is read, even if the path is replaced in between. One malformed line refuses the
// whole file, and users is assigned only on success.
bool LoadUsers(const std::string& path, std::vector<CUserEntry>& users, std::string& error)
{
    CFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.Get() < 0) {
        error = "cannot open the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) {
        error = "cannot look at the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    error = RefusalOf(path, st);
    if (!error.empty()) {
        return false;
    }
    std::string text;
    if (!ReadAll(fd.Get(), text)) {
        error = "cannot read the password file " + path + " (or it is larger than 1 MiB)";
        return false;
    }
    std::vector<CUserEntry> found;
    int number = 0;
    for (const std::string& line : Lines(text)) {
        // Counts skipped lines too, so the number in the error is the one an editor shows.
        ++number;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::string user;
        std::string realm;
        std::string ha1;
        if (!SplitEntry(line, user, realm, ha1) || !IsUserName(user) || ha1.size() != kHa1Length || !IsLowerHex(ha1)) {
            error = path + " line " + std::to_string(number) +
                    ": not an entry \"user:realm:32 hex digits\" (camserve --add-user makes them)";
            return false;
        }
        // An entry of another realm must still be well formed, but is then passed over without an
        // error.
        if (realm == kRealm) {
            found.push_back(CUserEntry{user, ha1});
        }
    }
    if (found.empty()) {
        error = path + " holds no user of the realm \"" + std::string(kRealm) + "\" (camserve --add-user makes one)";
        return false;
    }
    users = found;
    return true;
}

// Collects the old lines except the user's own, appends the new entry, writes all of it to a
// temporary file and renames that over the old one. Every failure before the rename leaves the old
// file as it was.
bool AddUser(const std::string& path, const std::string& user, const std::string& password, std::string& error)
{
    if (!IsUserName(user)) {
        error = "\"" + user + "\" is not a user name: 1 to 64 letters, digits, '_', '.', '-' and '@'";
        return false;
    }
    if (password.empty()) {
        error = "the password is empty";
        return false;
    }
    // The old entries, kept as they are but for the user's own.
    std::string kept;
    CFd old(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (old.Get() >= 0) {
        struct stat st;
        if (::fstat(old.Get(), &st) != 0) {
            error = "cannot look at " + path + ": " + std::strerror(errno);
            return false;
        }
        error = RefusalOf(path, st);
        std::string text;
        if (!error.empty()) {
            return false;
        }
        if (!ReadAll(old.Get(), text)) {
            error = "cannot read " + path;
            return false;
        }
        for (const std::string& line : Lines(text)) {
            std::string lineUser;
            std::string realm;
            std::string ha1;
            // Every entry of this user and realm is dropped, duplicates included. Comments,
            // entries of other realms and lines that do not split stay.
            if (SplitEntry(line, lineUser, realm, ha1) && lineUser == user && realm == kRealm) {
                continue;
            }
            kept += line + "\n";
        }
    } else if (errno != ENOENT) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Beside the old file, hence normally on the same file system, which rename needs to replace
    // it in one step. A leftover of this name is removed first, since O_EXCL refuses an existing
    // file.
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    // The mode is given at creation, so the file is at no moment open to others; the umask can
    // only take bits away.
    CFd fresh(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fresh.Get() < 0) {
        error = "cannot make " + temporary + ": " + std::strerror(errno);
        return false;
    }
    const std::string entry = user + ":" + kRealm + ":" + DigestHa1(user, kRealm, password) + "\n";
    // The data is flushed before the rename, so that after a crash the name does not stand for a
    // file whose contents never reached the disk.
    const bool written = WriteAll(fresh.Get(), kept + entry) && ::fsync(fresh.Get()) == 0;
    const int closed = ::close(fresh.Release());
    // The order of the tests matters: rename runs only when writing, flushing and closing have all
    // succeeded.
    if (!written || closed != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace camserve
