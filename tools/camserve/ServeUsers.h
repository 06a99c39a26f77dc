// camserve's password file: the users that may open its streams, as RTSP digest authentication
// checks them, and the making of its entries.
#pragma once

#include <string>
#include <vector>

namespace camserve {

// The realm of camserve's digest authentication. A file's entries hold it: an entry made for
// another realm does not match.
constexpr char kRealm[] = "camserve";

// One user of the file: its name and the digest of "user:realm:password" (MD5, 32 lowercase hex
// digits, "HA1"), which is all that digest authentication needs of the password. The password
// itself is stored nowhere; but whoever reads HA1 can log in as that user to this realm, so the
// file is kept private (LoadUsers refuses one that others may read).
struct CUserEntry {
    std::string m_strUser;
    std::string m_strHa1;
};

// Whether name may name a user: 1 to 64 letters, digits, '_', '.', '-' and '@'.
bool IsUserName(const std::string& name);

// HA1 of user, realm and password, as digest authentication computes it.
std::string DigestHa1(const std::string& user, const std::string& realm, const std::string& password);

// Reads the password file: one entry per line, "user:realm:HA1" (the format of Apache's
// htdigest); empty lines and lines starting with '#' are skipped. True with the users of kRealm;
// false with the reason in error for a file that cannot be read, is not a regular file, belongs
// to another user or may be read or written by others (its mode has bits for group or others),
// has a line of another form or holds no user of kRealm.
bool LoadUsers(const std::string& path, std::vector<CUserEntry>& users, std::string& error);

// Adds user with password to the file (replacing an entry of the same user and realm), made
// with mode 0600 when it does not exist. The file is written anew beside the old one and renamed
// over it, so a reader sees the old file or the new one. False with the reason in error: a bad
// user name, an empty password, an existing file that LoadUsers would refuse for its owner or
// mode, or a failure to write.
bool AddUser(const std::string& path, const std::string& user, const std::string& password, std::string& error);

}  // namespace camserve
