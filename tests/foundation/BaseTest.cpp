#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <dirent.h>
#include <sys/stat.h>

#include "foundation/Classes.h"
#include "foundation/SysUtils.h"
#include "platform/Text.h"
#include "support/TestSupport.h"

using testsupport::TempDir;

TEST(DateTime, EncodesDaysSince1899AndFormats)
{
    EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0.0);
    EXPECT_DOUBLE_EQ(EncodeDate(1970, 1, 1), UnixDateDelta);
    const TDateTime t = EncodeDateTime(2024, 1, 31, 23, 59, 59, 123);
    EXPECT_EQ(DateTimeToStr(t), "2024-01-31 23:59:59");
    EXPECT_EQ(FormatDateTime("yyyymmddhhnnsszzz", t), "20240131235959123");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd", EncodeDate(1900, 3, 1)), "1900-03-01");
    // Half a millisecond before midnight rounds into the next day instead of printing 24:00.
    EXPECT_EQ(DateTimeToStr(EncodeDate(2024, 2, 28) + (86400000.0 - 0.4) / 86400000.0), "2024-02-29 00:00:00");
}

TEST(DateTime, LocalTimeRoundTripsThroughUnixTime)
{
    const double unix = 1700000000.25;
    EXPECT_NEAR(LocalDateTimeToUnix(UnixToLocalDateTime(unix)), unix, 0.001);
}

TEST(DateTime, ClockCanBeReplaced)
{
    SetClock({[] { return EncodeDate(2030, 5, 6); }, [] { return 42u; }});
    EXPECT_EQ(DateTimeToStr(Now()), "2030-05-06 00:00:00");
    EXPECT_EQ(GetTickCount(), 42u);
    ResetClock();
    EXPECT_GT(Now(), EncodeDate(2020, 1, 1));
}

TEST(StrToIntDef, ParsesOnlyWholeNumbersInRange)
{
    const struct {
        const char* text;
        int expected;
    } cases[] = {{"25", 25}, {"-7", -7}, {"+3", 3}, {"", 99}, {"12a", 99}, {"-", 99},
                 {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}, {"2147483648", 99}, {" 1", 99}};
    for (const auto& c : cases) EXPECT_EQ(StrToIntDef(c.text, 99), c.expected) << c.text;
}

TEST(StringList, TextSplitsOnAnyLineBreakAndJoinsWithCrLf)
{
    TStringList l;
    l.SetText("a\r\nb\nc\rd\r\n\r\ne");
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"a", "b", "c", "d", "", "e"}));
    EXPECT_EQ(l.GetText(), "a\r\nb\r\nc\r\nd\r\n\r\ne\r\n");
    l.SetText("");
    EXPECT_EQ(l.Count(), 0);
    EXPECT_THROW(l[0], EListError);
}

TEST(StringList, IndexOfIgnoresCaseUnlessAsked)
{
    TStringList l;
    l.Add("Index.HTM");
    EXPECT_EQ(l.IndexOf("index.htm"), 0);
    l.CaseSensitive = true;
    EXPECT_EQ(l.IndexOf("index.htm"), -1);
}

TEST(Streams, MemoryStreamReadsWritesAndCopies)
{
    TMemoryStream m;
    m.WriteBuffer("hello world", 11);
    EXPECT_EQ(m.GetSize(), 11);
    m.SetPosition(6);
    char buf[8] = {};
    EXPECT_EQ(m.Read(buf, 8), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_THROW(m.ReadBuffer(buf, 1), EReadError);
    TMemoryStream copy;
    copy.CopyFrom(m, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.Memory()), 11), "hello world");
}

TEST(Streams, FileStreamErrorsNameTheFile)
{
    TempDir d;
    try {
        TFileStream f(d / "missing", fmOpenRead);
        FAIL();
    } catch (const EFOpenError& e) {
        EXPECT_NE(e.Message().find("Cannot open file \"" + (d / "missing") + "\""), std::string::npos);
    }
    EXPECT_THROW(TFileStream(d / "no/such/dir", fmCreate), EFCreateError);
}

TEST(AtomicWrite, ReplacesWholeWithTheGivenMode)
{
    TempDir d;
    testsupport::WriteFile(d / "f", "old");
    WriteFileAtomic(d / "f", "new content", 11, 0600);
    EXPECT_EQ(testsupport::ReadFile(d / "f"), "new content");
    struct stat st {};
    ASSERT_EQ(stat((d / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, ShortWriteRaisesAndKeepsTheOldFile)
{
    TempDir d;
    testsupport::WriteFile(d / "f", "old");
    // A file-size limit makes write() come up short, as a full disk does.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lim = old;
    lim.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    const std::string big(100000, 'x');
    EXPECT_THROW(WriteFileAtomic(d / "f", big.data(), big.size()), EWriteError);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(testsupport::ReadFile(d / "f"), "old");
    // No temporary file is left behind.
    int entries = 0;
    for (auto* dir = opendir(d.Path().c_str()); dir;) {
        auto* e = readdir(dir);
        if (!e) {
            closedir(dir);
            break;
        }
        if (e->d_name[0] != '.' || (e->d_name[1] && std::string(e->d_name) != "..")) ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(AnsiCodec, ConvertsThroughTheCodePageAndMarksWhatItLacks)
{
    platform::SetAnsiCodePage("BIG5");
    const std::string utf8 = "系統設定";
    const std::string big5 = platform::Utf8ToAnsi(utf8);
    EXPECT_EQ(big5.size(), 8u);
    EXPECT_EQ(platform::AnsiToUtf8(big5), utf8);
    EXPECT_EQ(platform::Utf8ToAnsi("a\u0E01b"), "a?b");  // no Thai in Big5
    platform::SetAnsiCodePage("UTF-8");
    EXPECT_EQ(platform::Utf8ToAnsi("ok\xff"), "ok?");
    platform::SetAnsiCodePage("");
}

TEST(TextCompare, IgnoresCaseBeyondAscii)
{
    EXPECT_TRUE(platform::SameTextUtf8("MailSettings", "mailsettings"));
    EXPECT_TRUE(platform::SameTextUtf8("ÄRGER", "ärger"));
    EXPECT_FALSE(platform::SameTextUtf8("abc", "abd"));
    EXPECT_LT(platform::CompareTextAnsi("a", "B"), 0);
    EXPECT_TRUE(platform::SameTextAnsi("ServerPort", "SERVERPORT"));
}

TEST(PathPieces, SplitAndJoinOnSlash)
{
    EXPECT_EQ(IncludeTrailingPathDelimiter("/srv/web"), "/srv/web/");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/srv/web/"), "/srv/web/");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/srv/web//"), "/srv/web");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/"), "/");
    EXPECT_EQ(ExtractFileName("/srv/web/a.tar.gz"), "a.tar.gz");
    EXPECT_EQ(ExtractFilePath("/srv/web/a.htm"), "/srv/web/");
    EXPECT_EQ(ExtractFileDir("/srv/web/a.htm"), "/srv/web");
    EXPECT_EQ(ExtractFileDir("/a.htm"), "/");
    EXPECT_EQ(ExtractFileExt("/srv/web.d/a.tar.gz"), ".gz");
    EXPECT_EQ(ExtractFileExt("/srv/web.d/README"), "");
    EXPECT_EQ(Trim(" \t x y\r\n"), "x y");
}

TEST(PathPieces, SafeComponentRefusesWhatCouldLeaveTheTree)
{
    for (const char* bad : {"", ".", "..", "a/b", "/", "../x"}) EXPECT_FALSE(IsSafePathComponent(bad)) << bad;
    EXPECT_FALSE(IsSafePathComponent(std::string("a\0b", 3)));
    for (const char* good : {"web", "...", ".hidden", "網站"}) EXPECT_TRUE(IsSafePathComponent(good)) << good;
}
