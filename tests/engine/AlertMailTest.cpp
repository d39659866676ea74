/*
 * Tests alert mail against a local SMTP test server that records each message and command for the
 * test to query. The fixture registers a window whose system-message handler collects the lines a
 * user would see, and a debug sink, so every test can check what was reported and that the
 * password never leaks. The cases cover the envelope and headers, login only after STARTTLS, TLS
 * failures, time-outs, header folding and line limits, Message-IDs, server refusals, and line
 * breaks in addresses and the subject. The last two tests call BuildAlertMail directly, without a
 * server.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "engine/Alerts.h"
#include "engine/EngineState.h"
#include "engine/SysMsg.h"
#include "foundation/DebugLog.h"
#include "support/SmtpServer.h"
#include "support/HttpsServer.h"
#include "support/TestSupport.h"

namespace {

using testsupport::TRecord;

// Long enough for several encoded words, with three-byte characters at their borders.
const char* const kLongSubject = "Tarnhold 資料防護通知郵件 xx 資料防護通知郵件資料防護通知郵件 x 資料防護通知郵件";

// The test CA and server certificates shared with the HTTPS tests.
const testsupport::TTestCerts& Certs() { return testsupport::TestCerts(); }

using testsupport::One;
using testsupport::TSmtpServer;

// N addresses of the three kinds people type: bare, with a name, with a Chinese name (which goes
// as encoded words).
std::vector<std::string> Addresses(const std::string& Prefix, int N)
{
    std::vector<std::string> out;
    for (int i = 0; i < N; ++i) {
        const std::string a = Prefix + std::to_string(i) + "@example.test";
        const std::string n = std::to_string(i);
        out.push_back(i % 3 == 0 ? a : i % 3 == 1 ? "User " + n + " <" + a + ">" : "管理員 " + n + " <" + a + ">");
    }
    return out;
}

std::string Joined(const std::vector<std::string>& Items)
{
    std::string out;
    // {"a", "b"} gives "a, b", and an empty list gives "".
    for (const auto& i : Items) out += (out.empty() ? "" : ", ") + i;
    return out;
}

std::vector<std::string> SplitCrLf(const std::string& Text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    // "a\r\nb\r\n" gives {"a", "b", ""}. The piece after the last CRLF is always pushed, so text
    // with no CRLF comes back as one element.
    for (size_t end; (end = Text.find("\r\n", pos)) != std::string::npos; pos = end + 2)
        out.push_back(Text.substr(pos, end - pos));
    out.push_back(Text.substr(pos));
    return out;
}

// The physical lines of one header (its first line and the continuation lines) in a header block.
std::vector<std::string> HeaderLines(const std::string& Head, const std::string& Name)
{
    std::vector<std::string> out;
    bool in = false;
    for (const auto& l : SplitCrLf(Head)) {
        // A line starting with a space or tab continues the previous header and is kept only when
        // that header matched.
        if (!l.empty() && (l[0] == ' ' || l[0] == '\t')) {
            if (in) out.push_back(l);
        } else {
            in = l.compare(0, Name.size() + 1, Name + ":") == 0;
            if (in) out.push_back(l);
        }
    }
    return out;
}

// Records what reaches the system-message page and the debugger output.
class AlertMail : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The handler copies the text from the TSysMsgData that LParam points at during the call.
        FWindow = AllocateWindow([this](uint32_t Msg, uintptr_t, intptr_t LParam) {
            if (Msg == WM_SYSMSG) UserLines.push_back(reinterpret_cast<const TSysMsgData*>(LParam)->Text);
        });
        // The engine is pointed at this window, so its system messages reach the handler above.
        g_MainHandle = FWindow;
        SetDebugOutputSink([this](const std::string& s) {
            std::lock_guard<std::mutex> g(FLock);
            DebugLines.push_back(s);
        });
        Transport.ConnectTimeoutMs = 5000;
        Transport.ResponseTimeoutMs = 5000;
        // The server certificates are issued by this CA, so verification passes unless a case
        // changes CAFile.
        Transport.CAFile = Certs().CA;
    }
    void TearDown() override
    {
        g_MainHandle = 0;
        DeallocateWindow(FWindow);
        SetDebugOutputSink(nullptr);
    }

    TMailResult Send(int port, bool auth, const std::string& subject = "Tarnhold 資料防護通知郵件",
                     const std::string& body = "body")
    {
        return SendTo(port, "a@example.test, Bob <b@example.test>", "c@example.test", "tarnhold@example.test", auth, subject,
               body);
    }
    TMailResult SendTo(int port, const std::string& to, const std::string& cc, const std::string& from,
                       bool auth = false, const std::string& subject = "Tarnhold 資料防護通知郵件",
                       const std::string& body = "body")
    {
        // The host, the user "alice" and kPassword are fixed, so the tests can search every output
        // for that password.
        return SendAlertMail("127.0.0.1", "alice", kPassword, to, cc, from, subject, body, port, auth, Transport);
    }
    std::string LastUserLine() const { return UserLines.empty() ? "" : UserLines.back(); }

    // Exactly one "(err)" line reached the page, and no line anywhere carries the password.
    void ExpectOneErrorWithoutSecret(const std::string& part = "")
    {
        // A line counts when it starts with "(err)": rfind at position 0 is a starts-with test.
        const auto errors = std::count_if(UserLines.begin(), UserLines.end(),
                                          [](const std::string& l) { return l.rfind("(err)", 0) == 0; });
        EXPECT_EQ(errors, 1);
        // The lock is held while DebugLines, which the sink fills, is read.
        std::lock_guard<std::mutex> g(FLock);
        for (const auto* lines : {&UserLines, &DebugLines})
            for (const auto& l : *lines) EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
        if (!part.empty()) {
            EXPECT_TRUE(std::any_of(UserLines.begin(), UserLines.end(),
                                    [&](const std::string& l) { return l.find(part) != std::string::npos; }));
        }
    }

    static constexpr const char* kPassword = "s3cret-Pa55";
    TMailTransport Transport;
    std::vector<std::string> UserLines;
    std::vector<std::string> DebugLines;

private:
    TWindowHandle FWindow = 0;
    std::mutex FLock;
};

}  // namespace

TEST_F(AlertMail, PlainMailCarriesEnvelopeHeadersAndBodyWithoutLogin)
{
    // The server would accept AUTH without TLS, so only the client's choice, auth set to false,
    // keeps the login from happening.
    TSmtpServer server({"--auth", std::string("alice:") + kPassword, "--auth-without-tls"});
    ASSERT_GT(server.Port(), 0);
    const std::string body = "Tarnhold 變更通知\r\n2026-03-05 14:07:09|/srv/www|首頁.htm|2|192.0.2.1\nlast line";
    Send(server.Port(), false, kLongSubject, body);

    const auto msgs = server.Records("msg");
    ASSERT_EQ(msgs.size(), 1u) << (UserLines.empty() ? "" : UserLines.back());
    const TRecord& m = msgs[0];
    EXPECT_EQ(One(m, "mail_from"), "tarnhold@example.test");
    EXPECT_EQ(m.at("rcpt"), (std::vector<std::string>{"a@example.test", "b@example.test", "c@example.test"}));
    EXPECT_EQ(One(m, "subject"), kLongSubject);
    // The lone "\n" before "last line" arrives as CRLF, and a final CRLF is added.
    EXPECT_EQ(One(m, "body"), "Tarnhold 變更通知\r\n2026-03-05 14:07:09|/srv/www|首頁.htm|2|192.0.2.1\r\nlast line\r\n");
    EXPECT_EQ(One(m, "content-type"), "text/plain;\tcharset=\"UTF-8\"");
    // A bare From address also appears, quoted, as its own display name.
    EXPECT_EQ(One(m, "from"), "\"tarnhold@example.test\" <tarnhold@example.test>");
    EXPECT_EQ(One(m, "to"), "a@example.test, Bob <b@example.test>");
    EXPECT_EQ(One(m, "cc"), "c@example.test");
    EXPECT_EQ(One(m, "disposition-notification-to"), "a@example.test, Bob <b@example.test>");
    EXPECT_EQ(One(m, "mime-version"), "1.0");
    EXPECT_NE(One(m, "date"), "");
    EXPECT_EQ(One(m, "login"), "");
    // The server would take a plain AUTH; none was sent.
    EXPECT_TRUE(server.Records("event").empty());
    EXPECT_TRUE(UserLines.empty());
}

TEST_F(AlertMail, LoginOnlyAfterStartTls)
{
    // Without "--auth-without-tls" the server offers AUTH only after STARTTLS.
    TSmtpServer server({"--cert", Certs().Cert, "--key", Certs().Key, "--auth", std::string("alice:") + kPassword});
    ASSERT_TRUE(Certs().Ok);
    ASSERT_GT(server.Port(), 0);
    Send(server.Port(), true);

    const auto msgs = server.Records("msg");
    ASSERT_EQ(msgs.size(), 1u) << (UserLines.empty() ? "" : UserLines.back());
    EXPECT_EQ(One(msgs[0], "tls"), "1");
    EXPECT_EQ(One(msgs[0], "login"), "alice");
    const auto events = server.Records("event");
    ASSERT_FALSE(events.empty());
    // Every recorded command came over TLS, not only the login.
    for (const auto& e : events) EXPECT_EQ(One(e, "tls"), "1") << One(e, "command");
    EXPECT_TRUE(UserLines.empty());
}

TEST_F(AlertMail, NoLoginWithoutVerifiedTls)
{
    ASSERT_TRUE(Certs().Ok);
    const std::string auth = std::string("alice:") + kPassword;
    const struct {
        const char* what;
        std::vector<std::string> options;
        std::string caFile;
        const char* errorPart;
        TMailFailure failure;
    } cases[] = {
        {"no STARTTLS, plain AUTH offered", {"--auth", auth, "--auth-without-tls"}, Certs().CA, "STARTTLS",
         TMailFailure::NoStartTls},
        {"certificate of an unknown CA", {"--cert", Certs().Cert, "--key", Certs().Key, "--auth", auth},
         Certs().OtherCA, "", TMailFailure::Certificate},
        {"certificate for another host", {"--cert", Certs().WrongHostCert, "--key", Certs().WrongHostKey, "--auth", auth},
         Certs().CA, "", TMailFailure::Certificate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UserLines.clear();
        TSmtpServer server(c.options);
        ASSERT_GT(server.Port(), 0);
        // CAFile is set on every pass, so a case never inherits the previous case's CA.
        Transport.CAFile = c.caFile;
        const TMailResult r = Send(server.Port(), true);
        EXPECT_EQ(r.Failure, c.failure);
        EXPECT_EQ(r.Reply, "");
        // With no message and no events recorded, nothing reached the server after the failed TLS
        // step.
        EXPECT_TRUE(server.Records("msg").empty());
        EXPECT_TRUE(server.Records("event").empty());
        ExpectOneErrorWithoutSecret(c.errorPart);
    }
}

TEST_F(AlertMail, UnreachableServersReturnWithinTheTimeouts)
{
    // A closed port refuses at once; a server that never greets is given up after the connect time-out.
    const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    int ports[2];
    for (int i = 0; i < 2; ++i) {
        const int fd = i == 0 ? closed : silent;
        sockaddr_in a = addr;
        // The zeroed sin_port is 0, so the system picks a free port, which getsockname reads back.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ports[i] = ntohs(a.sin_port);
    }
    ASSERT_EQ(::listen(silent, 4), 0);  // connections wait in the backlog, nobody speaks

    Transport.ConnectTimeoutMs = 1000;
    Transport.ResponseTimeoutMs = 1000;
    // failures[i] belongs to ports[i]: Connect for the refusing port, Timeout for the silent one.
    const TMailFailure failures[2] = {TMailFailure::Connect, TMailFailure::Timeout};
    for (int i = 0; i < 2; ++i) {
        const int port = ports[i];
        SCOPED_TRACE(port);
        UserLines.clear();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Send(port, false).Failure, failures[i]);
        // Four seconds leaves room over the one-second time-outs, yet fails if a wait is much
        // longer than configured.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
        ExpectOneErrorWithoutSecret();
    }
    ::close(closed);
    ::close(silent);
}

TEST_F(AlertMail, LongAddressListsArriveFoldedBetweenAddresses)
{
    // longName gives an address of 133 bytes, too long for a 78-byte line, so that case allows
    // lines of up to 998.
    const std::string longName(120, 'x');
    const struct {
        const char* what;
        std::vector<std::string> to, cc;
        size_t longestHeaderLine;
        bool foldsOnlyBetweenAddresses;
    } cases[] = {
        // 60 of them made a To line of 1,262 bytes, which servers refuse.
        {"60 recipients in To and in Cc", Addresses("to", 60), Addresses("cc", 60), 78, true},
        {"a Chinese name longer than a line", {"資料防護通知郵件的收件人資料防護通知郵件的收件人資料防護通知郵件的收件人 <n@example.test>",
                                               "m@example.test"}, {}, 78, false},
        {"an address longer than a line", {longName + "@example.test", "m@example.test"}, {"c@example.test"}, 998,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UserLines.clear();
        TSmtpServer server({});
        ASSERT_GT(server.Port(), 0);
        SendTo(server.Port(), Joined(c.to), Joined(c.cc), "tarnhold@example.test");

        const auto msgs = server.Records("msg");
        ASSERT_EQ(msgs.size(), 1u) << LastUserLine();
        const TRecord& m = msgs[0];
        // The expected envelope holds the parsed To addresses followed by the Cc addresses.
        std::vector<std::string> rcpt = ParseAddressList(Joined(c.to));
        for (const auto& a : ParseAddressList(Joined(c.cc))) rcpt.push_back(a);
        EXPECT_EQ(m.at("rcpt"), rcpt);
        // A mail program reads every name and address as typed.
        const auto listed = [&](const char* key) {
            auto it = m.find(key);
            return it == m.end() ? std::vector<std::string>{} : it->second;
        };
        EXPECT_EQ(listed("to-address"), c.to);
        EXPECT_EQ(listed("cc-address"), c.cc);
        EXPECT_EQ(listed("disposition-notification-to-address"), c.to);
        EXPECT_EQ(One(m, "defects"), "");
        // longest_line covers every line of the message, body included.
        EXPECT_LE(std::stoul(One(m, "longest_line")), 998u);
        const std::string head = One(m, "head");
        for (const auto& l : SplitCrLf(head)) EXPECT_LE(l.size(), c.longestHeaderLine) << l;
        if (c.foldsOnlyBetweenAddresses)
            for (const char* name : {"To", "Cc", "Disposition-Notification-To"}) {
                const auto lines = HeaderLines(head, name);
                // Every physical line of the header except the last ends with a comma, so no fold
                // splits an address.
                for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].back(), ',') << lines[i];
            }
        EXPECT_TRUE(UserLines.empty()) << LastUserLine();
    }
}

TEST_F(AlertMail, AnAddressNoHeaderLineCanHoldIsNotSent)
{
    TSmtpServer server({});
    ASSERT_GT(server.Port(), 0);
    // The 1,013-byte address cannot fit in a 998-byte line however the header is folded, so the
    // mail is refused before anything is sent, and the error line mentions 998.
    const TMailResult r = SendTo(server.Port(), std::string(1000, 'x') + "@example.test, b@example.test", "",
                                 "tarnhold@example.test");
    EXPECT_EQ(r.Failure, TMailFailure::LineTooLong);
    EXPECT_TRUE(server.Records("msg").empty());
    ExpectOneErrorWithoutSecret("998");
}

TEST_F(AlertMail, EveryMessageHasAMessageIdOfItsOwn)
{
    TSmtpServer server({});
    ASSERT_GT(server.Port(), 0);
    char host[256] = {};
    // Passing size minus one leaves the zeroed last byte as a terminator even if the name is
    // truncated.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    const long before = static_cast<long>(std::time(nullptr));
    SendTo(server.Port(), "a@example.test", "", "tarnhold@example.test");
    SendTo(server.Port(), "a@example.test", "", "Tarnhold <tarnhold@mail.example.test>");
    SendTo(server.Port(), "a@example.test", "", "tarnhold");  // no domain: the host's name
    const long after = static_cast<long>(std::time(nullptr));

    const auto msgs = server.Records("msg");
    ASSERT_EQ(msgs.size(), 3u) << LastUserLine();
    const std::string domains[] = {"example.test", "mail.example.test", host};
    std::vector<std::string> ids;
    for (size_t i = 0; i < msgs.size(); ++i) {
        const std::string id = One(msgs[i], "message-id");
        std::smatch parts;
        // The id is made of decimal seconds, 16 hex digits, and the domain of the From address.
        // The seconds must lie between the times taken before and after sending.
        ASSERT_TRUE(std::regex_match(id, parts, std::regex("<([0-9]+)\\.([0-9a-f]{16})@(.+)>"))) << id;
        EXPECT_GE(std::stol(parts[1]), before);
        EXPECT_LE(std::stol(parts[1]), after);
        EXPECT_EQ(parts[3].str(), domains[i]);
        if (i < 2) {
            // The third From is not an address, so its defects are not checked.
            EXPECT_EQ(One(msgs[i], "defects"), "") << id;  // "tarnhold" alone is no address
        }
        ids.push_back(parts[2]);
    }
    // The three random parts must differ pairwise.
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_NE(ids[0], ids[2]);
}

TEST_F(AlertMail, TheErrorLineCarriesTheServersRefusal)
{
    ASSERT_TRUE(Certs().Ok);
    const struct {
        const char* what;
        std::vector<std::string> options;
        bool auth;
        const char* reply;
        TMailFailure failure;
    } cases[] = {
        {"login refused", {"--cert", Certs().Cert, "--key", Certs().Key, "--auth", "alice:another"}, true,
         "535 5.7.8 Authentication credentials invalid", TMailFailure::Login},
        {"message refused", {"--data-reply", "554 5.7.1 Message refused as spam"}, false,
         "554 5.7.1 Message refused as spam", TMailFailure::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UserLines.clear();
        TSmtpServer server(c.options);
        ASSERT_GT(server.Port(), 0);
        const TMailResult r = Send(server.Port(), c.auth);
        EXPECT_EQ(r.Failure, c.failure);
        EXPECT_EQ(r.Reply, c.reply);
        EXPECT_TRUE(server.Records("msg").empty());
        ExpectOneErrorWithoutSecret(c.reply);
    }
}

TEST(AlertMailMessage, LineBreaksCannotForgeHeadersOrRecipients)
{
    const TAlertMailMessage m = BuildAlertMail("a@example.test\r\nBcc: evil@example.test", "",
                                               "from@example.test\nX-Forged: 1", "Hi\r\nBcc: evil@example.test",
                                               "line 1\n.\nline 3");
    // CR and LF are removed rather than treated as separators: the To value becomes a single
    // recipient with "Bcc: ..." glued onto it.
    EXPECT_EQ(m.Recipients, (std::vector<std::string>{"a@example.testBcc: evil@example.test"}));
    // The head runs up to and includes the CRLF that ends the last header line.
    const std::string head = m.Text.substr(0, m.Text.find("\r\n\r\n") + 2);
    EXPECT_EQ(head.find("\r\nBcc:"), std::string::npos) << head;
    EXPECT_EQ(head.find("\r\nX-Forged:"), std::string::npos) << head;
    // The subject's line break is removed too, so the would-be header stays part of the Subject
    // line.
    EXPECT_NE(head.find("Subject: HiBcc: evil@example.test\r\n"), std::string::npos) << head;
}

TEST(AlertMailMessage, LongSubjectsFoldIntoShortEncodedWords)
{
    const TAlertMailMessage m = BuildAlertMail("a@example.test", "", "f@example.test", kLongSubject, "");
    // The header with its continuation lines.
    const size_t s = m.Text.find("Subject: ");
    // The search starts at "Subject: " and moves from CRLF to CRLF while the next line starts with
    // a space, stopping at the first line that is not a continuation.
    size_t e = s;
    do e = m.Text.find("\r\n", e + 1);
    while (m.Text[e + 2] == ' ');
    const std::string header = m.Text.substr(s, e - s);
    // The long subject must be folded at least once.
    EXPECT_NE(header.find("\r\n "), std::string::npos) << header;
    for (size_t pos = 0; (pos = header.find("=?UTF-8?B?", pos)) != std::string::npos; ++pos) {
        // pos + 10 skips the ten-character "=?UTF-8?B?" opener.
        const size_t end = header.find("?=", pos + 10);
        ASSERT_NE(end, std::string::npos);
        // Each encoded word, counted from "=?" through "?=", stays within 75 characters.
        EXPECT_LE(end + 2 - pos, 75u);
    }
}
