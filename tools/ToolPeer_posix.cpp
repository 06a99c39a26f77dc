// The user of the process at the other end of a TCP connection on Linux: its socket in /proc/net/tcp and tcp6.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ToolPeer.h"

namespace camctl_tools {

namespace {

// An address as IPv6 (an IPv4 one mapped: ::ffff:a.b.c.d) and a port, so that a socket of either
// family can be matched with one of the other (a dual-stack listener sees IPv4 peers mapped).
struct CEndpoint {
    unsigned char m_Address[16];
    unsigned int m_nPort;
    bool operator==(const CEndpoint& other) const
    {
        return m_nPort == other.m_nPort && std::memcmp(m_Address, other.m_Address, sizeof m_Address) == 0;
    }
};

void MapIpv4(const unsigned char ipv4[4], unsigned char out[16])
{
    std::memset(out, 0, 10);
    out[10] = 0xFF;
    out[11] = 0xFF;
    std::memcpy(out + 12, ipv4, 4);
}

bool EndpointOf(const sockaddr_storage& address, CEndpoint& endpoint)
{
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        MapIpv4(reinterpret_cast<const unsigned char*>(&in.sin_addr), endpoint.m_Address);
        endpoint.m_nPort = ntohs(in.sin_port);
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(endpoint.m_Address, &in6.sin6_addr, sizeof endpoint.m_Address);
        endpoint.m_nPort = ntohs(in6.sin6_port);
        return true;
    }
    return false;
}

// One hexadecimal digit's value, -1 for none.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// An address of the tables, "0100007F:1F90" (IPv4) or 32 digits and a port (IPv6). The kernel
// prints each 32-bit word of the address as the number its bytes make in this machine's order,
// so the words are read back into memory the same way.
bool ParseTableEndpoint(const std::string& text, CEndpoint& endpoint)
{
    const std::string::size_type colon = text.find(':');
    if (colon != 8 && colon != 32) {
        return false;
    }
    const std::size_t words = colon / 8;
    unsigned char bytes[16];
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t word = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            const int digit = HexDigit(text[w * 8 + i]);
            if (digit < 0) {
                return false;
            }
            word = word << 4 | static_cast<std::uint32_t>(digit);
        }
        std::memcpy(bytes + 4 * w, &word, sizeof word);
    }
    if (words == 1) {
        MapIpv4(bytes, endpoint.m_Address);
    } else {
        std::memcpy(endpoint.m_Address, bytes, sizeof endpoint.m_Address);
    }
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 4) {
        return false;
    }
    unsigned int value = 0;
    for (char c : port) {
        const int digit = HexDigit(c);
        if (digit < 0) {
            return false;
        }
        value = value << 4 | static_cast<unsigned int>(digit);
    }
    endpoint.m_nPort = value;
    return true;
}

// The states of a socket that is still the whole socket of its process: established, or closing
// its own end (FIN_WAIT1, FIN_WAIT2). A socket in TIME_WAIT has no owner any more (the table
// shows user 0 for it), nor has one that is only being set up.
bool IsOwnedState(const std::string& state) { return state == "01" || state == "04" || state == "05"; }

// Looks through one table for the socket at local with remote as its peer.
bool FindInTable(const char* path, const CEndpoint& local, const CEndpoint& remote, unsigned int& uid)
{
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localText, remoteText, state, queues, timer, retransmits, owner;
        fields >> slot >> localText >> remoteText >> state >> queues >> timer >> retransmits >> owner;
        CEndpoint from{};
        CEndpoint to{};
        if (!fields || !ParseTableEndpoint(localText, from) || !ParseTableEndpoint(remoteText, to) ||
            !(from == local) || !(to == remote) || !IsOwnedState(state)) {
            continue;
        }
        char* end = nullptr;
        const unsigned long value = std::strtoul(owner.c_str(), &end, 10);
        if (end == owner.c_str() || *end != '\0') {
            return false;
        }
        uid = static_cast<unsigned int>(value);
        return true;
    }
    return false;
}

}  // namespace

bool FindPeerUser(int sock, unsigned int& uid)
{
    sockaddr_storage ours{};
    sockaddr_storage theirs{};
    socklen_t oursLength = sizeof ours;
    socklen_t theirsLength = sizeof theirs;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0 ||
        ::getpeername(sock, reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0) {
        return false;
    }
    CEndpoint local{};
    CEndpoint remote{};
    if (!EndpointOf(ours, local) || !EndpointOf(theirs, remote)) {
        return false;
    }
    // The peer's socket has our remote end as its local one. Either table may hold it, whatever
    // our own family: an IPv6 socket may talk to an IPv4 one through a mapped address.
    return FindInTable("/proc/net/tcp", remote, local, uid) || FindInTable("/proc/net/tcp6", remote, local, uid);
}

}  // namespace camctl_tools
