#pragma once
// The kernel's TCP connection table, read from /proc/net/tcp and /proc/net/tcp6.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Connection states numbered as the classic TCP MIB numbers them (RFC 4022), so that
// "established or later" is a plain comparison with tcpEstablished.
enum class TcpState : uint8_t {
    tcpClosed = 1,
    tcpListen = 2,
    tcpSynSent = 3,
    tcpSynReceived = 4,
    tcpEstablished = 5,
    tcpFinWait1 = 6,
    tcpFinWait2 = 7,
    tcpCloseWait = 8,
    tcpClosing = 9,
    tcpLastAck = 10,
    tcpTimeWait = 11,
    tcpDeleteTcb = 12,
};

struct TcpRow {
    TcpState State = TcpState::tcpClosed;
    // IPv4 rows, IPv4-mapped IPv6 rows included, hold their address in the first four bytes.
    bool IPv4 = true;
    std::array<uint8_t, 16> LocalAddr{};
    uint16_t LocalPort = 0;
    std::array<uint8_t, 16> RemoteAddr{};
    uint16_t RemotePort = 0;
};

// Parses the text of a tcp (ipv6 false) or tcp6 table and appends its rows. Lines that do not
// parse are skipped. IPv4-mapped rows of tcp6 become IPv4 rows.
void ParseTcpTable(std::string_view text, bool ipv6, std::vector<TcpRow>& rows);

// Reads "tcp" and "tcp6" of procNetDir into rows (replacing what it held), in the kernel's order.
// A missing tcp6 (no IPv6 in the kernel) is no failure; false when "tcp" cannot be read.
bool ReadTcpTable(std::vector<TcpRow>& rows, const std::string& procNetDir);
// The live table of /proc/net.
bool ReadTcpTable(std::vector<TcpRow>& rows);

// Dotted decimal text of an IPv4 row's address ("192.0.2.1").
std::string IPv4ToText(const std::array<uint8_t, 16>& addr);

}  // namespace platform
