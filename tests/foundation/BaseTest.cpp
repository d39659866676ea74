/*
 * Tests the foundation layer: date encoding and formatting against a replaceable clock, strict
 * integer parsing, string lists, memory and file streams, atomic file saves, code-page conversion,
 * case-insensitive comparison and path helpers. The atomic-save tests force failures with a
 * file-size limit, a save killed by SIGKILL, a small tmpfs and the replaceable fsync hook
 * g_AtomicWriterSync. They then check that the old file stays, that the error text names the file
 * and the failing step, and that the leftover sweep removes only the writer's own temporaries. The
 * clock, the fsync hook and the file-size limit are restored by the tests that change them.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Classes.h"
#include "foundation/SysUtils.h"
#include "platform/Text.h"
#include "support/TestSupport.h"

using testsupport::ModeOf;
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

TEST(DateTime, FormatTokensPadTheirFieldsAndCopyTheRest)
{
    const TDateTime t = EncodeDateTime(2024, 3, 5, 7, 8, 9, 4);
    // The expected strings show the padding: "yyyy" gives 2024 and "yy" 24, "zzz" gives 004 and
    // "z" 4, upper-case tokens work too, and characters that form no token, such as brackets, pass
    // through as written.
    const struct {
        const char* Format;
        const char* Expected;
    } cases[] = {
        {"yyyy-mm-dd hh:nn:ss.zzz", "2024-03-05 07:08:09.004"},
        {"yy/m/d h:n:s.z", "24/3/5 7:8:9.4"},
        // Right after an hour, "mm" and "m" are minutes.
        {"hh:mm", "07:08"},
        {"h m", "7 8"},
        {"mm hh mm", "03 07 08"},
        {"YYYY-MM-DD", "2024-03-05"},
        {"[x] at -", "[x] at -"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.Format, t), c.Expected) << c.Format;
}

TEST(DateTime, LocalTimeRoundTripsThroughUnixTime)
{
    // The quarter second checks that fractions of a second survive the round trip, to within a
    // millisecond.
    const double unix = 1700000000.25;
    EXPECT_NEAR(LocalDateTimeToUnix(UnixToLocalDateTime(unix)), unix, 0.001);
}

TEST(DateTime, ClockCanBeReplaced)
{
    // SetClock takes one function for Now and one for GetTickCount; ResetClock must follow, or
    // later tests would see the stub.
    SetClock({[] { return EncodeDate(2030, 5, 6); }, [] { return 42u; }});
    EXPECT_EQ(DateTimeToStr(Now()), "2030-05-06 00:00:00");
    EXPECT_EQ(GetTickCount(), 42u);
    ResetClock();
    // Any date after 2020 shows that Now reads the real clock again.
    EXPECT_GT(Now(), EncodeDate(2020, 1, 1));
}

TEST(StrToIntDef, ParsesOnlyWholeNumbersInRange)
{
    // The default 99 comes back for empty text, trailing junk, a bare sign, a leading space and
    // one past INT32_MAX, while INT32_MIN itself parses.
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
    // CRLF, LF and a lone CR each end an item; the empty item between two CRLFs is kept, and
    // GetText ends every item, the last included, with CRLF.
    l.SetText("a\r\nb\nc\rd\r\n\r\ne");
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"a", "b", "c", "d", "", "e"}));
    EXPECT_EQ(l.GetText(), "a\r\nb\r\nc\r\nd\r\n\r\ne\r\n");
    l.SetText("");
    // Empty text gives no items at all rather than one empty item, so index 0 throws EListError.
    EXPECT_EQ(l.Count(), 0);
    EXPECT_THROW(l[0], EListError);
}

TEST(StringList, IndexOfIgnoresCaseUnlessAsked)
{
    TStringList l;
    // IndexOf matches without regard to case by default; setting CaseSensitive makes the same
    // search return -1.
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
    // From position 6 only five of the eleven bytes remain, so Read returns 5 for a request of 8,
    // while ReadBuffer at the end throws EReadError instead of returning short.
    m.SetPosition(6);
    char buf[8] = {};
    EXPECT_EQ(m.Read(buf, 8), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_THROW(m.ReadBuffer(buf, 1), EReadError);
    TMemoryStream copy;
    // A count of 0 still copies all eleven bytes although m's position is at its end.
    copy.CopyFrom(m, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.Memory()), 11), "hello world");
}

TEST(Streams, FileStreamErrorsNameTheFile)
{
    TempDir d;
    try {
        // Opening a missing file must throw before FAIL is reached, and the message quotes the
        // full path.
        TFileStream f(d / "missing", fmOpenRead);
        FAIL();
    } catch (const EFOpenError& e) {
        EXPECT_NE(e.Message().find("Cannot open file \"" + (d / "missing") + "\""), std::string::npos);
    }
    // Creating a file in a folder that does not exist raises EFCreateError, a separate type from
    // the open error.
    EXPECT_THROW(TFileStream(d / "no/such/dir", fmCreate), EFCreateError);
}

TEST(AtomicWrite, ReplacesWholeWithTheGivenMode)
{
    TempDir d;
    testsupport::WriteFile(d / "f", "old");
    // The fourth argument sets the new file's mode; only the permission bits are compared.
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
    // 4096 bytes is far below the 100000 to be written, so the save fails part way.
    lim.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    const std::string big(100000, 'x');
    EXPECT_THROW(WriteFileAtomic(d / "f", big.data(), big.size()), EWriteError);
    // The limit is restored before the checks that follow.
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
        // Every name but "." and ".." is counted, hidden ones included, so a leftover temporary
        // would make the count 2.
        if (e->d_name[0] != '.' || (e->d_name[1] && std::string(e->d_name) != "..")) ++entries;
    }
    EXPECT_EQ(entries, 1);
}

namespace {

// The names in a folder, "." and ".." left out.
std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (auto* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
        closedir(d);
    }
    // Sorted so that results compare with expected lists whatever order readdir returns.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(AtomicWrite, KilledSaveLeavesItsTemporaryWhichTheLeftoverSweepAloneRemoves)
{
    TempDir d;
    const std::string log = d / "Monitor.log";
    testsupport::WriteFile(log, "old");
    // A save killed half-way, as SIGKILL at a random moment does.
    ASSERT_TRUE(testsupport::RunKilled([&] {
        TAtomicFileWriter out(log);
        const std::string part(1 << 20, 'x');
        out.Write(part);
        raise(SIGKILL);
    }));
    std::vector<std::string> left = Names(d.Path());
    // The killed save leaves the log and one temporary; because "." sorts before "M", the
    // temporary is left[0].
    ASSERT_EQ(left.size(), 2u);
    const std::string temp = left[0];
    EXPECT_EQ(temp.rfind(".Monitor.log.tarnhold-save-", 0), 0u) << temp;
    // The temporary's name is a dot, the file's name, ".tarnhold-save-" and a six-character
    // suffix.
    EXPECT_EQ(temp.size(), std::string(".Monitor.log.tarnhold-save-").size() + 6) << temp;

    // Only this writer's own names, as regular files: nothing else nearby goes, neither a copy an
    // administrator keeps (".Monitor.log.backup") nor the name form saves had before.
    const std::string mark = ".Monitor.log.tarnhold-save-";
    testsupport::WriteFile(d / (mark + "Ab3dE9"), "another leftover");
    testsupport::WriteFile(d / "outside", "kept");
    // Each kept name misses the writer's pattern in one point: a five- or seven-character suffix,
    // a dash in the suffix, no leading dot, another file's name, an X in place of the dash, or no
    // tag at all.
    const std::vector<std::string> kept = {
        ".Monitor.log.backup", ".Monitor.log.Ab3dE9", mark + "Ab3dE", mark + "Ab3dE90", mark + "Ab-dE9",
        mark.substr(1) + "Ab3dE9", ".MonitorData.dat.tarnhold-save-Ab3dE9", ".Monitor.log.tarnhold-saveXAb3dE9"};
    for (const std::string& k : kept) testsupport::WriteFile(d / k, "kept");
    // A link and a folder that match the pattern must stay as well, since only regular files are
    // swept.
    ASSERT_EQ(symlink((d / "outside").c_str(), (d / (mark + "LiNk00")).c_str()), 0);
    testsupport::MakeDirs(d / (mark + "DiR000"));

    // The sweep returns the full paths it removed; both lists are sorted because the test does not
    // fix the sweep's order.
    std::vector<std::string> removed = RemoveAtomicWriteLeftovers(log);
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> expected{d / (mark + "Ab3dE9"), d / temp};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    std::vector<std::string> stay = kept;
    for (const char* n : {"Monitor.log", "outside"}) stay.push_back(n);
    stay.push_back(mark + "LiNk00");
    stay.push_back(mark + "DiR000");
    std::sort(stay.begin(), stay.end());
    EXPECT_EQ(Names(d.Path()), stay);
    // Neither the log nor the link's target is touched by the sweep.
    EXPECT_EQ(testsupport::ReadFile(log), "old");
    EXPECT_EQ(testsupport::ReadFile(d / "outside"), "kept");
}

TEST(AtomicWrite, FullDiskSaysWhichFileAndWhyAndKeepsThePreviousOne)
{
    // Mounting a tmpfs needs root, so without it the test is skipped.
    if (!testsupport::IsRoot()) GTEST_SKIP() << "a small tmpfs needs root to mount";
    TempDir d;
    const std::string mnt = d / "small";
    testsupport::MakeDirs(mnt);
    // A 64k tmpfs makes the 256k save run out of space.
    if (mount("tarnhold-test", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
    // Unmounts at scope exit, whichever way the test leaves.
    struct TUnmount {
        std::string Path;
        ~TUnmount() { umount(Path.c_str()); }
    } unmount{mnt};
    const std::string file = mnt + "/MonitorData.dat";
    testsupport::WriteFile(file, "old");
    const std::string big(256 * 1024, 'x');
    std::string message;
    try {
        WriteFileAtomic(file, big.data(), big.size());
    } catch (const EWriteError& e) {
        message = e.Message();
    }
    // The message must quote the path, give the system's reason and say that the old file is kept;
    // the name check after it shows that no temporary is left on the full disk.
    EXPECT_NE(message.find("\"" + file + "\""), std::string::npos) << message;
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    EXPECT_NE(message.find("previous file is kept"), std::string::npos) << message;
    EXPECT_EQ(testsupport::ReadFile(file), "old");
    EXPECT_EQ(Names(mnt), std::vector<std::string>{"MonitorData.dat"});
}

// Each step of a save that fails says its own step; before the rename the old file stays, after it
// the new one is whole.
TEST(AtomicWrite, EachFailingStepIsReportedWithItsOwnText)
{
    // Static, so the captureless lambda, which converts to a plain function pointer, can reach the
    // counters.
    static int calls, failAt;
    struct TCase {
        const char* Name;
        int FailSyncAt;  // 1: the file's fsync, 2: the folder's, 0: none
        bool TargetIsFolder;
        const char* Text;
        const char* Content;  // what the name holds afterwards
    };
    // The third case makes the target a folder so that the final rename fails; no content is
    // checked for it.
    const TCase cases[] = {
        {"file fsync", 1, false, "Cannot write file", "old"},
        {"folder fsync", 2, false, "is saved, but its folder could not be flushed", "new"},
        {"rename", 0, true, "Cannot replace file", nullptr},
    };
    // Its destructor restores the real fsync even when an assertion leaves the loop early.
    struct TRealSync {
        ~TRealSync() { g_AtomicWriterSync = ::fsync; }
    } realSync;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir d;
        const std::string file = d / "Tarnhold.cfg";
        if (c.TargetIsFolder)
            testsupport::MakeDirs(file);
        else
            testsupport::WriteFile(file, "old");
        calls = 0;
        failAt = c.FailSyncAt;
        // Counts fsync calls: the call numbered failAt fails with EIO and every other call goes to
        // the real fsync.
        g_AtomicWriterSync = [](int fd) {
            if (++calls == failAt) {
                errno = EIO;
                return -1;
            }
            return ::fsync(fd);
        };
        std::string message;
        bool saved = false;  // told as a save whose file is in place
        try {
            WriteFileAtomic(file, "new", 3, 0600);
        } catch (const EFolderFlushError& e) {
            message = e.Message();
            saved = true;
        } catch (const EWriteError& e) {
            message = e.Message();
        }
        // Only the folder fsync case may end as a saved file.
        EXPECT_EQ(saved, c.FailSyncAt == 2);
        g_AtomicWriterSync = ::fsync;
        EXPECT_NE(message.find(c.Text), std::string::npos) << message;
        EXPECT_NE(message.find("\"" + file + "\""), std::string::npos) << message;
        if (c.FailSyncAt) {
            // The EIO text from the hook's errno must reach the message.
            EXPECT_NE(message.find("Input/output error"), std::string::npos) << message;
        }
        if (c.Content) {
            EXPECT_EQ(testsupport::ReadFile(file), c.Content);
        }
        // In every case the folder holds only the target, so no temporary is left.
        EXPECT_EQ(Names(d.Path()), std::vector<std::string>{"Tarnhold.cfg"});
    }
}

TEST(AtomicWrite, ARewriteKeepsTheFilesModeWhenAsked)
{
    struct TCase {
        int Existing;  // -1: no file yet
        TModeRule Rule;
        unsigned Expected;
    } const cases[] = {
        {0600, TModeRule::KeepExisting, 0600}, {0640, TModeRule::KeepExisting, 0640},
        {0644, TModeRule::KeepExisting, 0644}, {-1, TModeRule::KeepExisting, 0644},
        {0644, TModeRule::Given, 0600},         {0600, TModeRule::Given, 0600},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Existing);
        TempDir d;
        const std::string file = d / "Monitor.log";
        if (c.Existing >= 0) {
            testsupport::WriteFile(file, "old");
            ASSERT_EQ(chmod(file.c_str(), static_cast<mode_t>(c.Existing)), 0);
        }
        // Given passes 0600 and KeepExisting passes 0644, so a kept 0600 or 0640 shows the
        // existing mode won; with no file, KeepExisting falls back to the given 0644.
        WriteFileAtomic(file, "new", 3, c.Rule == TModeRule::Given ? 0600 : 0644, c.Rule);
        EXPECT_EQ(ModeOf(file), c.Expected);
        EXPECT_EQ(testsupport::ReadFile(file), "new");
    }
    // Changing a file's owner needs root, so the owner check runs only then.
    if (!testsupport::IsRoot()) return;
    // Running as root, the owner stays too.
    TempDir d;
    const std::string file = d / "Monitor.log";
    testsupport::WriteFile(file, "old");
    // Gives the file an owner other than the writer's, so keeping it is visible.
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    WriteFileAtomic(file, "new", 3, 0644, TModeRule::KeepExisting);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
}

TEST(AnsiCodec, ConvertsThroughTheCodePageAndMarksWhatItLacks)
{
    platform::SetAnsiCodePage("BIG5");
    const std::string utf8 = "系統設定";
    const std::string big5 = platform::Utf8ToAnsi(utf8);
    // Each of the four characters takes two bytes in Big5, giving eight.
    EXPECT_EQ(big5.size(), 8u);
    EXPECT_EQ(platform::AnsiToUtf8(big5), utf8);
    // A character the code page lacks becomes "?", and so does an invalid byte when the code page
    // is UTF-8.
    EXPECT_EQ(platform::Utf8ToAnsi("a\u0E01b"), "a?b");  // no Thai in Big5
    platform::SetAnsiCodePage("UTF-8");
    EXPECT_EQ(platform::Utf8ToAnsi("ok\xff"), "ok?");
    platform::SetAnsiCodePage("");
}

TEST(TextCompare, IgnoresCaseBeyondAscii)
{
    EXPECT_TRUE(platform::SameTextUtf8("MailSettings", "mailsettings"));
    // Letters beyond ASCII fold too.
    EXPECT_TRUE(platform::SameTextUtf8("ÄRGER", "ärger"));
    EXPECT_FALSE(platform::SameTextUtf8("abc", "abd"));
    // Case is ignored, so "a" sorts before "B" although in byte order 'B' comes before 'a'.
    EXPECT_LT(platform::CompareTextAnsi("a", "B"), 0);
    EXPECT_TRUE(platform::SameTextAnsi("ServerPort", "SERVERPORT"));
}

TEST(PathPieces, SplitAndJoinOnSlash)
{
    EXPECT_EQ(IncludeTrailingPathDelimiter("/srv/web"), "/srv/web/");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/srv/web/"), "/srv/web/");
    // Every trailing slash goes, but the root slash alone is kept.
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/srv/web//"), "/srv/web");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/"), "/");
    EXPECT_EQ(ExtractFileName("/srv/web/a.tar.gz"), "a.tar.gz");
    EXPECT_EQ(ExtractFilePath("/srv/web/a.htm"), "/srv/web/");
    EXPECT_EQ(ExtractFileDir("/srv/web/a.htm"), "/srv/web");
    // A file at the top has "/" as its folder, not an empty string.
    EXPECT_EQ(ExtractFileDir("/a.htm"), "/");
    // Only the last extension counts, and a dot in a folder name is no extension.
    EXPECT_EQ(ExtractFileExt("/srv/web.d/a.tar.gz"), ".gz");
    EXPECT_EQ(ExtractFileExt("/srv/web.d/README"), "");
    EXPECT_EQ(Trim(" \t x y\r\n"), "x y");
}

TEST(PathPieces, SafeComponentRefusesWhatCouldLeaveTheTree)
{
    // Empty and dot names, any slash and an embedded NUL are refused; "..." and hidden names pass
    // because they name ordinary entries.
    for (const char* bad : {"", ".", "..", "a/b", "/", "../x"}) EXPECT_FALSE(IsSafePathComponent(bad)) << bad;
    EXPECT_FALSE(IsSafePathComponent(std::string("a\0b", 3)));
    for (const char* good : {"web", "...", ".hidden", "網站"}) EXPECT_TRUE(IsSafePathComponent(good)) << good;
}
