#include "console/IgnoreFilters.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/ChangeCapture.h"
#include "engine/DirMonitor.h"
#include "engine/EngineState.h"
#include "engine/IgnoreSettings.h"
#include "engine/MonitorItems.h"
#include "engine/SysMsg.h"
#include "engine/TarnholdConfig.h"
#include "foundation/DebugLog.h"
#include "support/TestSupport.h"

namespace {

constexpr const char* cSystemID = "{D1A2B3C4-0000-4000-8000-00000000ABCD}";
constexpr const char* cSystemIDLower = "{d1a2b3c4-0000-4000-8000-00000000abcd}";

// Rule flags for the tables.
enum : unsigned { SubDir = 1, All = 2, NewFile = 4, NewDir = 8 };

struct TRuleSpec {
    std::string Dir;  // relative to the test directory unless it starts with '/'
    std::vector<std::string> Patterns;
    unsigned Flags = 0;
};

// What the backup tree holds at the changed item's backup path.
enum class TBackup { None, File, Dir, LinkToFile, LinkToDir };

struct TChangeCase {
    const char* Label;
    std::vector<TRuleSpec> Rules;
    std::string Path;  // the changed item, relative to the test directory unless absolute
    TAction Action;
    TBackup Backup;
    bool Ignored;
    std::string LineTail;  // the one line after "(act) Ignore File=<path>" (Dir= for directories); empty: no line
};

// The live configuration as the console sets it up; the filters' lines that reach the
// system-message page are recorded.
class IgnoreFiltersFixture : public ::testing::Test {
protected:
    IgnoreFiltersFixture()
    {
        Config = std::make_unique<TTarnholdConfig>();
        Config->SetSystemID(cSystemID);
        Config->SetBackupPath(Dir / "backup");
        g_Config = Config.get();
        Window = AllocateWindow([this](uint32_t Msg, uintptr_t, intptr_t LParam) {
            if (Msg == WM_SYSMSG) UserLines.push_back(reinterpret_cast<const TSysMsgData*>(LParam)->Text);
        });
        g_MainHandle = Window;
        SetDebugOutputSink([](const std::string&) {});
    }

    ~IgnoreFiltersFixture() override
    {
        g_Config = nullptr;
        g_MainHandle = 0;
        DeallocateWindow(Window);
        SetDebugOutputSink(nullptr);
    }

    std::string Abs(const std::string& p) const { return p.empty() || p[0] == '/' ? p : Dir / p; }

    void SetRules(const std::vector<TRuleSpec>& Rules)
    {
        TIgnoreSettings& live = Config->IgnoreSettings();
        live.Clear();
        for (const TRuleSpec& r : Rules) {
            TIgnoreSettingItem* item = live.Add();
            item->SetDirName(Abs(r.Dir));
            for (const std::string& p : r.Patterns) item->IgnoreFiles().Add(p);
            item->SetIncludeSubDir(r.Flags & SubDir);
            item->SetIgnoreAll(r.Flags & All);
            item->SetIgnoreFileNotExistInBackup(r.Flags & NewFile);
            item->SetIgnoreDirNotExistInBackup(r.Flags & NewDir);
        }
    }

    // The backup path of Rel as the change capture builds it for the protected directory "site".
    std::string BackupOf(const std::string& Rel) const
    {
        return Rel[0] == '/' ? Dir / "backup/site" + Rel : Dir / ("backup/" + Rel);
    }

    void PlantBackup(const std::string& Path, TBackup Kind)
    {
        const std::string parent = Path.substr(0, Path.rfind('/'));
        switch (Kind) {
        case TBackup::None:
            return;
        case TBackup::File:
            testsupport::MakeDirs(parent);
            testsupport::WriteFile(Path, "backup");
            return;
        case TBackup::Dir:
            testsupport::MakeDirs(Path);
            return;
        case TBackup::LinkToFile:
        case TBackup::LinkToDir:
            testsupport::MakeDirs(parent);
            testsupport::MakeDirs(Dir / "elsewhere");
            testsupport::WriteFile(Dir / "elsewhere/f", "x");
            ASSERT_EQ(0, symlink((Dir / (Kind == TBackup::LinkToFile ? "elsewhere/f" : "elsewhere")).c_str(),
                                 Path.c_str()));
            return;
        }
    }

    // Whether a thread other than this one can take the lock, i.e. the filter left it.
    bool LockIsFree()
    {
        return std::async(std::launch::async, [this] {
                   if (!CSTarnholdConfig.TryEnter()) return false;
                   CSTarnholdConfig.Leave();
                   return true;
               }).get();
    }

    // Each case on a fresh backup tree: the answer, the one line (or none), the lock left free.
    void RunCases(const std::vector<TChangeCase>& cases, bool dirs)
    {
        for (const TChangeCase& c : cases) {
            SCOPED_TRACE(c.Label);
            SetRules(c.Rules);
            const std::string fullPath = Abs(c.Path);
            const std::string backupPath = BackupOf(c.Path);
            PlantBackup(backupPath, c.Backup);
            UserLines.clear();

            const bool ignored = dirs ? Filters.IsIgnoredDirChange(fullPath, backupPath, c.Action)
                                      : Filters.IsIgnoredFileChange(fullPath, backupPath, c.Action);
            EXPECT_EQ(c.Ignored, ignored);
            if (c.LineTail.empty())
                EXPECT_EQ(std::vector<std::string>{}, UserLines);
            else
                EXPECT_EQ(std::vector<std::string>{(dirs ? "(act) Ignore Dir=" : "(act) Ignore File=") + fullPath +
                                                   c.LineTail},
                          UserLines);
            EXPECT_TRUE(LockIsFree());
            testsupport::RemoveTree(Dir / "backup");
        }
    }

    testsupport::TempDir Dir;
    std::unique_ptr<TTarnholdConfig> Config;
    TCriticalSection CSTarnholdConfig;
    TIgnoreFilters Filters{CSTarnholdConfig};
    std::vector<std::string> UserLines;
    TWindowHandle Window = 0;
};

}  // namespace

TEST(IgnorePatternTest, PatternForms)
{
    struct TCase {
        const char* Name;
        const char* Pattern;
        bool Matches;
    } cases[] = {
        // *.ext: extension compared without regard to case
        {"photo.JPG", "*.jpg", true},
        {"photo.jpeg", "*.jpg", false},
        {"photo.jpg.txt", "*.jpg", false},
        {"jpg", "*.jpg", false},
        {"照片.JPG", "*.jpg", true},
        // *.*: any extension
        {"readme.txt", "*.*", true},
        {"README", "*.*", false},
        {"abc.", "*.*", true},
        // name.*: the base name equal, some extension
        {"abc.txt", "abc.*", true},
        {"ABC.Zip", "abc.*", true},
        {"abc", "abc.*", false},
        {"abcd.txt", "abc.*", false},
        {"abc.tar.gz", "abc.*", false},
        {"ärger.txt", "ÄRGER.*", true},
        // no '*': the whole name, '?' an ordinary character
        {"abc", "abc", true},
        {"ABC", "abc", true},
        {"abc.txt", "abc", false},
        {"abc", "a?c", false},
        {"a?c", "a?c", true},
        // "*" alone: everything
        {"anything.at.all", "*", true},
        {"noext", "*", true},
        // unsupported wildcards never match, not even a name that holds the '*' itself
        {"abc.txt", "a*c.txt", false},
        {"a*c.txt", "a*c.txt", false},
        {"abc.txt", "a*c.*", false},
        {"a*c.txt", "a*c.*", false},
        {"x.jpg", "*.j*g", false},
        {"x.j*g", "*.j*g", false},
        {"abc", "ab*", false},
        {"xabc", "*abc", false},
        {"abc", "**", false},
        {"x.jpg", "img/*.jpg", false},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(c.Matches, IgnorePatternMatches(c.Name, c.Pattern)) << c.Name << " ~ " << c.Pattern;
}

TEST_F(IgnoreFiltersFixture, FileChanges)
{
    const std::vector<TChangeCase> cases = {
        {"no rules", {}, "site/a.jpg", faMODIFIED, TBackup::File, false, ""},

        // IgnoreAll: the nearest rule decides, also for renames
        {"IgnoreAll below", {{"site/upload", {}, All}}, "site/upload/img/a.gif", faMODIFIED, TBackup::File, true,
         ", FileSetting=IgnoreAll"},
        {"IgnoreAll rename old", {{"site/upload", {}, All}}, "site/upload/a.gif", faRENAMED_OLD_NAME, TBackup::None,
         true, ", FileSetting=IgnoreAll"},
        {"deeper rule wins", {{"site/upload", {}, All}, {"site/upload/img", {}, 0}}, "site/upload/img/a.gif",
         faMODIFIED, TBackup::File, false, ""},
        {"component boundary", {{"site/web", {"*"}, All | SubDir}}, "site/website/a.txt", faMODIFIED, TBackup::File,
         false, ""},
        {"paths compare exactly", {{"site/Upload", {}, All}}, "site/upload/a.txt", faMODIFIED, TBackup::File, false,
         ""},

        // renames pass every setting but IgnoreAll
        {"rename old under *", {{"site", {"*"}, SubDir | NewFile}}, "site/a.txt", faRENAMED_OLD_NAME, TBackup::None,
         false, ""},
        {"rename new under *", {{"site", {"*"}, SubDir | NewFile}}, "site/a.txt", faRENAMED_NEW_NAME, TBackup::None,
         false, ""},

        // files without a backup copy
        {"new file allowed", {{"site", {}, NewFile}}, "site/new.html", faADDED, TBackup::None, true,
         ", FileSetting=AllowNewFile"},
        {"unprotected file deleted", {{"site", {}, NewFile}}, "site/gone.html", faREMOVED, TBackup::None, true,
         ", File is not protected"},
        {"unprotected file modified", {{"site", {}, NewFile}}, "site/sub/x.txt", faMODIFIED, TBackup::None, true,
         ", File is not protected"},
        {"a directory is no backup copy", {{"site", {}, NewFile}}, "site/odd", faADDED, TBackup::Dir, true,
         ", FileSetting=AllowNewFile"},
        {"a link is no backup copy", {{"site", {}, NewFile}}, "site/index.html", faMODIFIED, TBackup::LinkToFile, true,
         ", File is not protected"},
        {"backed-up file goes on", {{"site", {}, NewFile}}, "site/index.html", faMODIFIED, TBackup::File, false, ""},
        {"backed-up file to the patterns", {{"site", {"*.jpg"}, NewFile}}, "site/x.jpg", faMODIFIED, TBackup::File,
         true, ", Action=2, FileSetting=*.jpg"},
        {"new file not allowed", {{"site", {}, 0}}, "site/new.html", faADDED, TBackup::None, false, ""},

        // IncludeSubDir and the directory test as written
        {"subdir off, direct", {{"site", {"*.jpg"}, 0}}, "site/x.jpg", faADDED, TBackup::None, true,
         ", Action=0, FileSetting=*.jpg"},
        {"subdir off, below", {{"site", {"*.jpg"}, 0}}, "site/img/x.jpg", faADDED, TBackup::None, false, ""},
        {"subdir on, direct", {{"site", {"*.jpg"}, SubDir}}, "site/x.jpg", faREMOVED, TBackup::None, true,
         ", Action=1, FileSetting=*.jpg"},
        {"subdir on, below", {{"site", {"*.jpg"}, SubDir}}, "site/img/deep/x.jpg", faMODIFIED, TBackup::None, true,
         ", Action=2, FileSetting=*.jpg"},
        {"trailing '/', subdir off", {{"site/", {"*.jpg"}, 0}}, "site/x.jpg", faMODIFIED, TBackup::None, false, ""},
        {"trailing '/', subdir on", {{"site/", {"*.jpg"}, SubDir}}, "site/x.jpg", faMODIFIED, TBackup::None, true,
         ", Action=2, FileSetting=*.jpg"},
        {"root rule, direct", {{"/", {"*.jpg"}, 0}}, "/x.jpg", faMODIFIED, TBackup::None, true,
         ", Action=2, FileSetting=*.jpg"},
        {"root rule, below", {{"/", {"*.jpg"}, 0}}, "/tmp/x.jpg", faMODIFIED, TBackup::None, false, ""},

        // the patterns in list order
        {"first pattern named", {{"site", {"*.txt", "readme.*"}, 0}}, "site/readme.txt", faMODIFIED, TBackup::None,
         true, ", Action=2, FileSetting=*.txt"},
        {"order decides", {{"site", {"readme.*", "*.txt"}, 0}}, "site/readme.txt", faMODIFIED, TBackup::None, true,
         ", Action=2, FileSetting=readme.*"},
        {"no pattern matches", {{"site", {"*.gif", "abc", "a*c.*"}, SubDir}}, "site/abc.txt", faMODIFIED,
         TBackup::None, false, ""},

        // the marker is never ignored; its name is compared exactly
        {"marker", {{"site", {"*"}, All | NewFile}}, std::string("site/") + cSystemID, faADDED, TBackup::None, false,
         ""},
        {"marker removed", {{"site", {"*"}, All}}, std::string("site/") + cSystemID, faREMOVED, TBackup::None, false,
         ""},
        {"marker name below", {{"site", {"*"}, All | SubDir}}, std::string("site/sub/") + cSystemID, faMODIFIED,
         TBackup::None, false, ""},
        {"marker in other case", {{"site", {}, All}}, std::string("site/") + cSystemIDLower, faADDED, TBackup::None,
         true, ", FileSetting=IgnoreAll"},
    };

    RunCases(cases, false);
}

TEST_F(IgnoreFiltersFixture, DirChanges)
{
    const std::vector<TChangeCase> cases = {
        {"no rules", {}, "site/d", faADDED, TBackup::None, false, ""},

        // the rule of the parent decides
        {"IgnoreAll below", {{"site/upload", {}, All}}, "site/upload/img/new", faADDED, TBackup::None, true,
         ", DirSetting=IgnoreAll"},
        {"rule's own directory, no parent rule", {{"site/upload", {}, All}}, "site/upload", faREMOVED, TBackup::Dir,
         false, ""},
        {"rule's own directory, parent rule", {{"site", {}, NewDir}, {"site/upload", {}, All}}, "site/upload",
         faREMOVED, TBackup::None, true, ", Dir is not protected"},
        {"IgnoreAll rename new", {{"site", {}, All}}, "site/d", faRENAMED_NEW_NAME, TBackup::None, true,
         ", DirSetting=IgnoreAll"},
        {"rename under AllowNewDir", {{"site", {}, NewDir}}, "site/d", faRENAMED_OLD_NAME, TBackup::None, false, ""},

        // directories without a backup copy
        {"new directory allowed", {{"site", {}, NewDir}}, "site/newdir", faADDED, TBackup::None, true,
         ", DirSetting=AllowNewDir"},
        {"unprotected directory removed", {{"site", {}, NewDir}}, "site/old", faREMOVED, TBackup::None, true,
         ", Dir is not protected"},
        {"a file is no backup copy", {{"site", {}, NewDir}}, "site/odd", faADDED, TBackup::File, true,
         ", DirSetting=AllowNewDir"},
        {"a link is no backup copy", {{"site", {}, NewDir}}, "site/odd", faADDED, TBackup::LinkToDir, true,
         ", DirSetting=AllowNewDir"},
        {"backed-up directory", {{"site", {}, NewDir}}, "site/kept", faADDED, TBackup::Dir, false, ""},
        {"AllowNewFile is for files", {{"site", {}, NewFile}}, "site/newdir", faADDED, TBackup::None, false, ""},

        // patterns and IncludeSubDir play no part
        {"patterns ignored", {{"site", {"*", "*.*"}, SubDir}}, "site/x.d", faADDED, TBackup::None, false, ""},

        {"marker", {{"site", {}, All | NewDir}}, std::string("site/") + cSystemID, faADDED, TBackup::None, false, ""},
    };

    RunCases(cases, true);
}

// The ignore-rule page replaces the live rules under the same lock while changes arrive; the
// filters must never see a rule list in the middle of that.
TEST_F(IgnoreFiltersFixture, RulesReplacedUnderTheLock)
{
    // Two rule lists that both ignore the probed file, each by a pattern of its own; every list
    // on the way from one to the other (empty, a part of it, its last rule without patterns yet)
    // ignores nothing. A filter that reads the rules while they are replaced says "not ignored"
    // or names a pattern that the list it saw does not hold.
    TIgnoreSettings byParent, byOwnRule;
    TIgnoreSettingItem* parent = byParent.Add();
    parent->SetDirName(Dir / "site");
    parent->SetIncludeSubDir(true);
    parent->IgnoreFiles().Add("*.log");
    for (int i = 0; i < 20; ++i) {
        if (i == 7) continue;
        TIgnoreSettingItem* item = byOwnRule.Add();
        item->SetDirName(Dir / ("site/d" + std::to_string(i)));
        item->IgnoreFiles().Add("*.txt");
    }
    TIgnoreSettingItem* own = byOwnRule.Add();
    own->SetDirName(Dir / "site/d7");
    own->IgnoreFiles().Add("x.*");
    SetRules({});

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread saver([&] {
        for (bool flip = false; !stop; flip = !flip) {
            {
                std::lock_guard<TCriticalSection> g(CSTarnholdConfig);
                Config->IgnoreSettings().CopyFrom(flip ? byOwnRule : byParent, true);
            }
            ++swaps;
            std::this_thread::yield();
        }
    });
    while (swaps < 2) std::this_thread::yield();
    const int swapsBefore = swaps;
    // At least 5000 probes and 200 replacements meanwhile, within a few seconds.
    int probes = 0, ignored = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while ((probes < 5000 || swaps - swapsBefore < 200) && std::chrono::steady_clock::now() < until) {
        ++probes;
        if (Filters.IsIgnoredFileChange(Dir / "site/d7/x.log", Dir / "backup/site/d7/x.log", faMODIFIED)) ++ignored;
        std::this_thread::yield();
    }
    stop = true;
    saver.join();
    EXPECT_GE(swaps - swapsBefore, 200) << "the rules were hardly replaced while the filter ran";
    EXPECT_EQ(probes, ignored);
    ASSERT_EQ(static_cast<size_t>(probes), UserLines.size());
    const std::string line = "(act) Ignore File=" + Dir / "site/d7/x.log" + ", Action=2, FileSetting=";
    for (const std::string& l : UserLines) EXPECT_TRUE(l == line + "*.log" || l == line + "x.*") << l;
}

// Handed to the engine while protecting: an ignored change is dropped, the next one is taken.
TEST_F(IgnoreFiltersFixture, HandedToTheChangeCapture)
{
    TMonitorItems items;
    g_MonitorItems = &items;
    struct TRestore {
        ~TRestore()
        {
            g_ProtectLevel = plNone;
            g_MonitorItems = nullptr;
            g_HasNewAlert = false;
        }
    } restore;
    auto* mi = static_cast<TMonitorItem*>(items.Add());
    mi->SetWatchName("site");
    mi->SetWatchPath(Dir / "site");
    TDirMonitor watcher;
    watcher.SetDirectory(Dir / "site");
    TCriticalSection csChange;
    SetRules({{"site", {"*.jpg"}, NewFile}});
    testsupport::MakeDirs(Dir / "backup/site");
    testsupport::WriteFile(Dir / "backup/site/x.jpg", "old");
    testsupport::WriteFile(Dir / "backup/site/index.html", "old");
    g_ProtectLevel = plReverse;

    OnFileChange(&watcher, faMODIFIED, "x.jpg", csChange, Filters.FileChangeFilter());
    OnFileChange(&watcher, faADDED, "new.php", csChange, Filters.FileChangeFilter());
    OnDirChange(&watcher, faADDED, "newdir", csChange, Filters.DirChangeFilter());
    OnFileChange(&watcher, faMODIFIED, "index.html", csChange, Filters.FileChangeFilter());

    ASSERT_EQ(1u, mi->TempLogFile().size());
    EXPECT_EQ("index.html", mi->TempLogFile()[0].Name);
    ASSERT_EQ(1u, mi->TempLogDir().size());
    EXPECT_EQ("newdir", mi->TempLogDir()[0].Name);
    EXPECT_EQ("(act) Ignore File=" + Dir / "site/x.jpg" + ", Action=2, FileSetting=*.jpg", UserLines.at(0));
    EXPECT_EQ("(act) Ignore File=" + Dir / "site/new.php" + ", FileSetting=AllowNewFile", UserLines.at(1));
}
