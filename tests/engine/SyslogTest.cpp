/*
 * Tests the syslog side of alerts: the mapping between severity names and values, and SendSyslog,
 * which sends one datagram to the server named in g_Config's SyslogSettings. The fixture binds a
 * loopback UDP socket on a port the kernel picks, points the configuration at it and reads back
 * each datagram. SetTime pins the clock so the header's timestamp is known, and TearDown clears
 * g_Config and the clock for the next test.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "engine/Alerts.h"
#include "engine/EngineState.h"
#include "engine/TarnholdConfig.h"
#include "foundation/SysUtils.h"

TEST(SyslogLevels, NamesAndValues)
{
    // Names match without regard to case, so "ERROR" and "warnning" both work. The last three
    // names, "Warning", the empty name and "Informational", match none of the levels and give
    // slCritical.
    const struct {
        const char* name;
        TIdSyslogSeverity level;
    } fromName[] = {
        {"Information", slInformational}, {"warnning", slWarning}, {"ERROR", slError},
        {"Critical", slCritical},         {"EMERGENCY", slEmergency},
        {"Warning", slCritical},          {"", slCritical},         {"Informational", slCritical},
    };
    for (const auto& c : fromName) EXPECT_EQ(SyslogLevelFromName(c.name), c.level) << c.name;

    const struct {
        int level;
        const char* name;
    } toName[] = {
        {0, "Emergency"}, {1, ""}, {2, "Critical"}, {3, "Error"}, {4, "Warnning"}, {5, ""}, {6, "Information"}, {7, ""},
    };
    for (const auto& c : toName) EXPECT_EQ(SyslogLevelName(static_cast<TIdSyslogSeverity>(c.level)), c.name) << c.level;
}

namespace {

// A syslog server on the loopback: a UDP socket and the configuration that points at it.
class Syslog : public ::testing::Test {
protected:
    void Listen(int family)
    {
        FSocket = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(FSocket, 0);
        // ss starts zeroed, so the port is 0 and bind takes any free port; getsockname then reads
        // back the port chosen.
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            inet_pton(AF_INET, "127.0.0.1", &a->sin_addr);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        }
        ASSERT_EQ(::bind(FSocket, reinterpret_cast<sockaddr*>(&ss), len), 0);
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&ss), &len);
        const uint16_t port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                                      : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
        // Config is what SetUp made g_Config, so from here the sender is pointed at this socket.
        Config.SyslogSettings().SetServer(family == AF_INET ? "127.0.0.1" : "::1");
        Config.SyslogSettings().SetPort(port);
        Config.SyslogSettings().SetEnabled(true);
    }
    void SetUp() override { g_Config = &Config; }
    void TearDown() override
    {
        g_Config = nullptr;
        ResetClock();
        if (FSocket >= 0) ::close(FSocket);
    }
    std::string Receive()
    {
        pollfd p{FSocket, POLLIN, 0};
        // Waits at most 5 s. The two markers make a missing or failed datagram fail the comparison
        // instead of hanging the test.
        if (::poll(&p, 1, 5000) != 1) return "(nothing)";
        char buf[65536];
        const ssize_t n = ::recv(FSocket, buf, sizeof buf, 0);
        return n < 0 ? "(error)" : std::string(buf, static_cast<size_t>(n));
    }
    // "<PRI>Mmm dd hh:nn:ss " + host + " " + rest; the host is one word without a domain.
    static void ExpectDatagram(const std::string& got, const std::string& head, const std::string& rest)
    {
        ASSERT_EQ(got.compare(0, head.size(), head), 0) << got;
        // The host runs from the end of the header to the next blank, so everything after that
        // blank must equal rest exactly.
        const size_t blank = got.find(' ', head.size());
        ASSERT_NE(blank, std::string::npos) << got;
        const std::string host = got.substr(head.size(), blank - head.size());
        EXPECT_FALSE(host.empty());
        EXPECT_EQ(got.substr(blank + 1), rest);
    }

    TTarnholdConfig Config;
    int FSocket = -1;
};

void SetTime(int year, int month, int day, int hour, int minute, int second)
{
    // The clock returns this same moment on every call until TearDown's ResetClock.
    const TDateTime t = EncodeDateTime(year, month, day, hour, minute, second, 0);
    SetClock({[t] { return t; }, nullptr});
}

}  // namespace

TEST_F(Syslog, DatagramCarriesPriorityTimeHostAndTaggedText)
{
    Listen(AF_INET);
    const std::string line = "2026-03-05 14:07:09|/srv/www|index.htm|2|192.0.2.1";
    // The priority is 32 plus the severity: Critical 2 gives <34>, Error 3 gives <35>, Emergency 0
    // gives <32> and Informational 6 gives <38>. Level 200 is sent as Critical. A day below 10 is
    // padded with a blank, as in "Mar  5", so the timestamp keeps its width.
    const struct {
        TIdSyslogSeverity level;
        int day;
        const char* head;
    } cases[] = {
        {slCritical, 5, "<34>Mar  5 14:07:09 "},
        {slError, 5, "<35>Mar  5 14:07:09 "},
        {slEmergency, 15, "<32>Mar 15 14:07:09 "},
        {slInformational, 15, "<38>Mar 15 14:07:09 "},
        {static_cast<TIdSyslogSeverity>(200), 5, "<34>Mar  5 14:07:09 "},  // a hand-edited level
    };
    for (const auto& c : cases) {
        Config.SyslogSettings().SetLevel(c.level);
        SetTime(2026, 3, c.day, 14, 7, 9);
        SendSyslog("TRH", line);
        // The message is the tag, a colon and then the line unchanged.
        ExpectDatagram(Receive(), c.head, "TRH:" + line);
    }
}

TEST_F(Syslog, ControlCharactersCannotStartALineOfTheirOwn)
{
    // The same framing must hold over IPv6.
    Listen(AF_INET6);
    SetTime(2026, 12, 1, 0, 0, 0);
    // Each control character (CR, LF, tab and DEL here) becomes '#' followed by its three octal
    // digits, so the forged header stays inside the one line; CR, 13, is written #015.
    SendSyslog("TRH", "a\r\nDec  1 00:00:00 forged TRH:x\tb\x7F|");
    ExpectDatagram(Receive(), "<34>Dec  1 00:00:00 ", "TRH:a#015#012Dec  1 00:00:00 forged TRH:x#011b#177|");
}

TEST_F(Syslog, FailuresRaiseTheirOwnError)
{
    // An empty server name, and then no configuration at all, must each raise ESyslogError; no
    // socket is bound in this test.
    Config.SyslogSettings().SetServer("");
    EXPECT_THROW(SendSyslog("TRH", "x"), ESyslogError);
    g_Config = nullptr;
    EXPECT_THROW(SendSyslog("TRH", "x"), ESyslogError);
}
