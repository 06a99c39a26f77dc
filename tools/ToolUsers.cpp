// The password file of the tools that serve blocks over a network, with OpenSSL's PBKDF2 and HMAC.
#include "ToolUsers.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <sstream>

namespace camctl_tools {

namespace {

// Keeps user names with salted PBKDF2 hashes in a text file, one line of five ':' fields per user,
// and checks passwords against them. AddToolUser writes such a line; Load reads the whole file
// into m_Users and draws a new m_Secret; Verify answers from both. ParseBasicCredentials splits a
// Basic authorization header into a name and a password, the pair Verify takes. Until a Load has
// succeeded m_Secret is empty and Verify refuses everyone. m_Lock guards m_Secret and
// m_Remembered, but Verify reads m_Users without it, so Load must not run beside Verify.
constexpr char kScheme[] = "pbkdf2-sha256";
// The count for new lines and for unknown names in Verify. Each line stores its own count, so
// changing this one leaves existing lines usable while they stay within the two bounds below.
constexpr std::uint32_t kIterations = 600000;
constexpr std::uint32_t kFewestIterations = 100000;
// Bounds the time one Verify can take, and fits the int that Pbkdf2 casts the count to.
constexpr std::uint32_t kMostIterations = 100000000;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kMinPasswordLength = 8;
constexpr std::size_t kMaxPasswordLength = 1024;
// Counted from the last slow check; a remembered hit in Verify does not extend it.
constexpr auto kRememberedFor = std::chrono::minutes(5);

std::string Hex(const std::vector<unsigned char>& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

// Takes lower-case digits only, as Hex writes them: "5c" gives 5 << 4 | 12 = 92. Empty text
// succeeds with no bytes, so callers check the size themselves; after a bad digit, bytes holds
// what was decoded before it.
bool FromHex(const std::string& text, std::vector<unsigned char>& bytes)
{
    const auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    if (text.size() % 2 != 0) {
        return false;
    }
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return true;
}

bool Pbkdf2(const std::string& password, const std::vector<unsigned char>& salt, std::uint32_t iterations,
            std::vector<unsigned char>& hash)
{
    // This size is also the output length asked of PBKDF2 below.
    hash.assign(kHashBytes, 0);
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                             static_cast<int>(hash.size()), hash.data()) == 1;
}

bool SameBytes(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b)
{
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a hash matched. It reads a.size() bytes of both, hence the size check first.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The fields of a line, split at ':'.
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type colon = line.find(':', start);
        // At the last field colon is npos and substr stops at the end of the line. "a:b:" gives
        // three fields, the last empty, and an empty line gives one, so fields[0] exists for every
        // line.
        fields.push_back(line.substr(start, colon - start));
        if (colon == std::string::npos) {
            return fields;
        }
        start = colon + 1;
    }
}

// Whether line is a comment or empty, which the file keeps as it is.
bool IsRemark(const std::string& line) { return line.empty() || line[0] == '#'; }

// A user's line read into name and user: true; false with what is wrong with it.
bool ParseLine(const std::string& line, std::string& name, std::uint32_t& iterations, std::vector<unsigned char>& salt,
               std::vector<unsigned char>& hash, std::string& wrong)
{
    const std::vector<std::string> fields = Fields(line);
    if (fields.size() != 5 || fields[1] != kScheme) {
        wrong = std::string("not NAME:") + kScheme + ":ITERATIONS:SALT:HASH";
        return false;
    }
    if (!IsToolUserName(fields[0])) {
        wrong = "not a user name (1 to 64 letters, digits, '.', '_' or '-')";
        return false;
    }
    const std::string& rounds = fields[2];
    unsigned long long value = 0;
    // At most ten digits keeps std::stoull from throwing: 9999999999 fits in 64 bits. The range is
    // then checked on the wide value, before it is narrowed to 32 bits.
    const bool digits =
        !rounds.empty() && rounds.size() <= 10 && rounds.find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
        value = std::stoull(rounds);
    }
    if (!digits || value < kFewestIterations || value > kMostIterations) {
        wrong = "iterations must be " + std::to_string(kFewestIterations) + " to " + std::to_string(kMostIterations);
        return false;
    }
    if (!FromHex(fields[3], salt) || salt.size() < kSaltBytes || salt.size() > 64 || !FromHex(fields[4], hash) ||
        hash.size() != kHashBytes) {
        wrong = "the salt (16 to 64 bytes) or the hash (32 bytes) is not lower-case hexadecimal";
        return false;
    }
    // Set only when every field has passed; salt and hash may already be changed when the line is
    // refused.
    name = fields[0];
    iterations = static_cast<std::uint32_t>(value);
    return true;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Lets a file with CRLF line ends parse; otherwise the '\r' would count as a digit of the
        // hash and refuse the line.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

// Standard base64 with its padding: false for anything else.
bool DecodeBase64(const std::string& text, std::string& out)
{
    if (text.empty() || text.size() % 4 != 0) {
        return false;
    }
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // '=' is accepted only as the third or fourth character of the last group. Once one is
            // seen, any other character is refused, so "TQ=A" fails.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                values[k] = 0;
                ++padding;
                continue;
            }
            values[k] = padding > 0 ? -1 : Base64Value(c);
            if (values[k] < 0) {
                return false;
            }
        }
        // Four 6-bit values make three bytes: "TWFu" is 19, 22, 5, 46, together 0x4D616E, "Man".
        // Each '=' drops one byte from the end, so "TQ==" gives just "M".
        const unsigned int triple =
            static_cast<unsigned int>(values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3]);
        out += static_cast<char>(triple >> 16 & 0xFF);
        if (padding < 2) {
            out += static_cast<char>(triple >> 8 & 0xFF);
        }
        if (padding < 1) {
            out += static_cast<char>(triple & 0xFF);
        }
    }
    return true;
}

}  // namespace

// The allowed characters leave out ':', '#' and line breaks, so a name can neither split its line
// into more fields nor turn it into a remark.
bool IsToolUserName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxNameLength) {
        return false;
    }
    for (char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (!plain) {
            return false;
        }
    }
    return true;
}

bool CToolUsers::Load(const std::string& path, std::string& error)
{
    std::string text;
    if (!ReadPrivateFile(path, text, error)) {
        return false;
    }
    // Filled aside and moved into the members at the end, so a failed Load leaves the earlier
    // users and secret in force.
    std::map<std::string, CUser> users;
    const std::vector<std::string> lines = Lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (IsRemark(lines[i])) {
            continue;
        }
        std::string name;
        std::string wrong;
        CUser user;
        if (!ParseLine(lines[i], name, user.m_nIterations, user.m_Salt, user.m_Hash, wrong)) {
            error = path + ", line " + std::to_string(i + 1) + ": " + wrong;
            return false;
        }
        // emplace does not overwrite: a second line for the same name fails the whole load instead
        // of one of the two silently winning.
        if (!users.emplace(name, user).second) {
            error = path + ", line " + std::to_string(i + 1) + ": user " + name + " again";
            return false;
        }
    }
    if (users.empty()) {
        error = path + " names no user (add one with --add-user NAME --users " + path + ")";
        return false;
    }
    std::vector<unsigned char> secret(32);
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
        error = "no random bytes for the remembered passwords";
        return false;
    }
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Users = std::move(users);
    m_Secret = std::move(secret);
    // Entries made with the old secret could not match any more, and a password changed in the
    // file must not live on here.
    m_Remembered.clear();
    return true;
}

bool CToolUsers::Verify(const std::string& user, const std::string& password)
{
    // What a right password of this user is remembered by: a keyed hash of both, never the
    // password itself.
    std::vector<unsigned char> key(EVP_MAX_MD_SIZE);
    unsigned int keyLength = 0;
    // The zero byte keeps the two parts apart: "ab" with "c" and "a" with "bc" give different
    // messages.
    const std::string message = user + '\0' + password;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (m_Secret.empty() || HMAC(EVP_sha256(), m_Secret.data(), static_cast<int>(m_Secret.size()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(), key.data(),
                                     &keyLength) == nullptr) {
            return false;
        }
        // Cut to the digest's real length, 32 bytes for SHA-256, since SameBytes refuses vectors
        // of different sizes.
        key.resize(keyLength);
        const auto remembered = m_Remembered.find(user);
        // A miss, an expired entry or another password is not refused here; it goes on to the slow
        // hash, which decides.
        if (remembered != m_Remembered.end() && std::chrono::steady_clock::now() < remembered->second.m_Until &&
            SameBytes(remembered->second.m_Key, key)) {
            return true;
        }
    }
    // The slow hash outside the lock: other requests go on meanwhile. m_Users does not change
    // after Load.
    static const CUser kNobody = {kIterations, std::vector<unsigned char>(kSaltBytes, 0x5C),
                                  std::vector<unsigned char>(kHashBytes, 0)};
    const auto found = m_Users.find(user);
    // An unknown name is hashed against kNobody, so that it costs a full PBKDF2 run too and a
    // quick answer does not give away which names exist.
    const CUser& against = found != m_Users.end() ? found->second : kNobody;
    std::vector<unsigned char> hash;
    // The test for a known user comes last on purpose: placed first, it would skip the hash for
    // unknown names.
    const bool right = Pbkdf2(password, against.m_Salt, against.m_nIterations, hash) &&
                       SameBytes(hash, against.m_Hash) && found != m_Users.end();
    if (right) {
        std::lock_guard<std::mutex> lock(m_Lock);
        // Only right passwords get here, one entry per user, so wrong guesses cannot make the map
        // grow.
        m_Remembered[user] = CRemembered{key, std::chrono::steady_clock::now() + kRememberedFor};
    }
    return right;
}

// Adds the user or, where the name is already in the file, replaces the password. A CToolUsers
// that has loaded the file keeps the old one until its next Load.
bool AddToolUser(const std::string& path, const std::string& user, const std::string& password, std::string& error)
{
    if (!IsToolUserName(user)) {
        error = "\"" + user + "\" is not a user name: 1 to 64 letters, digits, '.', '_' or '-'";
        return false;
    }
    // The length 3 is needed because the literal starts with a zero byte and would otherwise make
    // an empty string. Sizes count bytes, so a UTF-8 letter may count as several.
    if (password.size() < kMinPasswordLength || password.size() > kMaxPasswordLength ||
        password.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) {
        error = "a password has " + std::to_string(kMinPasswordLength) + " to " + std::to_string(kMaxPasswordLength) +
                " characters, on one line";
        return false;
    }
    std::string text;
    // A missing file starts an empty one, but an existing file that cannot be read stops here,
    // before its other users would be overwritten.
    if (FileExists(path) && !ReadPrivateFile(path, text, error)) {
        return false;
    }
    std::vector<unsigned char> salt(kSaltBytes);
    std::vector<unsigned char> hash;
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 || !Pbkdf2(password, salt, kIterations, hash)) {
        error = "the password could not be hashed (no random bytes?)";
        return false;
    }
    const std::string line =
        user + ":" + kScheme + ":" + std::to_string(kIterations) + ":" + Hex(salt) + ":" + Hex(hash);
    std::string written;
    bool replaced = false;
    for (const std::string& old : Lines(text)) {
        const std::vector<std::string> fields = Fields(old);
        // The user's first line is replaced in place and further ones are dropped, which also
        // clears a duplicate that Load refuses. Remarks and other users' lines keep their text and
        // order.
        if (!IsRemark(old) && fields[0] == user) {
            if (!replaced) {
                written += line + "\n";
                replaced = true;
            }
            continue;
        }
        written += old + "\n";
    }
    if (!replaced) {
        written += line + "\n";
    }
    return ReplacePrivateFile(path, written, error);
}

bool ParseBasicCredentials(const std::string& header, std::string& user, std::string& password)
{
    std::string::size_type at = header.find_first_not_of(" \t");
    // Six is the five letters of "basic" and the blank after them, so header[at + 5] below is
    // within the text.
    if (at == std::string::npos || header.size() - at < 6) {
        return false;
    }
    std::string scheme = header.substr(at, 5);
    for (char& c : scheme) {
        // The scheme's name matches in any case, "BASIC" as well as "Basic".
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (scheme != "basic" || (header[at + 5] != ' ' && header[at + 5] != '\t')) {
        return false;
    }
    at = header.find_first_not_of(" \t", at + 5);
    const std::string::size_type end = header.find_last_not_of(" \t");
    if (at == std::string::npos || end < at) {
        return false;
    }
    std::string decoded;
    if (!DecodeBase64(header.substr(at, end - at + 1), decoded)) {
        return false;
    }
    // Split at the first colon: a user name has none, but a password may, so "cam1:a:b" gives
    // "cam1" and "a:b". Either part may be empty; both outputs stay untouched on every failure.
    const std::string::size_type colon = decoded.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

}  // namespace camctl_tools
