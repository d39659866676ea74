#include "console/LogPage.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

using testsupport::TempDir;

namespace {

class TFakeHost : public ILogPageHost {
public:
    void ShowInfo(const std::string& Text) override { Infos.push_back(Text); }
    void ShowError(const std::string& Text) override { Errors.push_back(Text); }
    bool ChooseExportFile(const std::string& StartDir, std::string& FileName) override
    {
        StartDirs.push_back(StartDir);
        if (Chosen.empty()) return false;
        FileName = Chosen.front();
        Chosen.pop_front();
        return true;
    }
    void OpenFolder(const std::string& Folder) override { Opened.push_back(Folder); }
    void BeforeLogRefresh() override { ++Refreshes; }
    bool AskYesNo(const std::string& Text) override
    {
        Questions.push_back(Text);
        if (Answers.empty()) return false;
        const bool a = Answers.front();
        Answers.pop_front();
        return a;
    }

    std::string ProgramDir() const override { return "/opt/tarnhold/"; }
    TProtectLevel ProtectLevel() const override { return Level; }
    std::vector<TLogProtectedDir> ProtectedDirs() const override { return Dirs; }

    std::vector<std::string> Infos, Errors, Opened, Questions, StartDirs;
    TProtectLevel Level = plNone;
    std::vector<TLogProtectedDir> Dirs;
    std::deque<bool> Answers;
    std::deque<std::string> Chosen;
    int Refreshes = 0;
};

// Records numbered from the oldest (#1) to the newest (#N); the newest is at index 0.
void Fill(TMonitorLog& log, int n)
{
    for (int i = 1; i <= n; ++i)
        log.InsertLog(0, "Site", "2026-12-16 10:00:00", "/srv/www/f" + std::to_string(i), "0", "2", "2",
                      i % 10 == 0 ? "-1" : "1", "", "10.0.0.1");
}

class LogPageTest : public ::testing::Test {
protected:
    LogPageTest() : page(log, host) {}
    TMonitorLog log;
    TFakeHost host;
    TLogPage page;
};

struct TStep {
    enum { First, Pre, Next, Last, Refresh } Button;
    std::string Info;   // the label after the click
    int Rows;           // rows shown
    std::string Box;    // a message shown instead, or ""
};

void RunSteps(TLogPage& page, TFakeHost& host, const std::vector<TStep>& steps)
{
    for (size_t i = 0; i < steps.size(); ++i) {
        const TStep& s = steps[i];
        host.Infos.clear();
        switch (s.Button) {
        case TStep::First: page.btnFirstLogClick(); break;
        case TStep::Pre: page.btnPreLogClick(); break;
        case TStep::Next: page.btnNextLogClick(); break;
        case TStep::Last: page.btnLastLogClick(); break;
        case TStep::Refresh: page.btnLogRefreshClick(); break;
        }
        EXPECT_EQ(page.RecInfo(), s.Info) << "step " << i;
        EXPECT_EQ(static_cast<int>(page.Records().size()), s.Rows) << "step " << i;
        EXPECT_EQ(host.Infos, s.Box.empty() ? std::vector<std::string>{} : std::vector<std::string>{s.Box})
            << "step " << i;
    }
}

TEST_F(LogPageTest, PagingOver250Records)
{
    Fill(log, 250);
    page.nbLogClick();
    EXPECT_EQ(page.RecInfo(), "1-100 / 250");
    EXPECT_EQ(page.Records().front().AlterResource, "/srv/www/f250");  // newest first
    RunSteps(page, host,
             {
                 {TStep::Next, "101-200 / 250", 100, ""},
                 {TStep::Next, "201-300 / 250", 50, ""},
                 {TStep::Next, "201-300 / 250", 50, "已經扺達最後監控紀錄"},
                 {TStep::Pre, "101-200 / 250", 100, ""},
                 {TStep::Pre, "1-100 / 250", 100, ""},
                 {TStep::Pre, "1-100 / 250", 100, "已經扺達最前監控紀錄"},
                 {TStep::Last, "151-250 / 250", 100, ""},
                 {TStep::Pre, "51-150 / 250", 100, ""},
                 {TStep::Pre, "1-100 / 250", 100, ""},
             });
    EXPECT_EQ(page.Records().back().AlterResource, "/srv/www/f151");

    // New records enter at index 0: a refresh shows what now holds the page's indexes.
    Fill(log, 5);
    RunSteps(page, host, {{TStep::Refresh, "1-100 / 255", 100, ""}});
    EXPECT_EQ(page.Records().front().AlterResource, "/srv/www/f5");
    EXPECT_EQ(host.Refreshes, 1);
    // Later visits keep the grid as it was left.
    page.btnNextLogClick();
    page.nbLogClick();
    EXPECT_EQ(page.RecInfo(), "101-200 / 255");
}

TEST_F(LogPageTest, ShortAndEmptyLogs)
{
    // An empty log reads 0-0 / 0 whatever range was asked for.
    page.nbLogClick();
    EXPECT_EQ(page.RecInfo(), "0-0 / 0");
    RunSteps(page, host,
             {
                 {TStep::Next, "0-0 / 0", 0, "已經扺達最後監控紀錄"},
                 {TStep::Pre, "0-0 / 0", 0, "已經扺達最前監控紀錄"},
                 {TStep::Last, "0-0 / 0", 0, ""},
                 {TStep::Refresh, "0-0 / 0", 0, ""},
                 {TStep::Pre, "0-0 / 0", 0, "已經扺達最前監控紀錄"},
                 {TStep::First, "0-0 / 0", 0, ""},
             });
    Fill(log, 30);
    RunSteps(page, host, {{TStep::Last, "1-30 / 30", 30, ""}, {TStep::Pre, "1-100 / 30", 30, ""}});
}

TEST(LogPageEmptyLast, TheLastPageOfAnEmptyLogIsItsFirstOnceRecordsCome)
{
    // The last page of an empty log is the one page there is: once records come, the buttons go
    // on from there as from the first page, never from before index 0 ("1-0 / 130").
    const std::vector<TStep> cases = {
        {TStep::Refresh, "1-100 / 130", 100, ""},
        {TStep::Pre, "0-0 / 0", 0, "已經扺達最前監控紀錄"},
        {TStep::Next, "101-200 / 130", 30, ""},
        {TStep::Last, "31-130 / 130", 100, ""},
    };
    for (const TStep& after : cases) {
        SCOPED_TRACE(after.Info);
        TMonitorLog log;
        TFakeHost host;
        TLogPage page(log, host);
        page.nbLogClick();
        page.btnLastLogClick();
        EXPECT_EQ(page.RecInfo(), "0-0 / 0");
        Fill(log, 130);
        RunSteps(page, host, {after});
    }
}

TEST_F(LogPageTest, CellTextsAndRedRows)
{
    log.InsertLog(0, "Site", "2026-12-16 10:00:00", "/srv/www/a", "1", "3", "1", "0", "", "");
    log.InsertLog(0, "Site", "2026-12-16 10:00:01", "/srv/www/b", "0", "4", "2", "-1", "失敗", "10.0.0.9");
    page.btnFirstLogClick();
    ASSERT_EQ(page.Records().size(), 2u);
    const TMonitorLogRecord& failed = page.Records()[0];
    const TMonitorLogRecord& logged = page.Records()[1];
    EXPECT_TRUE(IsRestoreFailed(failed));
    EXPECT_FALSE(IsRestoreFailed(logged));
    const std::vector<std::string> a = {LogCellText(logged, 3), LogCellText(logged, 4), LogCellText(logged, 5),
                                        LogCellText(logged, 6)};
    EXPECT_EQ(a, (std::vector<std::string>{"是", "名稱異動-舊名稱", "監控", ""}));
    const std::vector<std::string> b = {LogCellText(failed, 3), LogCellText(failed, 4), LogCellText(failed, 5),
                                        LogCellText(failed, 6), LogCellText(failed, 8)};
    EXPECT_EQ(b, (std::vector<std::string>{"", "名稱異動", "防護", "還原失敗", "10.0.0.9"}));
    TMonitorLogRecord r;
    for (auto [action, text] : std::vector<std::pair<const char*, const char*>>{
             {"0", "新增"}, {"1", "刪除"}, {"2", "內容異動"}, {"9", ""}}) {
        r.Action = action;
        EXPECT_EQ(LogCellText(r, 4), text);
    }
    r.ReverseStatus = "1";
    EXPECT_EQ(LogCellText(r, 6), "已還原");
}

TEST(LogExportName, Rules)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/tmp/x", "/tmp/x.csv"},          {"/tmp/x.csv", "/tmp/x.csv"},     {"/tmp/x.CSV", "/tmp/x.CSV"},
        {"/tmp/x.txt", "/tmp/x.txt.csv"},  {"/tmp/a.b/x", "/tmp/a.b/x.csv"}, {"/tmp/x.cSv", "/tmp/x.cSv"},
    };
    for (const auto& [chosen, expected] : cases) EXPECT_EQ(CsvExportFileName(chosen), expected) << chosen;
}

TEST_F(LogPageTest, ExportWritesTheWholeLog)
{
    TempDir tmp;
    Fill(log, 150);
    page.btnFirstLogClick();
    host.Chosen = {tmp / "report.txt"};
    page.btnExportExcelClick();
    EXPECT_EQ(host.Infos, std::vector<std::string>{"匯出CSV檔完成"});
    ASSERT_TRUE(testsupport::Exists(tmp / "report.txt.csv"));
    std::istringstream in(testsupport::ReadFile(tmp / "report.txt.csv"));
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    ASSERT_EQ(lines.size(), 151u);  // the header and every record, not only the page shown
    EXPECT_NE(lines[1].find("/srv/www/f150"), std::string::npos);
    EXPECT_NE(lines[150].find("/srv/www/f1,"), std::string::npos);

    // Cancelled: nothing. A failed write: the error, no "done".
    host.Infos.clear();
    page.btnExportExcelClick();
    host.Chosen = {tmp / "missing/dir/x"};
    page.btnExportExcelClick();
    EXPECT_TRUE(host.Infos.empty());
    EXPECT_EQ(host.Errors.size(), 1u);
}

// The dialog asked only about the name it gave: a file the added ".csv" names is kept unless the
// administrator says to replace it.
TEST_F(LogPageTest, ExportReplacesAFileTheAddedSuffixNamesOnlyWhenConfirmed)
{
    TempDir tmp;
    Fill(log, 3);
    const std::string existing = tmp / "report.txt.csv";
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace);
        testsupport::WriteFile(existing, "keep");
        host.Infos.clear();
        host.Questions.clear();
        host.Answers = {replace};
        host.Chosen = {tmp / "report.txt"};
        page.btnExportExcelClick();
        EXPECT_EQ(host.Questions, std::vector<std::string>{existing + " 已存在。\r\n是否取代?"});
        EXPECT_EQ(testsupport::ReadFile(existing) == "keep", !replace);
        EXPECT_EQ(host.Infos, replace ? std::vector<std::string>{"匯出CSV檔完成"} : std::vector<std::string>{});
    }
    // A name the dialog gave as it is was confirmed there: no second question.
    host.Questions.clear();
    host.Chosen = {existing};
    page.btnExportExcelClick();
    EXPECT_TRUE(host.Questions.empty());
}

// While the engine monitors or protects, an export into a tree it watches would be recorded or
// undone: refused, nothing written. The dialog starts where the last export went only when that
// folder lies outside every protected directory, watched or not.
TEST_F(LogPageTest, TheExportKeepsOutOfWatchedDirectoriesAndStartsOutsideProtectedOnes)
{
    TempDir tmp;
    Fill(log, 3);
    for (const char* d : {"site/deeper", "blog", "site2"}) testsupport::MakeDirs(tmp / d);
    host.Dirs = {{tmp / "site", true}, {tmp / "blog", false}};
    const std::string refused = std::string("監控或防護中，匯出檔不能存放在防護目錄內\r\n") + (tmp / "site");
    const struct {
        TProtectLevel Level;
        std::string Name;
        std::string Box;        // "" when written
        std::string StartsIn;   // where the dialog started
    } steps[] = {
        {plReverse, tmp / "site/a", refused, "/opt/tarnhold/"},
        {plLog, tmp / "site/deeper/a", refused, "/opt/tarnhold/"},
        {plReverse, tmp / "site/../site/a", refused, "/opt/tarnhold/"},
        {plReverse, tmp / "blog/a", "", "/opt/tarnhold/"},  // not watched: nothing undoes it
        {plReverse, tmp / "site2/a", "", "/opt/tarnhold/"},  // blog is protected, though not watched
        {plNone, tmp / "site/a", "", tmp / "site2/"},
        {plNone, tmp / "site2/b", "", "/opt/tarnhold/"},
        {plLog, tmp / "site2/c", "", tmp / "site2/"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.Name);
        host.Level = s.Level;
        host.Infos.clear();
        host.StartDirs.clear();
        host.Chosen = {s.Name};
        page.btnExportExcelClick();
        EXPECT_EQ(host.StartDirs, std::vector<std::string>{s.StartsIn});
        EXPECT_EQ(host.Infos, std::vector<std::string>{s.Box.empty() ? "匯出CSV檔完成" : s.Box});
        EXPECT_EQ(testsupport::Exists(s.Name + ".csv"), s.Box.empty());
    }
}

TEST_F(LogPageTest, PopupsOpenOnlyExistingFolders)
{
    TempDir tmp;
    testsupport::MakeDirs(tmp / "site/img");
    testsupport::MakeDirs(tmp / "q/Site");
    testsupport::WriteFile(tmp / "site/img/a.gif", "x");
    const std::string quarantined = tmp / "q/Site/a.gif.20261216100000123";
    log.InsertLog(0, "Site", "t", tmp / "site/img/a.gif", "0", "2", "2", "1", "隔離檔名: " + quarantined, "");
    log.InsertLog(0, "Site", "t", tmp / "gone/b.gif", "0", "2", "2", "1", "無路徑", "");
    log.InsertLog(0, "Site", "t", tmp / "site/img", "1", "0", "2", "1", "說明: " + (tmp / "nosuch/x"), "");
    page.btnFirstLogClick();
    // Rows: 0 the directory record, 1 the record without a path, 2 the quarantined file.
    page.miOpenAlterDirClick(2);
    page.miOpenQuarantineDirClick(2);
    page.miOpenAlterDirClick(0);  // a changed directory opens the folder that holds it
    EXPECT_EQ(host.Opened, (std::vector<std::string>{tmp / "site/img/", tmp / "q/Site/", tmp / "site/"}));
    EXPECT_TRUE(host.Infos.empty());

    page.miOpenAlterDirClick(1);
    page.miOpenQuarantineDirClick(1);
    page.miOpenQuarantineDirClick(0);
    EXPECT_EQ(host.Infos, (std::vector<std::string>{"目錄不存在", "無說明項目", "目錄不存在"}));
    // A file is never opened, nor a relative name.
    EXPECT_EQ(DescriptionFolder("隔離檔名: " + quarantined), tmp / "q/Site/");
    EXPECT_EQ(DescriptionFolder("a: b"), "");
    host.Infos.clear();
    page.miOpenAlterDirClick(-1);
    page.miOpenQuarantineDirClick(7);
    EXPECT_TRUE(host.Infos.empty());
    EXPECT_EQ(host.Opened.size(), 3u);
}

}  // namespace
