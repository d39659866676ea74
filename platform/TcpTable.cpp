/*
 * Turns the kernel's text tables tcp and tcp6 into TcpRow values. ReadTcpTable reads each whole
 * file, ParseTcpTable splits it into lines and blank-separated fields, ParseEndpoint decodes the
 * hex addresses and ports, and MibStateFromKernel renumbers the state. Rows in tcp6 whose two
 * endpoints are IPv4-mapped become plain IPv4 rows, so a connection looks the same whichever table
 * it came from.
 */
#include "platform/TcpTable.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace {

// The kernel's state numbers (include/net/tcp_states.h) as MIB states; 0 for an unknown one.
uint8_t MibStateFromKernel(unsigned kernelState)
{
    // SYN_RECV and NEW_SYN_RECV both become 4, so a row cannot tell them apart.
    switch (kernelState) {
    case 1: return 5;    // ESTABLISHED
    case 2: return 3;    // SYN_SENT
    case 3: return 4;    // SYN_RECV
    case 4: return 6;    // FIN_WAIT1
    case 5: return 7;    // FIN_WAIT2
    case 6: return 11;   // TIME_WAIT
    case 7: return 1;    // CLOSE
    case 8: return 8;    // CLOSE_WAIT
    case 9: return 10;   // LAST_ACK
    case 10: return 2;   // LISTEN
    case 11: return 9;   // CLOSING
    case 12: return 4;   // NEW_SYN_RECV: a request socket, still in the handshake
    default: return 0;
    }
}

bool ParseHex32(std::string_view s, uint32_t& v)
{
    if (s.empty() || s.size() > 8) return false;
    // Requiring ptr at the end rejects any trailing character, and the limit of 8 digits keeps the
    // value within 32 bits.
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "0100007F:1F90": the kernel prints each 32-bit word of the address as the number it holds in
// host byte order, so storing the number back in host order gives the network-order bytes.
bool ParseEndpoint(std::string_view s, bool ipv6, std::array<uint8_t, 16>& addr, uint16_t& port)
{
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view a = s.substr(0, colon);
    const size_t words = ipv6 ? 4 : 1;
    if (a.size() != words * 8) return false;
    addr.fill(0);
    for (size_t i = 0; i < words; ++i) {
        uint32_t w = 0;
        if (!ParseHex32(a.substr(i * 8, 8), w)) return false;
        std::memcpy(addr.data() + i * 4, &w, 4);
    }
    uint32_t p = 0;
    const std::string_view ps = s.substr(colon + 1);
    if (ps.size() != 4 || !ParseHex32(ps, p)) return false;
    port = static_cast<uint16_t>(p);
    return true;
}

bool IsV4Mapped(const std::array<uint8_t, 16>& a)
{
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(a.data(), prefix, 12) == 0;
}

void ToV4(std::array<uint8_t, 16>& a)
{
    std::memmove(a.data(), a.data() + 12, 4);
    std::memset(a.data() + 4, 0, 12);
}

// Splits on blanks; at most n fields.
size_t Fields(std::string_view line, std::string_view* out, size_t n)
{
    size_t count = 0, i = 0;
    while (count < n) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // Returns fewer than n when the line ends first; anything past the nth field is ignored.
        if (i >= line.size()) break;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        out[count++] = line.substr(i, j - i);
        i = j;
    }
    return count;
}

bool ReadWholeFile(const std::string& path, std::string& out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // out is left unchanged when the file cannot be opened; a read error returns false with part
    // of the file already in out.
    out.clear();
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace

void ParseTcpTable(std::string_view text, bool ipv6, std::vector<TcpRow>& rows)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        // After a last line without a newline, end + 1 passes the text's size and ends the loop.
        pos = end + 1;

        // "sl: local remote st ..."; the heading line fails the checks below.
        std::string_view f[4];
        if (Fields(line, f, 4) != 4 || f[0].size() < 2 || f[0].back() != ':') continue;
        TcpRow row;
        uint32_t st = 0;
        if (!ParseEndpoint(f[1], ipv6, row.LocalAddr, row.LocalPort) ||
            !ParseEndpoint(f[2], ipv6, row.RemoteAddr, row.RemotePort) || f[3].size() != 2 ||
            !ParseHex32(f[3], st))
            continue;
        const uint8_t mib = MibStateFromKernel(st);
        // A state number the mapping does not know drops the row.
        if (mib == 0) continue;
        row.State = static_cast<TcpState>(mib);
        row.IPv4 = !ipv6;
        // Both ends must be mapped; a socket listening on the IPv6 any-address has all-zero
        // addresses, not mapped ones, so it stays an IPv6 row.
        if (ipv6 && IsV4Mapped(row.LocalAddr) && IsV4Mapped(row.RemoteAddr)) {
            ToV4(row.LocalAddr);
            ToV4(row.RemoteAddr);
            row.IPv4 = true;
        }
        rows.push_back(row);
    }
}

bool ReadTcpTable(std::vector<TcpRow>& rows, const std::string& procNetDir)
{
    rows.clear();
    std::string text;
    // rows is cleared first and tcp must be readable; a missing or unreadable tcp6 still counts as
    // success, leaving only the IPv4 rows.
    if (!ReadWholeFile(procNetDir + "/tcp", text)) return false;
    ParseTcpTable(text, false, rows);
    if (ReadWholeFile(procNetDir + "/tcp6", text)) ParseTcpTable(text, true, rows);
    return true;
}

bool ReadTcpTable(std::vector<TcpRow>& rows)
{
    return ReadTcpTable(rows, "/proc/net");
}

std::string IPv4ToText(const std::array<uint8_t, 16>& addr)
{
    std::string s;
    for (int i = 0; i < 4; ++i) {
        if (i) s += '.';
        s += std::to_string(addr[static_cast<size_t>(i)]);
    }
    return s;
}

}  // namespace platform
