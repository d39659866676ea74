/*
 * Tests TTarnholdConfig's settings file: its exact bytes, a full round trip, code-page conversion
 * of text, loading of partial or hand-edited files, and that a failed load or save leaves the
 * object as it was. Expected bytes come from the small encoder below, which writes nested sections
 * as a name, counted values and counted children. The default sections built here must agree with
 * what ExpectDefaults reads back, so a changed default touches both. Clone, the protect-level
 * texts and the braced-identifier check are tested at the end.
 */
#include "engine/TarnholdConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <vector>

#include "engine/IgnoreSettings.h"
#include "foundation/SysUtils.h"
#include "platform/Text.h"
#include "support/TestSupport.h"

using testsupport::I32;
using testsupport::LStr;
using testsupport::ModeOf;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// An encoder of the settings-file layout of our own, so the expected bytes do not come from
// the code under test.
std::string I16(int16_t v)
{
    // Two bytes, low byte first; it is used for integers narrower than the file's four-byte ones.
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}
std::string F64(double d)
{
    std::string s(8, '\0');
    std::memcpy(s.data(), &d, 8);  // little-endian host
    return s;
}

// One named value. Data holds bytes that are already encoded, so text, I32 integers and F64
// doubles all go in the same way.
struct Val {
    std::string Name;
    std::string Data;
};
// A section with its name, its values in file order and its child sections, which Encode writes
// recursively.
struct Sec {
    std::string Name;
    std::vector<Val> Values;
    std::vector<Sec> Children;
};

std::string Encode(const Sec& s)
{
    // The name, the count of values, each value's name and data, then the count of children and
    // each child in turn. Order is part of the layout because the tests compare whole files.
    std::string out = LStr(s.Name) + I32(static_cast<int32_t>(s.Values.size()));
    for (const auto& v : s.Values) out += LStr(v.Name) + LStr(v.Data);
    out += I32(static_cast<int32_t>(s.Children.size()));
    for (const auto& c : s.Children) out += Encode(c);
    return out;
}
// No header, no root values, then the unnamed root section.
std::string EncodeFile(const std::vector<Sec>& rootChildren) { return I32(0) + Encode(Sec{"", {}, rootChildren}); }

Sec DefaultMail()
{
    // The defaults a new config saves, in the order it saves them: ServerPort is an I32, the other
    // values are text, and booleans are "No".
    return {"MailSettings",
            {{"IsSendNotify", "No"}, {"ServerName", ""}, {"ServerPort", I32(0)}, {"IsAuthentication", "No"},
             {"UserName", ""}, {"Password", ""}, {"ToUser", ""}, {"CCUser", ""}, {"FromUser", ""}},
            {}};
}
Sec DefaultSyslog()
{
    // Level 2 is what ExpectDefaults reads back as slCritical; the port is 514 and the protocol
    // "UDP".
    return {"SyslogSettings",
            {{"Server", ""}, {"Port", I32(514)}, {"Protocol", "UDP"}, {"Level", I32(2)}, {"Enabled", "No"}},
            {}};
}
std::vector<Val> DefaultRootValues()
{
    // ReactTime 3000 and ErrorRetry 3 are the numeric defaults, and ProtectLevel 0 reads as
    // plNone.
    return {{"BackupPath", ""}, {"QuarantinePath", ""}, {"ReactTime", I32(3000)},
            {"ErrorRetry", I32(3)}, {"SystemID", ""}, {"ProtectLevel", I32(0)}};
}
Sec DefaultConfig()
{
    // The three children keep this order; the tests below put ignore rules into Children[2].
    return {"TarnholdConfig", DefaultRootValues(), {DefaultMail(), DefaultSyslog(), {"IgnoreSettings", {}, {}}}};
}

const char* const kGuid = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

// The values of a new config, also expected after any load that finds nothing it can use.
void ExpectDefaults(const TTarnholdConfig& c)
{
    EXPECT_EQ(c.ReactTime(), 3000);
    EXPECT_EQ(c.ErrorRetry(), 3);
    EXPECT_EQ(c.ProtectLevel(), plNone);
    EXPECT_EQ(c.BackupPath(), "");
    EXPECT_EQ(c.QuarantinePath(), "");
    EXPECT_EQ(c.SystemID(), "");
    EXPECT_EQ(c.IgnoreSettings().Count(), 0);
    const TEmailSettings& m = c.MailSettings();
    EXPECT_FALSE(m.IsSendNotify());
    EXPECT_FALSE(m.IsAuthentication());
    EXPECT_EQ(m.ServerPort(), 0);
    EXPECT_EQ(m.ServerName() + m.UserName() + m.Password() + m.ToUser() + m.CCUser() + m.FromUser(), "");
    const TSyslogSettings& s = c.SyslogSettings();
    EXPECT_FALSE(s.Enabled());
    EXPECT_EQ(s.Port(), 514);
    EXPECT_EQ(s.Protocol(), "UDP");
    EXPECT_EQ(s.Level(), slCritical);
    EXPECT_EQ(s.Server(), "");
}

}  // namespace

TEST(TarnholdConfig, NewConfigSavesTheDefaultLayoutByteForByteOwnerOnly)
{
    TTarnholdConfig c;
    ExpectDefaults(c);

    TempDir dir;
    const std::string file = dir / "Tarnhold.cfg";
    // An older, world-readable file with other content: nothing of it survives.
    WriteFile(file, std::string(1000, 'x'));
    ::chmod(file.c_str(), 0644);

    // Saving over a longer, world-readable file must leave only the new bytes, with mode 0600.
    c.SaveToFile(file);
    const std::string expected = EncodeFile({DefaultConfig()});
    // The size pins the layout itself, so an encoder that went wrong fails here before the bytes
    // are compared.
    ASSERT_EQ(expected.size(), 488u);
    EXPECT_EQ(ReadFile(file), expected);
    EXPECT_EQ(ModeOf(file), 0600u);
}

TEST(TarnholdConfig, RuleSectionsHaveTheirLayout)
{
    TTarnholdConfig c;
    // Rules are saved in order as sections named IgnoreSettings-Item0, IgnoreSettings-Item1 and so
    // on, under IgnoreSettings.
    TIgnoreSettingItem* r = c.IgnoreSettings().Add();
    r->SetDirName("/srv/web/img");
    r->IgnoreFiles().Add("*.log");
    r->IgnoreFiles().Add("index.html");
    r->SetIncludeSubDir(true);
    r->SetIgnoreDirNotExistInBackup(true);
    r->SetAutoProtectTime(0.25);
    r->SetAutoProtectExecuteDttm(45000.5);  // run-time only: not in the file
    c.IgnoreSettings().Add()->SetDirName("/srv/other");

    TempDir dir;
    c.SaveToFile(dir / "Tarnhold.cfg");

    auto rule = [](const std::string& name, const std::string& dirName, const std::string& include,
                   const std::string& patterns, const std::string& ignoreDir, double time) {
        // Booleans are "Yes" or "No" and AutoProtectTime is an eight-byte double. Each pattern in
        // IgnoreFiles is followed by CR LF, so a rule with no patterns writes an empty string.
        return Sec{name,
                   {{"DirName", dirName}, {"IncludeSubDir", include}, {"IgnoreFiles", patterns},
                    {"IgnoreAll", "No"}, {"IgnoreFileNotExistInBackup", "No"},
                    {"IgnoreDirNotExistInBackup", ignoreDir}, {"AutoProtectNewFile", "No"},
                    {"AutoProtectTime", F64(time)}},
                   {}};
    };
    Sec cfg = DefaultConfig();
    // The second rule sets only DirName, which shows how unset fields are written.
    cfg.Children[2].Children = {
        rule("IgnoreSettings-Item0", "/srv/web/img", "Yes", "*.log\r\nindex.html\r\n", "Yes", 0.25),
        rule("IgnoreSettings-Item1", "/srv/other", "No", "", "No", 0.0)};
    EXPECT_EQ(ReadFile(dir / "Tarnhold.cfg"), EncodeFile({cfg}));
}

TEST(TarnholdConfig, EverySettingAndRuleSurvivesARoundTrip)
{
    TTarnholdConfig c;
    c.SetBackupPath("/var/lib/tarnhold/Backup");
    c.SetQuarantinePath("/var/lib/tarnhold/Quarantine");
    c.SetReactTime(7000);
    c.SetErrorRetry(12);
    c.SetSystemID(kGuid);
    c.SetProtectLevel(plReverse);
    TEmailSettings& m = c.MailSettings();
    m.SetIsSendNotify(true);
    m.SetServerName("mail.example.test");
    m.SetServerPort(587);
    m.SetIsAuthentication(true);
    m.SetUserName("alerts");
    m.SetPassword("s3cret|pw");
    m.SetToUser("a@example.test,b@example.test");
    m.SetCCUser("c@example.test");
    m.SetFromUser("tarnhold@example.test");
    TSyslogSettings& s = c.SyslogSettings();
    s.SetServer("127.0.0.1");
    s.SetPort(1514);
    s.SetProtocol("TCP");
    s.SetLevel(slError);
    s.SetEnabled(true);
    // Each rule gets its own mix of flags and i + 1 patterns, so a load that mixed rules up or
    // dropped a pattern would not match.
    for (int i = 0; i < 3; ++i) {
        TIgnoreSettingItem* r = c.IgnoreSettings().Add();
        r->SetDirName("/srv/web/d" + std::to_string(i));
        for (int k = 0; k <= i; ++k) r->IgnoreFiles().Add("p" + std::to_string(i) + "_" + std::to_string(k) + ".*");
        r->SetIncludeSubDir(i == 0);
        r->SetIgnoreAll(i == 1);
        r->SetIgnoreFileNotExistInBackup(i == 2);
        r->SetIgnoreDirNotExistInBackup(i != 0);
        r->SetAutoProtectNewFile(i != 1);
        r->SetAutoProtectTime(EncodeDateTime(2021, 3, 4, 2 + i, 30, 0, 0));
        r->SetAutoProtectExecuteDttm(Now());
    }

    TempDir dir;
    c.SaveToFile(dir / "Tarnhold.cfg");
    TTarnholdConfig l;
    l.LoadFromFile(dir / "Tarnhold.cfg");

    EXPECT_EQ(l.BackupPath(), c.BackupPath());
    EXPECT_EQ(l.QuarantinePath(), c.QuarantinePath());
    EXPECT_EQ(l.ReactTime(), 7000);
    EXPECT_EQ(l.ErrorRetry(), 12);
    EXPECT_EQ(l.SystemID(), kGuid);
    EXPECT_EQ(l.ProtectLevel(), plReverse);
    const TEmailSettings& lm = l.MailSettings();
    EXPECT_TRUE(lm.IsSendNotify());
    EXPECT_EQ(lm.ServerName(), "mail.example.test");
    EXPECT_EQ(lm.ServerPort(), 587);
    EXPECT_TRUE(lm.IsAuthentication());
    EXPECT_EQ(lm.UserName(), "alerts");
    EXPECT_EQ(lm.Password(), "s3cret|pw");
    EXPECT_EQ(lm.ToUser(), "a@example.test,b@example.test");
    EXPECT_EQ(lm.CCUser(), "c@example.test");
    EXPECT_EQ(lm.FromUser(), "tarnhold@example.test");
    const TSyslogSettings& ls = l.SyslogSettings();
    EXPECT_EQ(ls.Server(), "127.0.0.1");
    EXPECT_EQ(ls.Port(), 1514);
    EXPECT_EQ(ls.Protocol(), "TCP");
    EXPECT_EQ(ls.Level(), slError);
    EXPECT_TRUE(ls.Enabled());
    ASSERT_EQ(l.IgnoreSettings().Count(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const TIgnoreSettingItem* a = c.IgnoreSettings().Items(i);
        const TIgnoreSettingItem* b = l.IgnoreSettings().Items(i);
        EXPECT_EQ(b->DirName(), a->DirName());
        EXPECT_EQ(b->IgnoreFiles().Items(), a->IgnoreFiles().Items());
        EXPECT_EQ(b->IncludeSubDir(), a->IncludeSubDir());
        EXPECT_EQ(b->IgnoreAll(), a->IgnoreAll());
        EXPECT_EQ(b->IgnoreFileNotExistInBackup(), a->IgnoreFileNotExistInBackup());
        EXPECT_EQ(b->IgnoreDirNotExistInBackup(), a->IgnoreDirNotExistInBackup());
        EXPECT_EQ(b->AutoProtectNewFile(), a->AutoProtectNewFile());
        EXPECT_EQ(b->AutoProtectTime(), a->AutoProtectTime());
        EXPECT_EQ(b->AutoProtectExecuteDttm(), 0.0);
    }
    // Mode 0600 must hold for a newly created file too, not only for one that was overwritten.
    EXPECT_EQ(ModeOf(dir / "Tarnhold.cfg"), 0600u);
}

// Names and paths are UTF-8 inside and the locale's code page in the file.
TEST(TarnholdConfig, TextIsStoredInTheAnsiCodePage)
{
    // Puts the code page back when the test ends, even when an assertion returns early, so other
    // tests run with the default.
    struct Restore {
        ~Restore() { platform::SetAnsiCodePage(""); }
    } restore;
    platform::SetAnsiCodePage("BIG5");
    TempDir dir;
    const std::string file = dir / "Tarnhold.cfg";

    TTarnholdConfig c;
    c.SetBackupPath("/srv/備份");
    c.SetQuarantinePath("/srv/\xF0\x9F\x94\x92");  // not in Big5
    c.SaveToFile(file);
    const std::string bytes = ReadFile(file);
    EXPECT_NE(bytes.find(LStr("/srv/\xB3\xC6\xA5\xF7")), std::string::npos);  // 備份 in Big5
    // The UTF-8 bytes of the name must not appear in the file.
    EXPECT_EQ(bytes.find("備份"), std::string::npos);

    TTarnholdConfig l;
    l.LoadFromFile(file);
    EXPECT_EQ(l.BackupPath(), "/srv/備份");
    // A character the code page cannot hold comes back as a single "?", so this path does not
    // survive the round trip.
    EXPECT_EQ(l.QuarantinePath(), "/srv/?");
}

TEST(TarnholdConfig, PartialAndHandEditedFilesLoadAsTheyShould)
{
    using Check = std::function<void(const TTarnholdConfig&)>;
    // Builds a file whose only section is TarnholdConfig, holding the given values and children.
    auto withRoot = [](std::vector<Val> values, std::vector<Sec> children) {
        return EncodeFile({Sec{"TarnholdConfig", std::move(values), std::move(children)}});
    };
    auto rootValue = [&](const std::string& name, const std::string& data) {
        return withRoot({{name, data}}, {});
    };
    struct Case {
        const char* Name;
        std::string Bytes;
        Check Expect;
    };
    // Sections and values match without regard to case, a rule section's own name is not checked,
    // and anything missing keeps its default. An integer must take four bytes: a two-byte one
    // reads as 0 and is then clamped. ReactTime stays within 1000 to 10000 and ErrorRetry within 0
    // to 999. Level keeps only the low byte, so 0x103 gives 3, slError, while ProtectLevel 258
    // gives plNone, as 3 does. SystemID is kept only when it is a braced identifier.
    const std::vector<Case> cases = {
        {"no TarnholdConfig section", EncodeFile({}), ExpectDefaults},
        {"other sections only", EncodeFile({Sec{"Other", {{"ReactTime", I32(5000)}}, {}}}), ExpectDefaults},
        {"no syslog section",
         withRoot(DefaultRootValues(), {Sec{"MailSettings", {{"IsSendNotify", "Yes"}}, {}}, {"IgnoreSettings", {}, {}}}),
         [](const TTarnholdConfig& c) {
             EXPECT_TRUE(c.MailSettings().IsSendNotify());
             EXPECT_EQ(c.SyslogSettings().Port(), 514);
             EXPECT_EQ(c.SyslogSettings().Protocol(), "UDP");
             EXPECT_EQ(c.SyslogSettings().Level(), slCritical);
             EXPECT_FALSE(c.SyslogSettings().Enabled());
         }},
        {"no ignore section",
         withRoot(DefaultRootValues(), {DefaultMail(), DefaultSyslog()}),
         [](const TTarnholdConfig& c) { EXPECT_EQ(c.IgnoreSettings().Count(), 0); }},
        {"some values only",
         withRoot({{"QuarantinePath", "/q"}, {"Unknown", "zz"}},
                  {Sec{"SyslogSettings", {{"Server", "127.0.0.1"}, {"Level", I32(0x103)}}, {}},
                   Sec{"MailSettings", {{"Password", "pw"}, {"ServerPort", I32(25)}}, {}}}),
         [](const TTarnholdConfig& c) {
             EXPECT_EQ(c.QuarantinePath(), "/q");
             EXPECT_EQ(c.BackupPath(), "");
             EXPECT_EQ(c.ReactTime(), 3000);
             EXPECT_EQ(c.ErrorRetry(), 3);
             EXPECT_EQ(c.SyslogSettings().Server(), "127.0.0.1");
             EXPECT_EQ(c.SyslogSettings().Level(), slError);  // the low byte
             EXPECT_EQ(c.SyslogSettings().Port(), 514);
             EXPECT_EQ(c.MailSettings().Password(), "pw");
             EXPECT_EQ(c.MailSettings().ServerPort(), 25);
             EXPECT_EQ(c.MailSettings().UserName(), "");
         }},
        {"names in other cases",
         EncodeFile({Sec{"tarnholdconfig",
                         {{"reacttime", I32(5000)}, {"BACKUPPATH", "/b"}, {"systemid", kGuid}},
                         {Sec{"SYSLOGSETTINGS", {{"enabled", "yes"}}, {}},
                          Sec{"ignoresettings", {}, {Sec{"x", {{"dirname", "/srv/web"}}, {}}}}}}}),
         [](const TTarnholdConfig& c) {
             EXPECT_EQ(c.ReactTime(), 5000);
             EXPECT_EQ(c.BackupPath(), "/b");
             EXPECT_EQ(c.SystemID(), kGuid);
             EXPECT_TRUE(c.SyslogSettings().Enabled());
             ASSERT_EQ(c.IgnoreSettings().Count(), 1);
             EXPECT_EQ(c.IgnoreSettings().Items(0)->DirName(), "/srv/web");
         }},
        {"two-byte integer reads as 0", rootValue("ErrorRetry", I16(7)),
         [](const TTarnholdConfig& c) { EXPECT_EQ(c.ErrorRetry(), 0); }},
        {"two-byte reaction time reads as 0, clamped", rootValue("ReactTime", I16(5000)),
         [](const TTarnholdConfig& c) { EXPECT_EQ(c.ReactTime(), 1000); }},
        {"reaction time clamped below", rootValue("ReactTime", I32(-5)),
         [](const TTarnholdConfig& c) { EXPECT_EQ(c.ReactTime(), 1000); }},
        {"reaction time clamped above", rootValue("ReactTime", I32(600000)),
         [](const TTarnholdConfig& c) { EXPECT_EQ(c.ReactTime(), 10000); }},
        {"reaction time at the bounds", withRoot({{"ReactTime", I32(10000)}, {"ErrorRetry", I32(999)}}, {}),
         [](const TTarnholdConfig& c) {
             EXPECT_EQ(c.ReactTime(), 10000);
             EXPECT_EQ(c.ErrorRetry(), 999);
         }},
        {"retries clamped below", rootValue("ErrorRetry", I32(-1)),
         [](const TTarnholdConfig& c) { EXPECT_EQ(c.ErrorRetry(), 0); }},
        {"retries clamped above", rootValue("ErrorRetry", I32(1000000)),
         [](const TTarnholdConfig& c) { EXPECT_EQ(c.ErrorRetry(), 999); }},
        {"protect level 1", rootValue("ProtectLevel", I32(1)),
         [](const TTarnholdConfig& c) { EXPECT_EQ(c.ProtectLevel(), plLog); }},
        {"protect level 3 is absent", rootValue("ProtectLevel", I32(3)),
         [](const TTarnholdConfig& c) { EXPECT_EQ(c.ProtectLevel(), plNone); }},
        {"protect level 258 is absent", rootValue("ProtectLevel", I32(258)),
         [](const TTarnholdConfig& c) { EXPECT_EQ(c.ProtectLevel(), plNone); }},
        {"identifier that is a path is absent", rootValue("SystemID", "../../etc/passwd"),
         [](const TTarnholdConfig& c) { EXPECT_EQ(c.SystemID(), ""); }},
        {"identifier without braces is absent", rootValue("SystemID", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"),
         [](const TTarnholdConfig& c) { EXPECT_EQ(c.SystemID(), ""); }},
        {"lower-case identifier", rootValue("SystemID", "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"),
         [](const TTarnholdConfig& c) { EXPECT_EQ(c.SystemID(), "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"); }},
    };

    TempDir dir;
    // Each case overwrites the same file and loads it into a new config, so no case sees another's
    // values.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.Name);
        const std::string file = dir / "Tarnhold.cfg";
        WriteFile(file, tc.Bytes);
        TTarnholdConfig c;
        c.LoadFromFile(file);
        tc.Expect(c);
    }
}

TEST(TarnholdConfig, AFileThatCannotBeReadChangesNothing)
{
    TempDir dir;
    TTarnholdConfig c;
    c.SetBackupPath("/kept");
    c.IgnoreSettings().Add()->SetDirName("/srv/web");

    // A missing file raises EFOpenError and changes nothing.
    EXPECT_THROW(c.LoadFromFile(dir / "missing.cfg"), EFOpenError);

    // A valid file cut short inside the ignore rules, after every root value.
    Sec cfg = DefaultConfig();
    cfg.Values[0].Data = "/other";
    cfg.Children[2].Children = {Sec{"IgnoreSettings-Item0", {{"DirName", "/x"}}, {}}};
    const std::string whole = EncodeFile({cfg});
    WriteFile(dir / "cut.cfg", whole.substr(0, whole.size() - 3));
    try {
        c.LoadFromFile(dir / "cut.cfg");
        ADD_FAILURE() << "a truncated file loaded";
    } catch (const EStreamError& e) {
        EXPECT_STREQ(e.what(), "Error read from stream");
    }
    // Every root value, BackupPath "/other" among them, came before the cut, yet neither
    // BackupPath nor the rules changed: a load that fails applies nothing.
    EXPECT_EQ(c.BackupPath(), "/kept");
    ASSERT_EQ(c.IgnoreSettings().Count(), 1);
    EXPECT_EQ(c.IgnoreSettings().Items(0)->DirName(), "/srv/web");
}

TEST(TarnholdConfig, AFailedSaveRaisesAndKeepsTheSettings)
{
    TempDir dir;
    TTarnholdConfig c;
    c.SetBackupPath("/b");
    // The directory does not exist, so the save raises and the settings in memory stay as they
    // were.
    EXPECT_ANY_THROW(c.SaveToFile(dir / "no-such-dir/Tarnhold.cfg"));
    EXPECT_EQ(c.BackupPath(), "/b");
}

TEST(TarnholdConfig, ProtectLevelTexts)
{
    // Each of the three levels has its own text; any other ordinal raises Exception with the
    // message checked below.
    EXPECT_EQ(ProtectLevelToText(plNone), "停止");
    EXPECT_EQ(ProtectLevelToText(plLog), "監控");
    EXPECT_EQ(ProtectLevelToText(plReverse), "防護");
    try {
        ProtectLevelToText(static_cast<TProtectLevel>(3));
        ADD_FAILURE() << "no exception for ordinal 3";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "TProtectLevel type is wrong");
    }
}

TEST(TarnholdConfig, CloneIsIndependentOfTheLiveObject)
{
    TTarnholdConfig live;
    live.SetBackupPath("/backup");
    live.SetSystemID(kGuid);
    live.SetErrorRetry(5);
    live.MailSettings().SetServerName("mail.example.test");
    live.SyslogSettings().SetServer("127.0.0.1");
    TIgnoreSettingItem* rule = live.IgnoreSettings().Add();
    rule->SetDirName("/srv/web");
    rule->IgnoreFiles().Add("*.tmp");

    // Each change below, to a root value, the mail and syslog settings, a rule's patterns and the
    // rule list itself, comes after the clone and must not reach the copy.
    const std::unique_ptr<TTarnholdConfig> copy = live.Clone();
    live.SetBackupPath("/changed");
    live.MailSettings().SetServerName("other");
    live.SyslogSettings().SetServer("other");
    rule->IgnoreFiles().Add("*.bak");
    live.IgnoreSettings().Clear();

    EXPECT_EQ(copy->BackupPath(), "/backup");
    EXPECT_EQ(copy->SystemID(), kGuid);
    EXPECT_EQ(copy->ErrorRetry(), 5);
    EXPECT_EQ(copy->MailSettings().ServerName(), "mail.example.test");
    EXPECT_EQ(copy->SyslogSettings().Server(), "127.0.0.1");
    ASSERT_EQ(copy->IgnoreSettings().Count(), 1);
    EXPECT_EQ(copy->IgnoreSettings().Items(0)->DirName(), "/srv/web");
    EXPECT_EQ(copy->IgnoreSettings().Items(0)->IgnoreFiles().Items(), std::vector<std::string>{"*.tmp"});
}

TEST(TarnholdConfig, BracedGuids)
{
    EXPECT_TRUE(IsBracedGuid(kGuid));
    // Rejected in turn: the empty string, empty braces, one hex digit short, a trailing character,
    // a slash in place of a hyphen, a letter that is not hex, and parentheses in place of braces.
    for (const char* bad : {"", "{}", "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F}", "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}x",
                            "{0F1E2D3C-4B5A-6978-8796/A5B4C3D2E1F0}", "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1G0}",
                            "(0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0)"})
        EXPECT_FALSE(IsBracedGuid(bad)) << bad;
}
