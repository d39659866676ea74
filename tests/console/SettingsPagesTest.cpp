// The mail, syslog and system pages: their checks in order, the test mail against a real SMTP
// server, the syslog test against a real UDP socket, the saves read back by the engine, and the
// refusals while the system is not stopped.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "console/SettingsPages.h"
#include "console/support/CoreFixture.h"
#include "engine/EngineState.h"
#include "engine/TarnholdConfig.h"
#include "support/HttpsServer.h"
#include "support/SmtpServer.h"

namespace {

std::unique_ptr<TTarnholdConfig> Saved(const TProgramDir& Dir)
{
    auto c = std::make_unique<TTarnholdConfig>();
    c->LoadFromFile(Dir.File("Tarnhold.cfg"));
    return c;
}

// A socket bound to a free port of 127.0.0.1.
int BoundToLoopback(int Type, int& Port)
{
    // The socket is created with SOCK_CLOEXEC, so a child process started during a test does not
    // inherit it.
    const int fd = ::socket(AF_INET, Type | SOCK_CLOEXEC, 0);
    // The zeroed address leaves sin_port at 0, so bind lets the kernel pick any free port;
    // getsockname then reads back which port was chosen.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // sin_port is in network byte order; ntohs turns it into the number the tests pass to the
    // pages.
    Port = ntohs(a.sin_port);
    return fd;
}

// A syslog receiver on 127.0.0.1.
class TUdpReceiver {
public:
    // The socket is bound as soon as the receiver is constructed, so Port is usable right away and
    // datagrams sent before Receive is called wait in the socket's queue.
    TUdpReceiver() { FFd = BoundToLoopback(SOCK_DGRAM, Port); }
    ~TUdpReceiver() { ::close(FFd); }
    // One datagram, or "" after two seconds.
    std::string Receive()
    {
        pollfd p{FFd, POLLIN, 0};
        // poll returns 0 on the two-second timeout and -1 on error; both give the empty string, so
        // a missing datagram shows up as a failed comparison rather than a hang.
        if (::poll(&p, 1, 2000) != 1) return {};
        // recv on a datagram socket drops whatever does not fit, so a datagram longer than 2048
        // bytes comes back cut to that length.
        char buf[2048];
        const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    int Port = 0;

private:
    int FFd = -1;
};

class SettingsPagesTest : public CoreFixture {
protected:
    TSettingsPages& Pages()
    {
        // The pages are built on *Core at the first call and reused after that; every test here
        // calls Create() before its first Pages().
        if (!FPages) FPages = std::make_unique<TSettingsPages>(*Core);
        return *FPages;
    }
    // The page as filled in for the SMTP server on Port of 127.0.0.1.
    TMailPageValues MailPage(int Port)
    {
        // The timeouts are set on the pages' transport, not on the returned values, so they also
        // hold for later sends in the same test.
        Pages().MailTransport.ConnectTimeoutMs = 5000;
        Pages().MailTransport.ResponseTimeoutMs = 5000;
        TMailPageValues v;
        v.ServerName = "127.0.0.1";
        v.Port = Port;
        v.ToUser = "admin@example.org";
        v.FromUser = "tarnhold@example.org";
        return v;
    }
    std::unique_ptr<TSettingsPages> FPages;
};

// A port of 127.0.0.1 where nothing listens, for as long as it lives.
class TClosedPort {
public:
    // The TCP socket is bound but never listens, so connections to its port are refused, while the
    // binding keeps any other process from taking the port.
    TClosedPort() { FFd = BoundToLoopback(SOCK_STREAM, Port); }
    ~TClosedPort() { ::close(FFd); }
    int Port = 0;

private:
    int FFd = -1;
};

std::string Addresses(const std::string& Prefix, int N)
{
    std::string out;
    for (int i = 0; i < N; ++i)
        out += (i ? ", 收件人 " : "收件人 ") + std::to_string(i) + " <" + Prefix + std::to_string(i) + "@example.org>";
    return out;
}

}  // namespace

// Each case starts from the complete page and changes only some fields, so the expected text shows
// which check fires first when several fields are wrong.
TEST(SettingsPageChecks, MailInTheirOrder)
{
    auto full = [] {
        TMailPageValues v;
        v.ServerName = "mail.example.org";
        v.ToUser = "a@example.org";
        v.FromUser = "b@example.org";
        return v;
    };
    const struct {
        const char* Case;
        std::function<void(TMailPageValues&)> Edit;
        const char* Error;
    } cases[] = {
        {"complete", [](TMailPageValues&) {}, ""},
        {"blank host first", [](TMailPageValues& v) { v.ServerName = "  "; v.ToUser = ""; v.FromUser = ""; }, "請填入SMTP主機"},
        {"no recipients", [](TMailPageValues& v) { v.ToUser = " "; v.FromUser = ""; }, "請填入收件人/副本收件人位址"},
        {"copy recipient alone", [](TMailPageValues& v) { v.ToUser = ""; v.CCUser = "c@example.org"; }, ""},
        {"no sender", [](TMailPageValues& v) { v.FromUser = "\t"; }, "請填入發送人位址"},
        {"login without user", [](TMailPageValues& v) { v.IsAuth = true; v.UserName = " "; }, "請填入認証使用者名稱"},
        {"login with user, no password", [](TMailPageValues& v) { v.IsAuth = true; v.UserName = "u"; }, ""},
        {"user without login", [](TMailPageValues& v) { v.UserName = ""; }, ""},
    };
    // The "blank host first" case also clears both addresses and still gets the host error, and
    // "no recipients" also clears the sender, which fixes the order as host, recipients, sender,
    // login user. Whitespace-only text counts as empty, and a copy recipient alone is enough. A
    // login needs a user name but no password, and a user name is not checked while IsAuth is
    // false.
    for (const auto& c : cases) {
        TMailPageValues v = full();
        c.Edit(v);
        EXPECT_EQ(MailPageError(v), c.Error) << c.Case;
    }
}

TEST(SettingsPageChecks, SyslogAndSystem)
{
    const struct {
        bool Enabled;
        const char* Server;
        int Port;
        const char* Error;
    } syslog[] = {
        {false, "", 514, ""},
        {true, " ", 514, "請填入 Syslog Server 位址"},
        {true, "127.0.0.1", 65535, ""},
        {true, "127.0.0.1", 65536, "Syslog Server 連接埠需小於 65535"},
    };
    // With syslog off, an empty server passes. Once it is enabled, a blank server fails, and 65535
    // is the highest port accepted, with 65536 refused.
    for (const auto& c : syslog) {
        TSyslogPageValues v;
        v.Enabled = c.Enabled;
        v.Server = c.Server;
        v.Port = c.Port;
        EXPECT_EQ(SyslogPageError(v), c.Error) << c.Server << " " << c.Port;
    }

    // The second protected directory ends in a slash, to show that the containment test is not a
    // plain string prefix test.
    const std::vector<std::string> dirs = {"/srv/www/site", "/srv/shop/"};
    const struct {
        const char* Backup;
        const char* Quarantine;
        const char* Error;
    } system[] = {
        {"/var/backup", "/var/quarantine", ""},
        {" ", "", "請設定備份路徑"},
        {"/var/backup", "  ", "請設定隔離路徑"},
        {"backup", "/var/q", "備份路徑必須是完整路徑 (以 / 開頭)"},
        {"/var/backup", "q", "隔離路徑必須是完整路徑 (以 / 開頭)"},
        {"/srv/www/site/.backup", "/var/q", "備份路徑不可位於防護目錄之內，也不可包含防護目錄: /srv/www/site"},
        {"/srv", "/var/q", "備份路徑不可位於防護目錄之內，也不可包含防護目錄: /srv/www/site"},
        {"/srv/www/x/../site", "/var/q", "備份路徑不可位於防護目錄之內，也不可包含防護目錄: /srv/www/site"},
        {"/var/b", "/srv/shop/q", "隔離路徑不可位於防護目錄之內，也不可包含防護目錄: /srv/shop/"},
        {"/srv/www/site2", "/srv/shopping", ""},  // a neighbour is not inside
        {"/var/data", "/var/data", "隔離路徑不可位於備份路徑之內，也不可包含備份路徑: /var/data"},
        {"/var/data", "/var/data/q", "隔離路徑不可位於備份路徑之內，也不可包含備份路徑: /var/data"},
        {"/var/data/b", "/var/data", "隔離路徑不可位於備份路徑之內，也不可包含備份路徑: /var/data/b"},
        {"/var/data/", "/var//data/./q", "隔離路徑不可位於備份路徑之內，也不可包含備份路徑: /var/data/"},
        {"/var/data", "/var/data2", ""},
    };
    // The rows cover blank and relative paths, a backup inside a protected directory or around
    // one, and a ".." that only normalizes into one. Neighbours with a shared prefix ("site2",
    // "shopping") pass. Quarantine and backup may be neither equal nor nested either way, even
    // after normalizing slashes and ".", and the error quotes the path as it was entered.
    for (const auto& c : system) {
        TSysConfigPageValues v;
        v.BackupPath = c.Backup;
        v.QuarantinePath = c.Quarantine;
        EXPECT_EQ(SysConfigPageError(v, dirs), c.Error) << c.Backup << " " << c.Quarantine;
    }
    // Through a link: the quarantine reached by a link into the backup path.
    testsupport::TempDir tmp;
    testsupport::MakeDirs(tmp / "backup/site");
    // The link makes the quarantine lexically outside the backup but physically inside it, so
    // passing this check needs link resolution.
    ASSERT_EQ(::symlink((tmp / "backup/site").c_str(), (tmp / "q").c_str()), 0);
    TSysConfigPageValues v;
    v.BackupPath = tmp / "backup";
    v.QuarantinePath = tmp / "q";
    EXPECT_EQ(SysConfigPageError(v, dirs), "隔離路徑不可位於備份路徑之內，也不可包含備份路徑: " + tmp / "backup");
    // The last component does not exist yet, yet the error still names the backup, so the existing
    // part of the path is resolved through the link.
    v.QuarantinePath = tmp / "q/new";  // not there yet
    EXPECT_EQ(SysConfigPageError(v, dirs), "隔離路徑不可位於備份路徑之內，也不可包含備份路徑: " + tmp / "backup");
    // A root that a link puts inside a protected directory, or around one, as the passes judge it.
    const std::string site = tmp / "www/site";
    testsupport::MakeDirs(site);
    ASSERT_EQ(::symlink(site.c_str(), (tmp / "site-link").c_str()), 0);
    ASSERT_EQ(::symlink((tmp / "www").c_str(), (tmp / "www-link").c_str()), 0);
    // The link resolves to the protected site, so a backup below it counts as inside the protected
    // directory.
    v.BackupPath = tmp / "site-link/.backup";
    v.QuarantinePath = "/var/q";
    EXPECT_EQ(SysConfigPageError(v, {site}), "備份路徑不可位於防護目錄之內，也不可包含防護目錄: " + site);
    v.BackupPath = "/var/backup";
    // The link resolves to the parent of the site, so a quarantine there contains the protected
    // directory.
    v.QuarantinePath = tmp / "www-link";
    EXPECT_EQ(SysConfigPageError(v, {site}), "隔離路徑不可位於防護目錄之內，也不可包含防護目錄: " + site);
}

TEST_F(SettingsPagesTest, MailPageShowsTheDefaultSenderAndPort25AndSavesThem)
{
    Dir.MakeInstallation();
    Create();
    TMailPageValues shown;  // what a new page shows
    // Filling from a default page supplies the program's default sender and port 25 where the page
    // has none.
    TMailPageValues v = Pages().nbMailFill(shown);
    EXPECT_EQ(v.FromUser, cDefaultMailSender);
    EXPECT_EQ(v.Port, 25);
    // Notification off: saved without checks, texts untrimmed.
    v.ServerName = " host ";
    v.Password = "p@ss";
    Pages().btnSaveMailSettingsClick(v);
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"電子郵件資料已儲存 !"});
    const auto c = Saved(Dir);
    EXPECT_EQ(c->MailSettings().FromUser(), cDefaultMailSender);
    EXPECT_EQ(c->MailSettings().ServerPort(), 25);
    EXPECT_EQ(c->MailSettings().ServerName(), " host ");
    EXPECT_EQ(c->MailSettings().Password(), "p@ss");
    struct stat st {};
    ASSERT_EQ(::stat(Dir.File("Tarnhold.cfg").c_str(), &st), 0);
    // Only the owner may read or write the saved file, which holds the SMTP password.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The saved password is never written to the debug log.
    EXPECT_FALSE(HasDebugLine("p@ss"));

    // Notification on: the first failed check stops the save.
    Fakes.Boxes.Clear();
    // The host and recipients are both blank, but only the host error is shown. The earlier save
    // had notification off, and reading back IsSendNotify false shows that this save wrote
    // nothing.
    v.IsNotify = true;
    v.ServerName = "";
    v.ToUser = "";
    Pages().btnSaveMailSettingsClick(v);
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"請填入SMTP主機"});
    EXPECT_FALSE(Saved(Dir)->MailSettings().IsSendNotify());
}

TEST_F(SettingsPagesTest, TestMailGoesToTheServerWithThePageValuesAndIsConfirmed)
{
    Dir.MakeInstallation();
    Create();
    testsupport::TSmtpServer smtp({});
    ASSERT_NE(smtp.Port(), 0);
    TMailPageValues v;
    v.ServerName = "127.0.0.1";
    v.Port = smtp.Port();
    v.ToUser = "admin@example.org";
    v.FromUser = "tarnhold@example.org";
    // With five-second limits a broken send fails the test instead of stalling it.
    Pages().MailTransport.ConnectTimeoutMs = 5000;
    Pages().MailTransport.ResponseTimeoutMs = 5000;
    // The test mail uses the values on the page directly; the check below shows that the saved
    // configuration stays untouched.
    Pages().btnSendClick(v);
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"已發送測試，請檢查您的電子郵件信箱確認 !"});
    const auto msgs = smtp.Records("msg");
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(testsupport::One(msgs[0], "mail_from"), "tarnhold@example.org");
    EXPECT_EQ(testsupport::One(msgs[0], "rcpt"), "admin@example.org");
    EXPECT_EQ(testsupport::One(msgs[0], "subject"), cTestMailSubject);
    EXPECT_NE(testsupport::One(msgs[0], "body").find("表示 Tarnhold 裡的告警郵件設定可正常運作。"), std::string::npos);
    // Nothing of the page was saved.
    EXPECT_TRUE(Saved(Dir)->MailSettings().ServerName().empty());

    // A failed check sends nothing.
    Fakes.Boxes.Clear();
    v.FromUser = "";
    Pages().btnSendClick(v);
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"請填入發送人位址"});
    // The count stays at the one message from before, so a failed check stops before any
    // connection is made.
    EXPECT_EQ(smtp.Records("msg").size(), 1u);
}

TEST_F(SettingsPagesTest, TestMailToSixtyRecipientsArrivesWithShortLinesAndAMessageId)
{
    Dir.MakeInstallation();
    Create();
    testsupport::TSmtpServer smtp({});
    ASSERT_NE(smtp.Port(), 0);
    TMailPageValues v = MailPage(smtp.Port());
    // 60 To plus 60 copy recipients give 120 RCPT commands, and long header lists must still be
    // folded.
    v.ToUser = Addresses("to", 60);
    v.CCUser = Addresses("cc", 60);
    Pages().btnSendClick(v);
    const auto msgs = smtp.Records("msg");
    // If no message arrived, the last box text is printed to show why the send failed.
    ASSERT_EQ(msgs.size(), 1u) << (Fakes.Boxes.Texts().empty() ? "" : Fakes.Boxes.Texts().back());
    EXPECT_EQ(msgs[0].at("rcpt").size(), 120u);
    EXPECT_EQ(msgs[0].at("to-address").size(), 60u);
    EXPECT_EQ(msgs[0].at("cc-address").size(), 60u);
    // 78 characters is the recommended line-length limit of Internet mail, so the address headers
    // must be folded over many lines.
    EXPECT_LE(std::stoul(testsupport::One(msgs[0], "longest_line")), 78u);
    EXPECT_NE(testsupport::One(msgs[0], "message-id"), "");
    // The server records header and structure defects it parsed; an empty value means none were
    // found.
    EXPECT_EQ(testsupport::One(msgs[0], "defects"), "");
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"已發送測試，請檢查您的電子郵件信箱確認 !"});
}

TEST_F(SettingsPagesTest, ATestMailThatDidNotGoOutSaysWhy)
{
    Dir.MakeInstallation();
    Create();
    const auto& certs = testsupport::TestCerts();
    ASSERT_TRUE(certs.Ok);
    const std::string password = "s3cret-Pa55";
    const std::string login = "alice:" + password;
    const struct {
        const char* What;
        std::vector<std::string> Options;  // none: nothing listens
        bool Auth;
        std::string Password, CAFile;
        // The box's text, or its beginning when the rest is curl's own words in parentheses.
        std::string Text;
        bool Whole;
    } cases[] = {
        {"server down", {}, false, "", certs.CA, "測試郵件發送失敗: 無法連線到SMTP主機 (", false},
        {"login refused", {"--cert", certs.Cert, "--key", certs.Key, "--auth", login}, true, "wrong", certs.CA,
         "測試郵件發送失敗: SMTP主機拒絕登入\r\n伺服器回應: 535 5.7.8 Authentication credentials invalid", true},
        {"no STARTTLS while a password is set", {"--auth", login, "--auth-without-tls"}, true, password, certs.CA,
         "測試郵件發送失敗: SMTP主機不支援 STARTTLS，密碼不會以未加密的連線傳送", true},
        {"certificate not trusted", {"--cert", certs.Cert, "--key", certs.Key, "--auth", login}, true, password,
         certs.OtherCA, "測試郵件發送失敗: SMTP主機的憑證驗證失敗 (", false},
        {"the server's refusal", {"--data-reply", "554 5.7.1 Message refused as spam"}, false, "", certs.CA,
         "測試郵件發送失敗: SMTP主機拒絕這封郵件\r\n伺服器回應: 554 5.7.1 Message refused as spam", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        Fakes.Boxes.Clear();
        // A closed port is reserved for every case but only used when no server is started, i.e.
        // the "server down" case with empty options.
        TClosedPort closed;
        std::unique_ptr<testsupport::TSmtpServer> smtp;
        if (!c.Options.empty()) {
            smtp = std::make_unique<testsupport::TSmtpServer>(c.Options);
            ASSERT_NE(smtp->Port(), 0);
        }
        TMailPageValues v = MailPage(smtp ? smtp->Port() : closed.Port);
        v.IsAuth = c.Auth;
        v.UserName = "alice";
        v.Password = c.Password;
        // The CA file is set on the shared transport per case; the "certificate not trusted" case
        // gives a different CA so that verification fails.
        Pages().MailTransport.CAFile = c.CAFile;
        Pages().btnSendClick(v);
        ASSERT_EQ(Fakes.Boxes.Shown.size(), 1u);
        const TShownBox& box = Fakes.Boxes.Shown[0];
        // Failures that carry curl's own explanation are matched by prefix and a closing
        // parenthesis, because that wording is not fixed here.
        if (c.Whole) {
            EXPECT_EQ(box.Text, c.Text);
        } else {
            EXPECT_EQ(box.Text.rfind(c.Text, 0), 0u) << box.Text;
            EXPECT_EQ(box.Text.back(), ')') << box.Text;
        }
        EXPECT_EQ(box.Type, TMsgDlgType::mtError);
        // In the "login refused" case the page holds "wrong", so this check matters in the cases
        // that send the real password: the box must never echo it.
        EXPECT_EQ(box.Text.find(password), std::string::npos);
        if (smtp) {
            // No case may end with a message accepted by the server.
            EXPECT_TRUE(smtp->Records("msg").empty());
        }
    }
}

TEST_F(SettingsPagesTest, SyslogTestSendsThePageValuesWithTheSelectedLevel)
{
    Dir.MakeInstallation();
    Create();
    TUdpReceiver udp;
    // Filling from an empty page gives the default level, and the test then changes every field it
    // needs.
    TSyslogPageValues v = Pages().nbSyslogFill({});
    EXPECT_EQ(v.Level, "Critical");  // the default severity
    v.Server = "127.0.0.1";
    v.Port = udp.Port;
    // The level is given as the list entry spells it, since the page maps entry text to a
    // severity.
    v.Level = "Warnning";
    v.Enabled = false;  // the test runs whether or not syslog is enabled
    Pages().btnTestSyslogClick(v);
    const std::string d = udp.Receive();
    // The priority is facility times 8 plus severity: 4 × 8 + 4 = 36.
    EXPECT_EQ(d.substr(0, 4), "<36>");  // security facility 4, warning 4
    EXPECT_NE(d.find(" TRH: syslog test message"), std::string::npos) << d;
    EXPECT_EQ(Fakes.Boxes.Texts(),
              std::vector<std::string>{"Syslog 測試訊息 \u201CTRH: syslog test message\u201D 已發送，請到 syslog 接收端確認訊息是否到達。"});
    // Nothing was saved, and an empty server is an error of the send, not a confirmation.
    EXPECT_TRUE(Saved(Dir)->SyslogSettings().Server().empty());
    Fakes.Boxes.Clear();
    v.Server = "";
    // An empty server is not checked by the test button; the send itself throws, and no box is
    // shown.
    EXPECT_THROW(Pages().btnTestSyslogClick(v), ESyslogError);
    EXPECT_TRUE(Fakes.Boxes.Shown.empty());
}

TEST_F(SettingsPagesTest, SyslogSaveAndAStoredLevelTheListDoesNotName)
{
    Dir.MakeInstallation();
    // The stored level is debug, which has no entry in the page's list.
    Dir.WriteConfig([](TTarnholdConfig& c) { c.SyslogSettings().SetLevel(slDebug); });
    Create();
    TSyslogPageValues v = Pages().nbSyslogFill({});
    // With no matching entry the level field is empty, and the save below keeps the loaded level
    // instead of failing to map it.
    EXPECT_EQ(v.Level, "");  // no entry selected
    v.Enabled = true;
    v.Server = " 127.0.0.1";
    // The server is saved untrimmed, and 65535 is accepted as the top port, matching the check
    // above.
    v.Port = 65535;
    EXPECT_TRUE(Pages().btnSaveSyslogClick(v));
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"資料已儲存 !"});
    auto c = Saved(Dir);
    EXPECT_EQ(c->SyslogSettings().Server(), " 127.0.0.1");
    EXPECT_EQ(c->SyslogSettings().Port(), 65535);
    EXPECT_EQ(c->SyslogSettings().Level(), slDebug);  // kept as it was loaded
    EXPECT_TRUE(c->SyslogSettings().Enabled());
    v.Level = "Emergency";
    v.Server = "";
    // An enabled syslog with an empty server is refused, while the same page with syslog off saves
    // and stores the new level.
    EXPECT_FALSE(Pages().btnSaveSyslogClick(v));
    v.Enabled = false;
    EXPECT_TRUE(Pages().btnSaveSyslogClick(v));
    c = Saved(Dir);
    EXPECT_EQ(c->SyslogSettings().Level(), slEmergency);
    EXPECT_FALSE(c->SyslogSettings().Enabled());
}

TEST_F(SettingsPagesTest, SystemPageDefaultsIdentifierAndSave)
{
    // With no configuration file the defaults are taken from the program directory, and a fresh
    // braced uppercase GUID is made as identifier.
    Create();  // the first start: no configuration file
    TSysConfigPageValues v = Pages().nbSysConfigFill();
    EXPECT_EQ(v.BackupPath, Dir.Path() + "Backup");
    EXPECT_EQ(v.QuarantinePath, Dir.Path() + "Quarantine");
    EXPECT_EQ(v.ReactTime, 3000);
    EXPECT_EQ(v.ErrorRetry, 3);
    EXPECT_TRUE(std::regex_match(v.SystemID, std::regex("\\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\}"))) << v.SystemID;
    EXPECT_TRUE(IsBracedGuid(v.SystemID));
    TSysConfigPageValues other;
    Pages().btnGenSystemIDClick(other);
    EXPECT_NE(other.SystemID, v.SystemID);
    // A failed identifier leaves the field.
    Pages().NewIdentifier = [] { return std::string(); };
    Pages().btnGenSystemIDClick(other);
    EXPECT_TRUE(IsBracedGuid(other.SystemID));

    // The first save is silent; later saves confirm.
    v.BackupPath = "  " + v.BackupPath + " ";
    v.ReactTime = 5000;
    // No box is shown on this first save, while the second save of the same values shows the
    // confirmation.
    EXPECT_TRUE(Pages().btnSaveSystemConfigClick(v));
    EXPECT_TRUE(Fakes.Boxes.Shown.empty()) << BoxTexts();
    auto c = Saved(Dir);
    EXPECT_EQ(c->BackupPath(), Dir.Path() + "Backup");
    EXPECT_EQ(c->ReactTime(), 5000);
    EXPECT_EQ(c->ErrorRetry(), 3);
    EXPECT_EQ(c->SystemID(), v.SystemID);
    EXPECT_TRUE(Pages().btnSaveSystemConfigClick(v));
    EXPECT_EQ(Fakes.Boxes.Texts(), std::vector<std::string>{"資料已儲存 !"});
}

TEST_F(SettingsPagesTest, SystemPageRefusesWhileMonitoringAndRootsAroundAProtectedTree)
{
    Dir.MakeInstallation();
    TConsoleCore& core = Create();
    TSysConfigPageValues v = Pages().nbSysConfigFill();
    // Starting the monitor moves the protection level to plLog, which is the state in which the
    // system page refuses.
    core.RunGuarded([&] { core.btnMonitorClick(); });
    ASSERT_EQ(g_ProtectLevel, plLog) << BoxTexts();
    const std::string before = ReadProgramFile("Tarnhold.cfg");
    Fakes.Boxes.Clear();
    // Filling works in every state; the identifier and the save are refused.
    v = Pages().nbSysConfigFill();
    const std::string id = v.SystemID;
    Pages().btnGenSystemIDClick(v);
    EXPECT_EQ(v.SystemID, id);
    v.ReactTime = 9000;
    EXPECT_FALSE(Pages().btnSaveSystemConfigClick(v));
    // Two boxes appear: one from the refused identifier click and one from the refused save.
    EXPECT_EQ(Fakes.Boxes.Texts(), (std::vector<std::string>{"請先停止監控與防護", "請先停止監控與防護，才能進行儲存"}));
    // The file keeps the same bytes, and the engine's ReactTime stays at the installation's 1000
    // rather than the page's 9000.
    EXPECT_EQ(ReadProgramFile("Tarnhold.cfg"), before);
    EXPECT_EQ(g_Config->ReactTime(), 1000);
    // The mail and syslog pages save in every state.
    TSyslogPageValues s = Pages().nbSyslogFill({});
    s.Server = "127.0.0.1";
    // Syslog settings are saved while monitoring, unlike the system page just refused.
    EXPECT_TRUE(Pages().btnSaveSyslogClick(s));
    EXPECT_EQ(Saved(Dir)->SyslogSettings().Server(), "127.0.0.1");

    Fakes.Boxes.Clear();
    // After stopping, the save reaches the path checks, and a backup inside the first protected
    // directory is refused there.
    core.RunGuarded([&] { core.btnStopClick(); });
    Fakes.Boxes.Clear();
    v.BackupPath = Dir.Dirs()[0].Path + "/.backup";
    EXPECT_FALSE(Pages().btnSaveSystemConfigClick(v));
    EXPECT_EQ(Fakes.Boxes.Texts(),
              std::vector<std::string>{"備份路徑不可位於防護目錄之內，也不可包含防護目錄: " + Dir.Dirs()[0].Path});
    // The stored backup path is still the installation's, so the refused save left it as it was.
    EXPECT_EQ(Saved(Dir)->BackupPath(), Dir.Data("backup"));
}
