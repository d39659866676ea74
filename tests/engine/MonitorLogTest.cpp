#include "engine/MonitorLog.h"

#include <atomic>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <set>
#include <thread>

#include "platform/Text.h"
#include "support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

const char* const CsvHeader =
    "防護名稱,異動時間,異動檔案/異動目錄,目錄(0:非目錄; 1:目錄),動作(0:新增; 1:刪除; 2:內容異動; 4:名稱異動),"
    "防護狀態(1:監控; 2:防護),還原狀態(-1:失敗; 0:不還原; 1:成功還原),說明";

TMonitorLogRecord Rec(const std::string& resource, const std::string& time = "2024-01-31 23:59:59",
                      const std::string& action = "2")
{
    return {"Site", time, resource, "0", action, "2", "1", "", "10.0.0.7, 10.0.0.9"};
}

void Insert(TMonitorLog& log, int index, const TMonitorLogRecord& r)
{
    log.InsertLog(index, r.Name, r.Time, r.AlterResource, r.IsDir, r.Action, r.ProtectStatus, r.ReverseStatus, r.Desc,
                  r.SuspiciousIP);
}

std::string Line(const TMonitorLogRecord& r)
{
    return r.Name + "|" + r.Time + "|" + r.AlterResource + "|" + r.IsDir + "|" + r.Action + "|" + r.ProtectStatus +
           "|" + r.ReverseStatus + "|" + r.Desc + "|" + r.SuspiciousIP;
}

// The code page is the locale's; the tests fix it so that the bytes on disk are known.
class MonitorLogTest : public ::testing::Test {
protected:
    void SetUp() override { platform::SetAnsiCodePage("UTF-8"); }
    void TearDown() override { platform::SetAnsiCodePage(""); }
    std::string File(const std::string& name) const { return tmp / name; }

    testsupport::TempDir tmp;
    TMonitorLog log;
};

TEST_F(MonitorLogTest, InsertCountAndEditFlag)
{
    EXPECT_EQ(0, log.Count());
    EXPECT_FALSE(log.IsEdit());
    Insert(log, 0, Rec("/web/b.htm"));
    Insert(log, 0, Rec("/web/a.htm"));
    Insert(log, 2, Rec("/web/c.htm"));
    EXPECT_TRUE(log.IsEdit());
    EXPECT_THROW(Insert(log, 4, Rec("/web/x.htm")), EListError);
    EXPECT_THROW(Insert(log, -1, Rec("/web/x.htm")), EListError);
    ASSERT_EQ(3, log.Count());
    const auto recs = log.CopyRecords(0, 2);
    ASSERT_EQ(3u, recs.size());
    EXPECT_EQ("/web/a.htm", recs[0].AlterResource);
    EXPECT_EQ("/web/b.htm", recs[1].AlterResource);
    EXPECT_EQ("/web/c.htm", recs[2].AlterResource);

    log.SaveToFile(File("Monitor.log"));
    EXPECT_FALSE(log.IsEdit());
    Insert(log, 0, Rec("/web/d.htm"));
    log.LoadFromFile(File("Monitor.log"));
    EXPECT_TRUE(log.IsEdit());  // loading leaves the flag alone
    EXPECT_EQ(3, log.Count());
}

TEST_F(MonitorLogTest, SavesNewestFirstWithCrLfInTheAnsiCodePage)
{
    TMonitorLogRecord older = Rec("/web/舊.htm", "2024-01-31 10:00:00");
    TMonitorLogRecord newer = Rec("/web/新.htm", "2024-01-31 11:00:00");
    newer.Desc = "隔離檔名: /q/Site/新.htm.20240131110000123";
    Insert(log, 0, older);
    Insert(log, 0, newer);
    const std::string text = Line(newer) + "\r\n" + Line(older) + "\r\n";

    log.SaveToFile(File("utf8.log"));
    EXPECT_EQ(text, ReadFile(File("utf8.log")));

    platform::SetAnsiCodePage("BIG5");
    log.SaveToFile(File("big5.log"));
    const std::string big5 = ReadFile(File("big5.log"));
    EXPECT_EQ(platform::ConvertFromUtf8(text, "BIG5"), big5);
    EXPECT_NE(text, big5);
    TMonitorLog back;
    back.LoadFromFile(File("big5.log"));
    EXPECT_EQ(log.CopyRecords(0, 1), back.CopyRecords(0, 1));
}

TEST_F(MonitorLogTest, ByteOrderMarksAreKeptAndLineEndsAccepted)
{
    const TMonitorLogRecord ra = Rec("/web/頁.htm", "2024-01-01 00:00:01");
    const TMonitorLogRecord rb = Rec("/web/b.htm", "2024-01-01 00:00:02");
    const TMonitorLogRecord rc = Rec("/web/c.htm", "2024-01-01 00:00:03");
    const std::string crlf = Line(ra) + "\r\n" + Line(rb) + "\r\n" + Line(rc) + "\r\n";
    struct Case {
        const char* what;
        std::string bom;
        const char* code;
    };
    const Case cases[] = {
        {"ANSI", "", "UTF-8"},
        {"UTF-8", "\xEF\xBB\xBF", "UTF-8"},
        {"UTF-16LE", "\xFF\xFE", "UTF-16LE"},
        {"UTF-16BE", "\xFE\xFF", "UTF-16BE"},
        {"ANSI after a mark", "", "UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = c.bom + platform::ConvertFromUtf8(crlf, c.code);
        WriteFile(File("in.log"), bytes);
        log.LoadFromFile(File("in.log"));
        ASSERT_EQ(3, log.Count());
        EXPECT_EQ((std::vector<TMonitorLogRecord>{ra, rb, rc}), log.CopyRecords(0, 2));
        log.SaveToFile(File("out.log"));
        EXPECT_EQ(bytes, ReadFile(File("out.log")));

        // LF and CR alone end lines too; the save writes CR LF again.
        const std::string mixed = Line(ra) + "\n" + Line(rb) + "\r" + Line(rc);
        WriteFile(File("in.log"), c.bom + platform::ConvertFromUtf8(mixed, c.code));
        log.LoadFromFile(File("in.log"));
        EXPECT_EQ(3, log.Count());
        log.SaveToFile(File("out.log"));
        EXPECT_EQ(bytes, ReadFile(File("out.log")));
    }
}

TEST_F(MonitorLogTest, LinesAcrossTheReadersPiecesStayWhole)
{
    // The reader works in pieces of 1 MiB: a CR LF is put exactly across the first boundary, and a
    // later line is longer than a piece.
    constexpr size_t piece = 1 << 20;
    struct Case {
        const char* what;
        std::string bom;
        const char* code;
        size_t unit;
    };
    const Case cases[] = {
        {"ANSI", "", "UTF-8", 1},
        {"UTF-8", "\xEF\xBB\xBF", "UTF-8", 1},
        {"UTF-16LE", "\xFF\xFE", "UTF-16LE", 2},
        {"UTF-16BE", "\xFE\xFF", "UTF-16BE", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TMonitorLogRecord first = Rec("/web/頁");
        const size_t fixed = c.bom.size() + platform::ConvertFromUtf8(Line(first), c.code).size();
        first.AlterResource += std::string((piece - c.unit - fixed) / c.unit, 'x');
        const TMonitorLogRecord longer = Rec("/web/長" + std::string(piece * 5 / 2, 'y'));
        const std::vector<TMonitorLogRecord> want = {first, Rec("/web/二.htm"), longer, Rec("/web/四.htm")};
        std::string text;
        for (const auto& r : want) text += Line(r) + "\r\n";
        const std::string bytes = c.bom + platform::ConvertFromUtf8(text, c.code);
        ASSERT_EQ(platform::ConvertFromUtf8("\r", c.code), bytes.substr(piece - c.unit, c.unit));
        WriteFile(File("big.log"), bytes);

        log.LoadFromFile(File("big.log"));
        ASSERT_EQ(4, log.Count());
        EXPECT_TRUE(want == log.CopyRecords(0, 3));
        log.SaveToFile(File("big.out"));
        EXPECT_TRUE(bytes == ReadFile(File("big.out")));
    }
}

TEST_F(MonitorLogTest, BarsAndLineBreaksInANameCannotForgeFields)
{
    TMonitorLogRecord odd = Rec("/web/a|0|1|2\r\nSite|2099-01-01 00:00:00|/etc/passwd.htm");
    odd.Desc = "隔離檔名: /q/Site/100%25 a|b.htm.20240131235959123";
    const TMonitorLogRecord percent = Rec("/web/100%7C.htm");  // no '|' in it: stays as it is
    Insert(log, 0, odd);
    Insert(log, 0, percent);
    log.SaveToFile(File("Monitor.log"));

    const std::string bytes = ReadFile(File("Monitor.log"));
    EXPECT_EQ(0u, bytes.rfind(Line(percent) + "\r\n", 0));
    size_t breaks = 0;
    for (char ch : bytes) breaks += ch == '\n' || ch == '\r';
    EXPECT_EQ(4u, breaks);  // two records, one CR LF each

    TMonitorLog back;
    back.LoadFromFile(File("Monitor.log"));
    ASSERT_EQ(2, back.Count());
    EXPECT_EQ((std::vector<TMonitorLogRecord>{percent, odd}), back.CopyRecords(0, 1));
    back.SaveToFile(File("again.log"));
    EXPECT_EQ(bytes, ReadFile(File("again.log")));
}

TEST_F(MonitorLogTest, AFailedSaveLeavesThePreviousFileWhole)
{
    for (int i = 0; i < 2000; ++i) Insert(log, 0, Rec("/web/page" + std::to_string(i) + ".htm"));
    log.SaveToFile(File("Monitor.log"));
    const std::string before = ReadFile(File("Monitor.log"));
    Insert(log, 0, Rec("/web/new.htm"));

    // A file-size limit makes the write fail part way, as a full disk would.
    struct rlimit old {};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &old));
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    EXPECT_THROW(log.SaveToFile(File("Monitor.log")), Exception);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(before, ReadFile(File("Monitor.log")));
    EXPECT_TRUE(log.IsEdit());
    EXPECT_EQ(2001, log.Count());
    // No temporary file is left behind.
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(tmp.Path()), std::filesystem::directory_iterator()));
}

TEST_F(MonitorLogTest, BytesTheCodePageCannotReadBecomeQuestionMarks)
{
    // Overlong, surrogate, beyond U+10FFFF, cut short, a stray trail byte; then a good one.
    const std::string names[] = {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE9\xA0", "\x80", "\xE9\xA0\x81"};
    std::string text;
    for (const auto& n : names) text += Line(Rec("/web/" + n)) + "\r\n";
    WriteFile(File("odd.log"), text);
    log.LoadFromFile(File("odd.log"));
    const auto recs = log.CopyRecords(0, 5);
    ASSERT_EQ(6u, recs.size());
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(platform::AnsiToUtf8("/web/" + names[i]), recs[i].AlterResource) << i;
    EXPECT_EQ("/web/頁", recs[5].AlterResource);
}

TEST_F(MonitorLogTest, LoadingAMissingFileRaisesAndKeepsTheRecords)
{
    Insert(log, 0, Rec("/web/a.htm"));
    EXPECT_THROW(log.LoadFromFile(File("none.log")), EFOpenError);
    EXPECT_EQ(1, log.Count());
    EXPECT_THROW(log.SaveToFile(File("no/such/dir/Monitor.log")), Exception);
}

// In the UTF-8 code page the export starts with the byte-order mark: a spreadsheet reads a file
// without it in the desktop's legacy code page.
const char* const Utf8Bom = "\xEF\xBB\xBF";

TEST_F(MonitorLogTest, CsvHeaderRangesAndQuoting)
{
    log.ExportToCSV(File("empty.csv"), -1, -1);
    EXPECT_EQ(Utf8Bom + std::string(CsvHeader) + "\r\n", ReadFile(File("empty.csv")));

    for (int i = 4; i >= 0; --i) Insert(log, 0, Rec("/web/" + std::to_string(i) + ".htm"));
    auto row = [](int i) { return "Site,2024-01-31 23:59:59,/web/" + std::to_string(i) + ".htm,0,2,2,1,\r\n"; };
    struct Case {
        int begin, end, first, last;
    };
    const Case cases[] = {{-1, -1, 0, 4}, {-5, 2, 0, 2}, {3, 1, 0, -1}, {1, 99, 1, 4}, {2, 2, 2, 2}};
    for (const auto& c : cases) {
        log.ExportToCSV(File("range.csv"), c.begin, c.end);
        std::string want = Utf8Bom + std::string(CsvHeader) + "\r\n";
        for (int i = c.first; i <= c.last; ++i) want += row(i);
        EXPECT_EQ(want, ReadFile(File("range.csv"))) << c.begin << ".." << c.end;
    }

    TMonitorLog odd;
    TMonitorLogRecord r = Rec("/web/a,b.htm");
    r.Desc = "新名稱為: /web/say \"hi\".htm";
    Insert(odd, 0, r);
    Insert(odd, 0, Rec("/web/two\nlines.htm"));
    odd.ExportToCSV(File("odd.csv"), -1, -1);
    const std::string oddRows = std::string(CsvHeader) + "\r\n" +
                                "Site,2024-01-31 23:59:59,\"/web/two\nlines.htm\",0,2,2,1,\r\n"
                                "Site,2024-01-31 23:59:59,\"/web/a,b.htm\",0,2,2,1,\"新名稱為: /web/say \"\"hi\"\".htm\"\r\n";
    EXPECT_EQ(Utf8Bom + oddRows, ReadFile(File("odd.csv")));

    // A legacy code page has no mark.
    platform::SetAnsiCodePage("BIG5");
    odd.ExportToCSV(File("big5.csv"), -1, -1);
    EXPECT_EQ(platform::ConvertFromUtf8(oddRows, "BIG5"), ReadFile(File("big5.csv")));
}

TEST_F(MonitorLogTest, MailTextOfTheNewestRecords)
{
    // Twenty records, newest first: 20th of the month down to the 1st.
    for (int day = 1; day <= 20; ++day) {
        char time[32];
        std::snprintf(time, sizeof time, "2024-03-%02d 08:30:00", day);
        Insert(log, 0, Rec("/web/p" + std::to_string(day) + ".htm", time, day == 20 ? "4" : day == 19 ? "0" : "2"));
    }
    std::string want;
    for (int day = 20; day >= 6; --day) {
        char time[32];
        std::snprintf(time, sizeof time, "2024-03-%02d 08:30:00", day);
        want += std::string("Site  ,  ") + time + "  ,  /web/p" + std::to_string(day) + ".htm  ,  " +
                (day == 20 ? "名稱異動" : day == 19 ? "新增" : "內容異動") + "\r\n";
    }
    std::string s = "stale";
    log.GetLog(s, 0, 14, 0);
    EXPECT_EQ(want, s);

    // Only records not before the limit: the 18th at 08:30 counts, the 17th does not.
    log.GetLog(s, 0, 14, EncodeDateTime(2024, 3, 18, 8, 30, 0, 0));
    EXPECT_EQ(std::string("Site  ,  2024-03-20 08:30:00  ,  /web/p20.htm  ,  名稱異動\r\n") +
                  "Site  ,  2024-03-19 08:30:00  ,  /web/p19.htm  ,  新增\r\n" +
                  "Site  ,  2024-03-18 08:30:00  ,  /web/p18.htm  ,  內容異動\r\n",
              s);
    log.GetLog(s, 0, 14, EncodeDate(2025, 1, 1));
    EXPECT_EQ("", s);
    log.GetLog(s, 20, 34, 0);
    EXPECT_EQ("", s);

    // A name with a line break stays on its own mail line.
    TMonitorLog odd;
    Insert(odd, 0, Rec("/web/a\r\nforged.htm"));
    odd.GetLog(s, 0, 14, 0);
    EXPECT_EQ("Site  ,  2024-01-31 23:59:59  ,  /web/a%0D%0Aforged.htm  ,  內容異動\r\n", s);
}

TEST_F(MonitorLogTest, RangeCopyAndMalformedLines)
{
    for (int i = 149; i >= 0; --i) Insert(log, 0, Rec("/web/" + std::to_string(i) + ".htm"));
    const auto page = log.CopyRecords(100, 199);
    ASSERT_EQ(50u, page.size());
    EXPECT_EQ("/web/100.htm", page.front().AlterResource);
    EXPECT_EQ("/web/149.htm", page.back().AlterResource);
    EXPECT_THROW(log.CopyRecords(-1, 5), EListError);
    EXPECT_TRUE(log.CopyRecords(150, 249).empty());

    WriteFile(File("short.log"),
              "Site|2024-01-31 23:59:59|/web/a.htm|0|2|2|1|\r\n"  // eight fields: no addresses
              "Site|2024-01-31 23:59:59|/web/b.htm|0\r\n");
    log.LoadFromFile(File("short.log"));
    const auto eight = log.CopyRecords(0, 0);
    ASSERT_EQ(1u, eight.size());
    EXPECT_EQ("", eight[0].SuspiciousIP);
    EXPECT_THROW(log.CopyRecords(0, 1), EListError);
    EXPECT_THROW(log.ExportToCSV(File("short.csv"), -1, -1), EListError);
    std::string s;
    EXPECT_THROW(log.GetLog(s, 0, 1, 0), EListError);
}

// Every field of writer t's record i carries t and i, so that a record put together from two
// inserts, or read half written, shows.
TMonitorLogRecord Keyed(int t, int i)
{
    const std::string key = std::to_string(t) + "-" + std::to_string(i);
    const char* const actions[] = {"0", "1", "2", "4"};
    return {"Site" + key,
            "2024-01-31 23:" + std::to_string(10 + t) + ":" + std::to_string(10 + i % 50),
            "/web/t" + key + ".htm",
            t % 2 ? "1" : "0",
            actions[i % 4],
            t % 2 ? "1" : "2",
            i % 2 ? "1" : "-1",
            "desc " + key,
            "10.0." + std::to_string(t) + "." + std::to_string(i % 250)};
}

bool IsWhole(const TMonitorLogRecord& r)
{
    int t = -1, i = -1;
    if (std::sscanf(r.Name.c_str(), "Site%d-%d", &t, &i) != 2) return false;
    return Line(r) == Line(Keyed(t, i));
}

TEST_F(MonitorLogTest, ReadersSeeWholeRecordsWhilePassesInsert)
{
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 500; ++i) Insert(log, i % 3 == 0 ? 0 : 1, Keyed(t, i));
        });
    go = true;
    for (int n = 0; n < 200; ++n) {
        const int count = log.Count();
        for (const auto& r : log.CopyRecords(0, 99)) ASSERT_TRUE(IsWhole(r)) << Line(r);
        EXPECT_GE(log.Count(), count);
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(2000, log.Count());
    std::set<std::string> names;
    for (const auto& r : log.CopyRecords(0, log.Count() - 1)) {
        EXPECT_TRUE(IsWhole(r)) << Line(r);
        names.insert(r.Name);
    }
    EXPECT_EQ(names.size(), 2000u);  // each insert once, none lost to another
}

}  // namespace

namespace {

TEST_F(MonitorLogTest, LoadedRecordsOutliveTheirFileBeingReplacedOrCut)
{
    std::string text;
    for (int i = 0; i < 3; ++i) text += Line(Rec("/web/p" + std::to_string(i) + ".htm")) + "\r\n";
    WriteFile(File("Monitor.log"), text);
    log.LoadFromFile(File("Monitor.log"));
    Insert(log, 0, Rec("/web/new.htm"));
    // The minute's save replaces the file it was loaded from; the records read the same.
    log.SaveToFile(File("Monitor.log"));
    log.SaveToFile(File("Monitor.log"));
    const auto recs = log.CopyRecords(0, 3);
    ASSERT_EQ(4u, recs.size());
    EXPECT_EQ("/web/new.htm", recs[0].AlterResource);
    EXPECT_EQ("/web/p2.htm", recs[3].AlterResource);
    EXPECT_EQ(Line(Rec("/web/new.htm")) + "\r\n" + text, ReadFile(File("Monitor.log")));

    // Someone cuts the loaded file short in place: what is gone reads as short records, never
    // as a crash.
    TMonitorLog other;
    other.LoadFromFile(File("Monitor.log"));
    ASSERT_EQ(0, ::truncate(File("Monitor.log").c_str(), 10));
    EXPECT_THROW(other.CopyRecords(0, 3), EListError);
    std::string mail;
    EXPECT_THROW(other.GetLog(mail, 0, 3, 0), EListError);
    EXPECT_EQ(4, other.Count());
}


// How many of this process's descriptors hold a replaced (deleted) file of this name.
int OpenDeletedFiles(const std::string& name)
{
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && target.find(name) != std::string::npos && target.find("(deleted)") != std::string::npos) ++n;
    }
    return n;
}

// A running console saves the log every minute: the file it loaded, and each one it wrote, is let
// go once the next one is in place, so its space comes back.
TEST_F(MonitorLogTest, ASaveLetsTheReplacedFileGoAndKeepsItsMode)
{
    std::string text;
    for (int i = 0; i < 3000; ++i) text += Line(Rec("/web/p" + std::to_string(i) + ".htm")) + "\r\n";
    WriteFile(File("Monitor.log"), "\xEF\xBB\xBF" + text);
    ASSERT_EQ(0, ::chmod(File("Monitor.log").c_str(), 0600));
    log.LoadFromFile(File("Monitor.log"));
    for (int round = 0; round < 3; ++round) {
        Insert(log, 0, Rec("/web/new" + std::to_string(round) + ".htm"));
        log.SaveToFile(File("Monitor.log"));
        EXPECT_EQ(0, OpenDeletedFiles("Monitor.log")) << round;
        EXPECT_FALSE(log.IsEdit());
    }
    struct stat st {};
    ASSERT_EQ(0, ::stat(File("Monitor.log").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // The records read as before, from the new file, and a save after more insertions is whole.
    const auto recs = log.CopyRecords(0, 3002);
    ASSERT_EQ(3003u, recs.size());
    EXPECT_EQ("/web/new2.htm", recs[0].AlterResource);
    EXPECT_EQ("/web/p0.htm", recs[3].AlterResource);
    EXPECT_EQ("/web/p2999.htm", recs[3002].AlterResource);
    Insert(log, 1, Rec("/web/middle.htm"));
    log.SaveToFile(File("Monitor.log"));
    const std::string expected = "\xEF\xBB\xBF" + Line(Rec("/web/new2.htm")) + "\r\n" + Line(Rec("/web/middle.htm")) +
                                 "\r\n" + Line(Rec("/web/new1.htm")) + "\r\n" + Line(Rec("/web/new0.htm")) + "\r\n" +
                                 text;
    EXPECT_EQ(expected, ReadFile(File("Monitor.log")));

    // A line that is not well-formed UTF-8 is written converted: the records stay where they are.
    WriteFile(File("Monitor.log"), "\xEF\xBB\xBF" + std::string("Site|2024-01-31 23:59:59|/web/\xFF.htm|0|2|2|1||\r\n"));
    log.LoadFromFile(File("Monitor.log"));
    Insert(log, 0, Rec("/web/a.htm"));
    log.SaveToFile(File("Monitor.log"));
    log.SaveToFile(File("Monitor.log"));
    EXPECT_EQ(2, log.Count());
    EXPECT_EQ("/web/a.htm", log.CopyRecords(0, 0)[0].AlterResource);
    EXPECT_EQ(ReadFile(File("Monitor.log")).rfind("\xEF\xBB\xBF" + Line(Rec("/web/a.htm")) + "\r\n", 0), 0u);
}

// Resident anonymous memory, with what the allocator keeps free given back first.
long ResidentBytes()
{
    malloc_trim(0);
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8) * 1024;
    return -1;
}

// A console saves the log every minute: the records a burst inserted then take no more memory
// than the same records do after a fresh start, which reads them from the file.
TEST_F(MonitorLogTest, ASavedLogHoldsItsRecordsAsAFreshLoadDoes)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps memory back on purpose";
#endif
    const long empty = ResidentBytes();
    for (int i = 0; i < 20000; ++i)
        Insert(log, 0, Rec("/web/pages/d" + std::to_string(i / 100) + "/p" + std::to_string(i) + ".html"));
    const long inserted = ResidentBytes() - empty;
    log.SaveToFile(File("Monitor.log"));
    const long saved = ResidentBytes() - empty;

    TMonitorLog fresh;
    const long before = ResidentBytes();
    fresh.LoadFromFile(File("Monitor.log"));
    const long loaded = ResidentBytes() - before;
    EXPECT_LT(saved, loaded + loaded / 5) << "inserted " << inserted << ", loaded " << loaded;
    EXPECT_LT(saved, inserted / 2);

    // Read from the file, the records are as they were, and one inserted later comes first.
    Insert(log, 0, Rec("/web/later.html"));
    const auto recs = log.CopyRecords(0, 20000);
    ASSERT_EQ(20001u, recs.size());
    EXPECT_EQ("/web/later.html", recs[0].AlterResource);
    EXPECT_EQ("/web/pages/d199/p19999.html", recs[1].AlterResource);
    EXPECT_EQ("/web/pages/d0/p0.html", recs[20000].AlterResource);
    EXPECT_EQ(fresh.CopyRecords(0, 19999), std::vector<TMonitorLogRecord>(recs.begin() + 1, recs.end()));
}

}  // namespace
