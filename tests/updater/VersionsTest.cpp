/*
 * Tests how the updater decodes, overrides, compares and rewrites the local version list. Each
 * test writes update.ini and program files into the fixture's directory, then builds an updater
 * with MakeUpdater. It feeds a description signed with the fixture key to ParseUpdateInfo, then
 * calls GetLocalVersionList, CompareVersion, DownloadNewFile and SaveVersionInfo in that order.
 * Results are checked through NowVersionList, NeedUpdateList, UpdateSelf and the download count.
 * Tests that change the ANSI code page reset it to the locale's, so later tests do not inherit it.
 */
#include "updater/uUpdateClass.h"

#include <gtest/gtest.h>

#include "UpdateTestSupport.h"
#include "foundation/FileUtils.h"
#include "platform/Text.h"
#include "platform/VersionNote.h"
#include "support/TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;
using updatertest::Block;
using updatertest::Entry;
using V = std::vector<std::string>;

using VersionsTest = updatertest::UpdaterTest;

// Prefixes the byte-order mark for the chosen order, so the updater can tell the encoding from the
// first two bytes.
std::string Utf16(const std::string& utf8, bool bigEndian)
{
    return bigEndian ? "\xFE\xFF" + platform::ConvertFromUtf8(utf8, "UTF-16BE")
                     : "\xFF\xFE" + platform::ConvertFromUtf8(utf8, "UTF-16LE");
}

// A program file with our version note (the test helper is built with one).
void WriteVersionedProgram(const std::string& path)
{
    // Copies the test helper binary, so the file carries the same version note that
    // FileVersionText reads.
    CopyFileByStream(TARNHOLD_CRASH_PROBE, path);
}

TEST_F(VersionsTest, LocalVersionFileIsDecodedByItsMark)
{
    // Expected items show each '#' turned into '='. The UTF-8 case sets BIG5 to show that the mark
    // wins over the code page.
    const struct {
        const char* Name;
        std::string Bytes;
        const char* CodePage;  // "" for the locale's
        V Expected;
    } cases[] = {
        {"ANSI without a mark", "a.so#1.0\r\nb#2\r\n", "", V{"a.so=1.0", "b=2"}},
        {"UTF-8 mark", "\xEF\xBB\xBF\xE6\xAA\x94#1\n", "BIG5", V{"檔=1"}},
        {"UTF-16LE mark", Utf16("x#1\r\n檔#2", false), "", V{"x=1", "檔=2"}},
        {"UTF-16BE mark", Utf16("x#1\r\n", true), "", V{"x=1"}},
        {"Big5 code page", platform::ConvertFromUtf8("檔案#1\r\n", "BIG5"), "BIG5", V{"檔案=1"}},
        {"every '#' becomes '='; a line without one is carried along", "a#1#2\rnohash\nb=3\r\n",
         "", V{"a=1=2", "nohash", "b=3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Set before the updater is built, because files without a mark are decoded in this code
        // page. An empty string means the locale's code page.
        platform::SetAnsiCodePage(c.CodePage);
        WriteFile(Dir / "update.ini", c.Bytes);
        // A fresh updater per case keeps one case's list out of the next.
        auto u = MakeUpdater();
        u->LoadLocalVersionFile(BaseDir() + "update.ini");
        EXPECT_TRUE(u->IniExist());
        EXPECT_EQ(u->NowVersionList().Items(), c.Expected);
    }
    platform::SetAnsiCodePage("");
}

TEST_F(VersionsTest, InstalledFilesOwnVersionOverridesTheVersionFile)
{
    const std::string noted = platform::FileVersionText(TARNHOLD_CRASH_PROBE);
    // Guards the premise: if the helper lacked the project version, the override checks below
    // would prove nothing.
    ASSERT_EQ(noted, TARNHOLD_PROJECT_VERSION);
    WriteVersionedProgram(Dir / "Tarnhold");
    testsupport::MakeDirs(Dir / "sub");
    WriteVersionedProgram(Dir / "sub/tool");
    WriteFile(Dir / "plain.txt", "no note");
    // The version file holds an entry older than its file's note, a file without a note, a listed
    // file missing from disk, an entry the server does not offer, and a name with a space.
    WriteFile(Dir / "update.ini", "Tarnhold#0.0.1\r\nplain.txt#5\r\ngone.txt#5\r\nunoffered#7\r\nbad name#3\r\n");
    auto u = MakeUpdater();
    // Offered files with a note take the note's text, including "tool" found under the local dir
    // "sub\". plain.txt keeps 5, gone.txt is dropped because it is absent, and the unoffered and
    // "bad name" entries keep the file's values. tool is appended last.
    u->ParseUpdateInfo(Key.Sign(Block(Entry("File", "Tarnhold", "9") + "\r\n" + Entry("File", "plain.txt", "9") +
                                      "\r\n" + Entry("File", "gone.txt", "9") + "\r\n" +
                                      Entry("File", "tool", "9", "sub\\") + "\r\n" +
                                      Entry("Service", "bad name", "9"))));
    u->GetLocalVersionList();
    EXPECT_EQ(u->NowVersionList().Items(),
              (V{"Tarnhold=" + noted, "plain.txt=5", "unoffered=7", "bad name=3", "tool=" + noted}));
}

TEST_F(VersionsTest, ComparisonIsOfWholeTextsAndAMissingFileAlwaysDiffers)
{
    const struct {
        const char* Offered;
        // Installed null means neither the file nor an update.ini entry exists.
        const char* Installed;  // null: no such file and no entry
        bool Queued;
    } cases[] = {
        {"1.0.0.1", "1.0.0.1", false},
        {"1.0.0.1 ", "1.0.0.1", true},
        {"1.0.0.01", "1.0.0.1", true},
        {"1.0a", "1.0A", true},
        {"0.9", "1.0", true},
        {"", "", false},
        {"1", nullptr, true},
        {"", nullptr, false},  // nothing offered, nothing installed: no difference
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Offered) + " vs " + (c.Installed ? c.Installed : "(none)"));
        ::unlink((Dir / "f").c_str());
        WriteFile(Dir / "update.ini", c.Installed ? std::string("f#") + c.Installed + "\r\n" : std::string());
        if (c.Installed) WriteFile(Dir / "f", "x");
        auto u = MakeUpdater();
        // The quotes let a trailing space or an empty version reach the updater intact.
        // NeedUpdateList shows the bare text without them.
        u->ParseUpdateInfo(Key.Sign(Block("File#f#\"" + std::string(c.Offered) + "\"###c#" +
                                          updatertest::Sha256Of("content"))));
        u->GetLocalVersionList();
        u->CompareVersion();
        EXPECT_EQ(u->HasNewVersion(), c.Queued);
        if (c.Queued) {
            // Items read name#offered#installed. "0.9" against "1.0" gives "f#0.9#1.0", so an
            // older offer is still queued; only text equality counts.
            EXPECT_EQ(u->NeedUpdateList().Items(),
                      V{std::string("f#") + c.Offered + "#" + (c.Installed ? c.Installed : "")});
        }
        EXPECT_EQ(u->GetTotalDownloadCount(), c.Queued ? 1 : 0);
    }
}

TEST_F(VersionsTest, AnOfferedUpdaterIsUpdatedAlone)
{
    std::string offered;
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        WriteFile(Dir / name, "x");
        offered += Entry("File", name, "2") + "\r\n";
    }
    // All six files are installed at 1, and the five ordinary ones are offered at 2.
    WriteFile(Dir / "update.ini", "a#1\r\nb#1\r\nc#1\r\nd#1\r\ne#1\r\nTRHUpdate#1\r\n");
    WriteFile(Dir / "TRHUpdate", "x");
    {
        auto u = MakeUpdater();
        u->ParseUpdateInfo(Key.Sign(Block(offered + Entry("File", "TRHUpdate", "2"))));
        u->GetLocalVersionList();
        u->CompareVersion();
        // A newer TRHUpdate, the name MakeUpdater passes, is queued alone while the other five are
        // held back.
        EXPECT_TRUE(u->UpdateSelf());
        EXPECT_EQ(u->NeedUpdateList().Items(), V{"TRHUpdate#2#1"});
    }
    {
        // The same updater version: the others are queued.
        auto u = MakeUpdater();
        u->ParseUpdateInfo(Key.Sign(Block(offered + Entry("File", "TRHUpdate", "1"))));
        u->GetLocalVersionList();
        u->CompareVersion();
        EXPECT_FALSE(u->UpdateSelf());
        // With the updater unchanged, all five ordinary files are queued.
        EXPECT_EQ(u->GetTotalDownloadCount(), 5);
    }
}

TEST_F(VersionsTest, SaveVersionInfoWritesFetchedFilesThenTheOthers)
{
    const std::string description =
        Key.Sign(Block(Entry("File", "zeta", "3") + "\r\n" + Entry("File", "Alpha", "4") + "\r\n" +
                       Entry("File", "mid", "5") + "\r\n" + Entry("File", "same", "1")));
    auto run = [&] {
        auto u = MakeUpdater();
        // The no-op starter lets DownloadNewFile run without any transfer.
        u->SetDownloadStarter([](TBrevikUpdater2&) {});
        u->ParseUpdateInfo(description);
        u->GetLocalVersionList();
        u->CompareVersion();
        u->DownloadNewFile();
        u->SaveVersionInfo(BaseDir() + "update.ini");
        return ReadFile(Dir / "update.ini");
    };
    // Without "update.ini": the fetched files only, in download order.
    EXPECT_EQ(run(), "zeta#3\r\nAlpha#4\r\nmid#5\r\nsame#1\r\n");

    // With it: the fetched files sorted without regard to case, then every other known entry.
    for (const char* name : {"zeta", "Alpha", "same", "other"}) WriteFile(Dir / name, "x");
    // ZETA matches zeta regardless of case and is replaced by the fetched 3. same matches and
    // stays. The first "other" entry is kept with '=' written back as '#', the duplicate other#8
    // is dropped, and the loose line is carried along.
    WriteFile(Dir / "update.ini", "ZETA#1\r\nsame#1\r\nother#7=x\r\nloose line\r\nother#8\r\n");
    EXPECT_EQ(run(), "Alpha#4\r\nmid#5\r\nzeta#3\r\nsame#1\r\nother#7#x\r\nloose line\r\n");

    // Written in the ANSI code page.
    platform::SetAnsiCodePage("BIG5");
    WriteFile(Dir / "update.ini", platform::ConvertFromUtf8("檔案#1\r\n", "BIG5"));
    WriteFile(Dir / "檔案", "x");
    // The files left by the previous run now have no entries and are fetched too. The Big5 name is
    // read and written back in the ANSI code page after them.
    EXPECT_EQ(run(), platform::ConvertFromUtf8("Alpha#4\r\nmid#5\r\nsame#1\r\nzeta#3\r\n檔案#1\r\n", "BIG5"));
    platform::SetAnsiCodePage("");
}

TEST_F(VersionsTest, VersionFileErrorsRaiseAndAreLogged)
{
    // A directory at the version file's path makes both reading and writing fail.
    testsupport::MakeDirs(Dir / "update.ini/x");
    auto u = MakeUpdater();
    u->ParseUpdateInfo(Key.Sign(Block(Entry("File", "a", "1"))));
    updatertest::ClearDebugLines();
    EXPECT_THROW(u->GetLocalVersionList(), Exception);
    EXPECT_TRUE(updatertest::DebugLinesContain("(err)GetLocalVersionList"));
    EXPECT_THROW(u->SaveVersionInfo(BaseDir() + "update.ini"), Exception);
    EXPECT_TRUE(updatertest::DebugLinesContain("(err)SaveVersionInfo"));
    // The failed save leaves the directory and its contents in place.
    EXPECT_TRUE(testsupport::Exists(Dir / "update.ini/x"));
}

}  // namespace
