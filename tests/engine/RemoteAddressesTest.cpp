#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/EngineState.h"
#include "engine/RemoteAddresses.h"

namespace {

std::string g_tableDir;

bool ReadFixture(std::vector<platform::TcpRow>& rows)
{
    return platform::ReadTcpTable(rows, g_tableDir);
}

bool Fails(std::vector<platform::TcpRow>& rows)
{
    rows.assign(1, platform::TcpRow{});
    return false;
}

std::string FromFixture(const std::string& name)
{
    g_tableDir = std::string(TARNHOLD_FIXTURES_DIR) + "/tcp/" + name;
    std::string ips = "stale";
    GetRemoteIPs(&ReadFixture, ips);
    return ips;
}

}  // namespace

TEST(RemoteAddresses, FromTcpTables)
{
    const struct {
        const char* fixture;
        const char* ips;
    } cases[] = {
        // Sorted by local port: .10 comes first, and is no reason to drop .1.
        {"two-clients", "192.0.2.10, 192.0.2.1"},
        {"same-client", "198.51.100.7"},
        {"listening-only", ""},
        // Time-wait and close-wait count; SYN sent and both kinds of SYN received do not.
        {"states", "203.0.113.5, 203.0.113.7"},
        // A connection to itself does not count, another loopback address does.
        {"loopback", "127.0.0.2"},
        // IPv6 clients never; an IPv4 client of a dual-stack listener, sorted among the IPv4 rows.
        {"ipv6", "192.0.2.33, 192.0.2.20"},
        {"no-tcp6", "192.0.2.40"},
    };
    for (const auto& c : cases) EXPECT_EQ(FromFixture(c.fixture), c.ips) << c.fixture;
}

TEST(RemoteAddresses, NoReaderOrAFailedReadGivesTheEmptyText)
{
    std::string ips = "stale";
    GetRemoteIPs(nullptr, ips);
    EXPECT_EQ(ips, "");
    ips = "stale";
    GetRemoteIPs(&Fails, ips);
    EXPECT_EQ(ips, "");
    EXPECT_EQ(FromFixture("no-such-dir"), "");
}

TEST(RemoteAddresses, LiveTableListsAClientOn127_0_0_2)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    ASSERT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const int server = ::accept(listener, nullptr, nullptr);

    // The live reader is named here: the global is the capture's, and a test that leaves another
    // reader behind in it must be told apart from a wrong live table.
    const TGetTcpTableFunc live = &platform::ReadTcpTable;
    EXPECT_EQ(g_GetExtendedTcpTable.load(), live) << "an earlier test left another TCP-table reader behind";
    std::string ips;
    GetRemoteIPs(live, ips);
    // Other connections of the machine may be listed as well; 127.0.0.2 stands as a whole address.
    const std::string list = ", " + ips + ", ";
    EXPECT_NE(list.find(", 127.0.0.2, "), std::string::npos) << ips;
    ::close(server);
    ::close(client);
    ::close(listener);
}
