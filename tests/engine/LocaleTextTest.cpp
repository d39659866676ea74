// Chinese names, paths and records through "MonitorData.dat", "Tarnhold.cfg", "Monitor.log" and
// the CSV export, in the locales a server meets: none at all, C, C.UTF-8 and a Big5 one.

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "EngineFixture.h"
#include "platform/Text.h"

using testsupport::ReadFile;

namespace {

const char* const kLocaleVars[] = {"LANG", "LC_ALL", "LC_CTYPE", "LANGUAGE", "LOCPATH"};

// Sets the environment's locale for one test and puts the one found back afterwards.
class LocaleEnv {
public:
    LocaleEnv()
    {
        for (const char* v : kLocaleVars) FEnv.Unset(v);
    }
    ~LocaleEnv()
    {
        FEnv.Restore();
        platform::SetAnsiCodePage("");
        platform::ReloadAnsiCodePage();
        platform::AnsiCodePage();
    }

    void Set(const char* Name, const std::string& Value) { FEnv.Set(Name, Value); }

private:
    testsupport::EnvGuard FEnv;
};

struct LocaleCase {
    const char* Name;
    const char* Lang;  // nullptr: LANG unset
    const char* CodePage;
    bool Big5;  // needs the Big5 locale made for the test
};

const LocaleCase kLocales[] = {
    {"LangUnset", nullptr, "UTF-8", false},
    {"C", "C", "UTF-8", false},
    {"Posix", "POSIX", "UTF-8", false},
    {"CUtf8", "C.UTF-8", "UTF-8", false},
    {"Big5", "zh_TW.BIG5", "BIG5", true},
};

void PrintTo(const LocaleCase& c, std::ostream* os)
{
    *os << c.Name;
}

class LocaleText : public ::testing::TestWithParam<LocaleCase> {
protected:
    // A Big5 locale is rarely installed: one is made, when a case needs it, in a folder of the
    // suite's own. Empty when localedef could not make it.
    static std::string Big5Locales()
    {
        if (!FLocales) {
            FLocales = new testsupport::TempDir;
            const std::string cmd =
                "localedef -i zh_TW -f BIG5 '" + FLocales->Path() + "/zh_TW.BIG5' >/dev/null 2>&1";
            const int rc = std::system(cmd.c_str());
            FBig5Made = rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0 &&
                        testsupport::Exists(FLocales->Path() + "/zh_TW.BIG5/LC_CTYPE");
        }
        return FBig5Made ? FLocales->Path() : "";
    }
    static void TearDownTestSuite()
    {
        delete FLocales;
        FLocales = nullptr;
    }

    static testsupport::TempDir* FLocales;
    static bool FBig5Made;
};

testsupport::TempDir* LocaleText::FLocales = nullptr;
bool LocaleText::FBig5Made = false;

const std::string kName = "公司網站";
const std::string kPath = "/var/www/公司網站";
const std::string kRuleDir = "/var/www/公司網站/上傳檔案";
const std::string kBackup = "/var/備份";

TMonitorLogRecord ChineseRecord()
{
    return {kName, "2024-05-06 07:08:09", kPath + "/最新消息.htm", "0", "2", "2", "1",
            "隔離檔名: /q/公司網站/最新消息.htm.20240506070809000", "10.0.0.7"};
}

TEST_P(LocaleText, ChineseTextSurvivesEveryFile)
{
    const LocaleCase& c = GetParam();
    const std::string locales = c.Big5 ? Big5Locales() : "";
    if (c.Big5 && locales.empty())
        GTEST_SKIP() << "no Big5 locale could be made with localedef (the locales package's zh_TW and BIG5)";
    LocaleEnv env;
    if (c.Lang) env.Set("LANG", c.Lang);
    if (c.Big5) env.Set("LOCPATH", locales);
    platform::SetAnsiCodePage("");
    platform::ReloadAnsiCodePage();
    EXPECT_EQ(platform::AnsiCodePage(), c.CodePage);
    // How the code page writes a text, to find it among the file's bytes.
    auto inFile = [&](const std::string& utf8) { return platform::ConvertFromUtf8(utf8, c.CodePage); };

    EngineFixture f;
    f.AddItem(kName, kPath, false);
    f.Items->SaveToFile(f.Dir / "MonitorData.dat");
    EXPECT_NE(ReadFile(f.Dir / "MonitorData.dat").find(inFile(kPath)), std::string::npos);
    TMonitorItems items;
    items.LoadFromFile(f.Dir / "MonitorData.dat");
    ASSERT_EQ(items.Count(), 1);
    EXPECT_EQ(items.Item(0)->WatchName(), kName);
    EXPECT_EQ(items.Item(0)->WatchPath(), kPath);

    f.Config->SetBackupPath(kBackup);
    f.Config->IgnoreSettings().Add()->SetDirName(kRuleDir);
    f.Config->SaveToFile(f.Dir / "Tarnhold.cfg");
    EXPECT_NE(ReadFile(f.Dir / "Tarnhold.cfg").find(inFile(kRuleDir)), std::string::npos);
    TTarnholdConfig config;
    config.LoadFromFile(f.Dir / "Tarnhold.cfg");
    EXPECT_EQ(config.BackupPath(), kBackup);
    ASSERT_EQ(config.IgnoreSettings().Count(), 1);
    EXPECT_EQ(config.IgnoreSettings().Items(0)->DirName(), kRuleDir);

    const TMonitorLogRecord r = ChineseRecord();
    f.Log->InsertLog(0, r.Name, r.Time, r.AlterResource, r.IsDir, r.Action, r.ProtectStatus, r.ReverseStatus, r.Desc,
                     r.SuspiciousIP);
    f.Log->SaveToFile(f.Dir / "Monitor.log");
    EXPECT_NE(ReadFile(f.Dir / "Monitor.log").find(inFile(r.AlterResource)), std::string::npos);
    TMonitorLog log;
    log.LoadFromFile(f.Dir / "Monitor.log");
    EXPECT_EQ(log.CopyRecords(0, 0), std::vector<TMonitorLogRecord>{r});

    f.Log->ExportToCSV(f.Dir / "export.csv", -1, -1);
    std::string csv = ReadFile(f.Dir / "export.csv");
    const std::string bom = "\xEF\xBB\xBF";
    const bool utf8 = std::string(c.CodePage) == "UTF-8";
    // A spreadsheet tells UTF-8 from the desktop's legacy code page only by the mark.
    EXPECT_EQ(csv.compare(0, bom.size(), bom) == 0, utf8);
    if (utf8) csv.erase(0, bom.size());
    const std::string text = platform::ConvertToUtf8(csv, c.CodePage);
    EXPECT_EQ(text.find("防護名稱,異動時間,異動檔案/異動目錄,"), 0u) << text;
    EXPECT_NE(text.find(kName + ",2024-05-06 07:08:09," + r.AlterResource + ",0,2,2,1," + r.Desc + "\r\n"),
              std::string::npos)
        << text;

    // Nothing had to be replaced, so nothing is reported.
    EXPECT_FALSE(f.HasUserLineContaining("(err)")) << f.UserLines.front();
}

INSTANTIATE_TEST_SUITE_P(Locales, LocaleText, ::testing::ValuesIn(kLocales),
                         [](const ::testing::TestParamInfo<LocaleCase>& info) { return std::string(info.param.Name); });

// A character the legacy code page lacks is still saved as '?', but the administrator is told,
// once per save, which file lost it.
TEST(LossySave, EachSaveThatReplacedACharacterSaysSoOnceNamingTheFile)
{
    LocaleEnv env;
    platform::SetAnsiCodePage("BIG5");
    EngineFixture f;
    const std::string korean = "한국";  // not in Big5
    struct Case {
        const char* File;
        std::function<void(const std::string& path)> Save;
    };
    const Case cases[] = {
        {"MonitorData.dat", [&](const std::string& p) { f.Items->SaveToFile(p); }},
        {"Tarnhold.cfg", [&](const std::string& p) { f.Config->SaveToFile(p); }},
        {"Monitor.log", [&](const std::string& p) { f.Log->SaveToFile(p); }},
        {"export.csv", [&](const std::string& p) { f.Log->ExportToCSV(p, -1, -1); }},
    };
    auto linesAbout = [&](const std::string& path) {
        return std::count_if(f.UserLines.begin(), f.UserLines.end(), [&](const std::string& l) {
            return l.rfind("(err)" + path, 0) == 0 && l.find("\"?\"") != std::string::npos &&
                   l.find("BIG5") != std::string::npos;
        });
    };

    // What Big5 holds is saved without a word.
    f.AddItem("公司網站", "/var/www/公司網站");
    f.Config->SetBackupPath("/var/備份");
    f.Log->InsertLog(0, "公司網站", "2024-05-06 07:08:09", "/var/www/公司網站/a.htm", "0", "2", "2", "1", "", "");
    for (const Case& c : cases) c.Save(f.Dir / c.File);
    EXPECT_TRUE(f.UserLines.empty()) << f.UserLines.front();

    // Two names that Big5 lacks in each file: one line for each save.
    f.AddItem(korean, "/var/www/" + korean);
    f.Config->SetBackupPath("/var/" + korean);
    f.Config->SetQuarantinePath("/var/q" + korean);
    f.Log->InsertLog(0, korean, "2024-05-06 07:08:10", "/var/www/" + korean + "/b.htm", "0", "2", "2", "1", "", "");
    f.Log->InsertLog(0, korean, "2024-05-06 07:08:11", "/var/www/" + korean + "/c.htm", "0", "2", "2", "1", "", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.File);
        const std::string path = f.Dir / c.File;
        c.Save(path);
        EXPECT_EQ(linesAbout(path), 1);
        c.Save(path);
        EXPECT_EQ(linesAbout(path), 2);
    }
    EXPECT_EQ(f.UserLines.size(), 8u);
}

}  // namespace
