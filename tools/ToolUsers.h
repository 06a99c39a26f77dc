// The password file of the tools that serve blocks over a network: its users, their salted slow hashes, and checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace camctl_tools {

// A password file holds one user a line:
//
//     NAME:pbkdf2-sha256:ITERATIONS:SALT:HASH
//
// NAME is 1 to 64 letters, digits, '.', '_' or '-'; the hash is PBKDF2-HMAC-SHA256 of the
// password with the salt (16 random bytes of the user's own) over ITERATIONS rounds (600,000 as
// AddToolUser writes it; a line of fewer than 100,000 is refused), SALT and HASH in lower-case
// hexadecimal. Lines that start with '#' and empty lines are left alone. The file must be a
// regular file of the user who runs the tool, readable and writable by that user alone (no
// group or other permission bits): anyone who can read it can try passwords against it at leisure.
//
// Threads: Load before the server starts; Verify from any thread (a lock guards what it
// remembers).
class CToolUsers {
public:
    CToolUsers() = default;
    CToolUsers(const CToolUsers&) = delete;
    CToolUsers& operator=(const CToolUsers&) = delete;

    // Reads the file: true; false with the reason (missing, not this user's, readable by others,
    // a line that is no user) and nothing taken.
    bool Load(const std::string& path, std::string& error);
    std::size_t Count() const { return m_Users.size(); }

    // Whether password is user's. The hash is computed for an unknown user too (against a salt
    // of no user), so that the time taken does not tell which names exist, and compared in
    // constant time. A password found right is remembered for a few minutes, keyed by a keyed
    // hash of its own (a client that sends it with every request does not pay the slow hash
    // every time).
    bool Verify(const std::string& user, const std::string& password);

private:
    struct CUser {
        std::uint32_t m_nIterations;
        std::vector<unsigned char> m_Salt;
        std::vector<unsigned char> m_Hash;
    };
    struct CRemembered {
        std::vector<unsigned char> m_Key;
        std::chrono::steady_clock::time_point m_Until;
    };

    std::map<std::string, CUser> m_Users;
    std::mutex m_Lock;
    std::vector<unsigned char> m_Secret;  // random, this process's: keys what Verify remembers
    std::map<std::string, CRemembered> m_Remembered;
};

// Whether name may name a user of a password file (see above).
bool IsToolUserName(const std::string& name);

// Adds user with password to the password file at path, or replaces the user's line, keeping the
// other lines: true; false with the reason (a bad name, an empty or too long password, a file
// that is not this user's or readable by others, one that cannot be written). A new file is
// made readable and writable by this user alone; the file is replaced as a whole (written beside
// it, then renamed), so that a reader never sees half of it.
bool AddToolUser(const std::string& path, const std::string& user, const std::string& password, std::string& error);

// Reads a new password: from the terminal, not echoed, asked twice (prompts on standard error),
// when standard input is one; otherwise the first line of standard input. True with password
// set; false with the reason. Never from the command line or the environment.
bool ReadNewPassword(const std::string& user, std::string& password, std::string& error);

// The user and password of an HTTP (or RTSP) Authorization header of the Basic scheme
// ("Basic " and base64 of "user:password"): true with both set; false when it is of another
// scheme or malformed.
bool ParseBasicCredentials(const std::string& header, std::string& user, std::string& password);

// ---- What the files above need of the system (ToolUsers_posix.cpp) ---------------------------

// Reads the whole password file at path after checking that it is a regular file of this user
// with no group or other permission bits: true with text; false with the reason.
bool ReadPrivateFile(const std::string& path, std::string& text, std::string& error);
// Whether a file exists at path (followed through links).
bool FileExists(const std::string& path);
// Writes text as the whole new content of path: a file of this user's readable by this user
// alone, written beside path and renamed over it. True; false with the reason.
bool ReplacePrivateFile(const std::string& path, const std::string& text, std::string& error);

}  // namespace camctl_tools
