/*
 * Tests the parser of the kernel's TCP connection tables and the reader of its two files. The
 * first tests feed hand-built rows through Parse to cover address, port and state decoding,
 * rejected lines and IPv4-mapped rows of the IPv6 table. ReadTcpTable is tried on fixture folders
 * and an empty one. The last two tests open real loopback connections from a chosen source address
 * and look for the accepted side among the rows read from the running kernel.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/TcpTable.h"
#include "support/TestSupport.h"

using platform::TcpRow;
using platform::TcpState;

namespace {

// The header line is there to show that the parser passes over it like any other line that is not
// a row.
const char* const kHead = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when\n";

// Only the local and remote fields and the state vary. The queue, timer and inode columns are
// fixed filler that the parser must get past.
std::string Row(const std::string& local, const std::string& remote, const std::string& st)
{
    return "   0: " + local + " " + remote + " " + st + " 00000000:00000000 00:00000000 00000000     0        0 1 1\n";
}

std::vector<TcpRow> Parse(const std::string& text, bool ipv6)
{
    std::vector<TcpRow> rows;
    platform::ParseTcpTable(text, ipv6, rows);
    return rows;
}

// Formats a 16-byte address in standard IPv6 text, so the expected values can be written as
// ordinary literals.
std::string Addr6(const std::array<uint8_t, 16>& a)
{
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
}

}  // namespace

// Addresses are hex words as the host stores them. On a little-endian machine "0500000A" holds the
// bytes 0A 00 00 05, which is 10.0.0.5. Ports are plain hex: 0050 is 80 and D431 is 54321.
TEST(TcpTable, DecodesAddressesPortsAndStateOfARow)
{
    // 10.0.0.5:80 <- 192.0.2.1:54321, established
    const auto rows = Parse(std::string(kHead) + Row("0500000A:0050", "010200C0:D431", "01"), false);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].IPv4);
    EXPECT_EQ(platform::IPv4ToText(rows[0].LocalAddr), "10.0.0.5");
    EXPECT_EQ(rows[0].LocalPort, 80);
    EXPECT_EQ(platform::IPv4ToText(rows[0].RemoteAddr), "192.0.2.1");
    EXPECT_EQ(rows[0].RemotePort, 54321);
    EXPECT_EQ(rows[0].State, TcpState::tcpEstablished);
}

// Both 03 and 0C map to tcpSynReceived, so two kernel codes share one MIB state. Rows here have no
// header line, and they still parse.
TEST(TcpTable, KernelStatesBecomeMibStates)
{
    const struct {
        const char* kernel;
        TcpState mib;
    } cases[] = {
        {"01", TcpState::tcpEstablished}, {"02", TcpState::tcpSynSent},     {"03", TcpState::tcpSynReceived},
        {"04", TcpState::tcpFinWait1},    {"05", TcpState::tcpFinWait2},    {"06", TcpState::tcpTimeWait},
        {"07", TcpState::tcpClosed},      {"08", TcpState::tcpCloseWait},   {"09", TcpState::tcpLastAck},
        {"0A", TcpState::tcpListen},      {"0B", TcpState::tcpClosing},     {"0C", TcpState::tcpSynReceived},
    };
    for (const auto& c : cases) {
        const auto rows = Parse(Row("0100007F:0050", "0200007F:0051", c.kernel), false);
        ASSERT_EQ(rows.size(), 1u) << c.kernel;
        EXPECT_EQ(rows[0].State, c.mib) << c.kernel;
    }
}

TEST(TcpTable, SkipsLinesThatDoNotParse)
{
    const std::string text = std::string(kHead) +
                             Row("0100007F:0050", "0200007F:0051", "0D") +       // unknown state
                             Row("0100007F:0050", "0200007F:0051", "1") +        // short state
                             Row("0100007F:50", "0200007F:0051", "01") +         // short port
                             Row("100007F:0050", "0200007F:0051", "01") +        // short address
                             Row("0100007G:0050", "0200007F:0051", "01") +       // not hex
                             "   7: 0100007F:0050 0200007F:0051\n" +              // no state
                             "garbage\n\n" +
                             Row("0100007F:0050", "0300007F:0052", "01");        // the one good row, no final LF
    // Dropping the last character removes the final newline, so the last row must be accepted
    // without a line end.
    const auto rows = Parse(text.substr(0, text.size() - 1), false);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(platform::IPv4ToText(rows[0].RemoteAddr), "127.0.0.3");
    // An IPv4 row in a tcp6 table has the wrong address length.
    EXPECT_TRUE(Parse(Row("0100007F:0050", "0200007F:0051", "01"), true).empty());
}

TEST(TcpTable, Ipv4MappedRowsOfTcp6AreIpv4Rows)
{
    // A tcp6 address is four such words. The rows whose first 96 bits are the mapped prefix are
    // reported as IPv4, with the last word as the address.
    const std::string text =
        std::string(kHead) +
        // ::ffff:10.0.0.5:22 <- ::ffff:192.0.2.33:50002
        Row("0000000000000000FFFF00000500000A:0016", "0000000000000000FFFF0000210200C0:C352", "01") +
        // [2001:db8::5]:80 <- [2001:db8::1]:50001
        Row("B80D0120000000000000000005000000:0050", "B80D0120000000000000000001000000:C351", "01");
    const auto rows = Parse(text, true);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].IPv4);
    EXPECT_EQ(platform::IPv4ToText(rows[0].LocalAddr), "10.0.0.5");
    EXPECT_EQ(platform::IPv4ToText(rows[0].RemoteAddr), "192.0.2.33");
    EXPECT_EQ(rows[0].RemotePort, 50002);
    EXPECT_FALSE(rows[1].IPv4);
    EXPECT_EQ(Addr6(rows[1].LocalAddr), "2001:db8::5");
    EXPECT_EQ(Addr6(rows[1].RemoteAddr), "2001:db8::1");
}

TEST(TcpTable, ReadsBothFilesAndNeedsOnlyTcp)
{
    std::vector<TcpRow> rows;
    // The argument is a folder holding tcp and tcp6. The row counts show that each call replaces
    // the vector's contents rather than adding to them.
    ASSERT_TRUE(platform::ReadTcpTable(rows, std::string(TARNHOLD_FIXTURES_DIR) + "/tcp/ipv6"));
    EXPECT_EQ(rows.size(), 4u);  // one from tcp, three from tcp6
    ASSERT_TRUE(platform::ReadTcpTable(rows, std::string(TARNHOLD_FIXTURES_DIR) + "/tcp/no-tcp6"));
    EXPECT_EQ(rows.size(), 1u);
    testsupport::TempDir empty;
    // A folder without a tcp file fails, and rows is left empty, not holding the previous call's
    // rows.
    EXPECT_FALSE(platform::ReadTcpTable(rows, empty.Path()));
    EXPECT_TRUE(rows.empty());
}

namespace {

// Closes the descriptor when it leaves scope, so a failed assertion cannot leak sockets. A
// negative value from a failed call is not closed.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { if (fd >= 0) ::close(fd); }
};

// Only established IPv4 rows count. A connection appears twice in the table, and matching the
// local port against the listener's port picks the server's side.
bool HasRow(const std::vector<TcpRow>& rows, const std::string& local, uint16_t lport, const std::string& remote)
{
    return std::any_of(rows.begin(), rows.end(), [&](const TcpRow& r) {
        return r.IPv4 && r.State == TcpState::tcpEstablished && platform::IPv4ToText(r.LocalAddr) == local &&
               r.LocalPort == lport && platform::IPv4ToText(r.RemoteAddr) == remote;
    });
}

// Connects from clientAddr to 127.0.0.1:port.
int ConnectFrom(const char* clientAddr, uint16_t port)
{
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, clientAddr, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(c, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(c);
        return -1;
    }
    return c;
}

// Listens on the bound socket: the port it was given, 0 when it cannot listen.
uint16_t Listen(int listener)
{
    if (::listen(listener, 4) != 0) return 0;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // The listener was bound with port 0, so the kernel chose one. getsockname is the only way to
    // learn it, for either address family.
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// A connection from clientAddr to the listener, accepted, is in the kernel's table as an IPv4 row
// from clientAddr to 127.0.0.1.
void ExpectConnectionListed(int listener, uint16_t port, const char* clientAddr)
{
    // The connection is accepted before the table is read. The expected row is from the listener's
    // address and port back to clientAddr.
    Fd client(ConnectFrom(clientAddr, port));
    ASSERT_GE(client.fd, 0);
    Fd server(::accept(listener, nullptr, nullptr));
    std::vector<TcpRow> rows;
    ASSERT_TRUE(platform::ReadTcpTable(rows));
    EXPECT_TRUE(HasRow(rows, "127.0.0.1", port, clientAddr));
}

}  // namespace

TEST(TcpTable, LiveKernelListsAConnectionFrom127_0_0_2)
{
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const uint16_t port = Listen(listener.fd);
    ASSERT_NE(port, 0);
    ExpectConnectionListed(listener.fd, port, "127.0.0.2");
}

TEST(TcpTable, LiveKernelShowsIpv4ClientsOfADualStackListenerAsIpv4)
{
    Fd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.fd < 0) GTEST_SKIP() << "no IPv6";
    // With IPV6_V6ONLY off, the IPv6 socket also takes IPv4 clients. The kernel lists them in tcp6
    // with mapped addresses, which must come back as IPv4 rows.
    int off = 0;
    ::setsockopt(listener.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) GTEST_SKIP() << "no IPv6";
    const uint16_t port = Listen(listener.fd);
    ASSERT_NE(port, 0);
    ExpectConnectionListed(listener.fd, port, "127.0.0.3");
}
