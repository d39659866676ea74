// What the quarantine costs: its copies stop at a floor of free space on its file system while
// every page is still put back, a file under several names is copied once, and a file moved
// there stays its owner's, so the intruder's own quota still counts its bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include "ProtectionHarness.h"
#include "engine/QuarantineSpace.h"
#include "foundation/MainThread.h"

using testsupport::MakeDirs;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

constexpr const char* cKept = "隔離檔名: ";
constexpr const char* cNoRoom = "隔離區空間不足，未隔離: ";
constexpr const char* cNoRoomLine = "keeps no more copies: less than";

bool StartsWith(const std::string& s, const char* prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// A tmpfs of Size mounted at Path for the test (root only): a file system that fills quickly.
class SmallDisk {
public:
    SmallDisk(std::string Path, const std::string& Size) : FPath(std::move(Path))
    {
        MakeDirs(FPath);
        FMounted = ::mount("tmpfs", FPath.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + Size + ",mode=0700").c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (FMounted) ::umount2(FPath.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return FMounted; }
    uint64_t Free() const
    {
        struct statvfs v {};
        return ::statvfs(FPath.c_str(), &v) == 0 ? static_cast<uint64_t>(v.f_bavail) * v.f_frsize : 0;
    }

private:
    std::string FPath;
    bool FMounted = false;
};

// Sets the floor for the test, and the rule back however the test ends.
struct FloorScope {
    explicit FloorScope(uint64_t Bytes) { SetQuarantineFloor(Bytes); }
    ~FloorScope() { SetQuarantineFloor(std::nullopt); }
};

class Site : public ProtectionHarness {
public:
    // QuarantinePath: where the quarantine lies (beside the tree when empty). Protection starts
    // with Begin, so that a test may prepare the tree unseen.
    explicit Site(const std::string& QuarantinePath = "")
    {
        const std::string q = QuarantinePath.empty() ? Dir / "quarantine" : QuarantinePath;
        Config->SetQuarantinePath(q);
        Web = Dir / "web";
        Backup = Dir / "backup/web";
        Quarantine = q + "/web";
        Outside = Dir / "outside";
        for (const std::string& root : {Web, Backup}) PutFiles(root, cSiteFiles);
        MakeDirs(Outside);
        AddItem("web", Web)->SetIsBackup(true);
    }
    void Begin() { Start(plReverse); }

    std::vector<TMonitorLogRecord> RecordsAbout(const std::string& Rel)
    {
        std::vector<TMonitorLogRecord> out;
        if (Log->Count())
            for (const auto& r : Log->CopyRecords(0, Log->Count() - 1))
                if (r.AlterResource == Web + "/" + Rel) out.push_back(r);
        return out;
    }
    // Every file in the quarantine tree: its full path and content.
    std::map<std::string, std::string> Kept()
    {
        std::map<std::string, std::string> out;
        for (const auto& [rel, what] : SnapshotTree(Quarantine))
            if (what.rfind("f:", 0) == 0) out[Quarantine + "/" + rel] = what.substr(2);
        return out;
    }
    std::string Dump()
    {
        std::string out = "records:\n";
        if (Log->Count())
            for (const auto& r : Log->CopyRecords(0, Log->Count() - 1))
                out += "  " + r.AlterResource + " a" + r.Action + " s" + r.ReverseStatus + " " + r.Desc + "\n";
        out += "quarantine:\n";
        for (const auto& [path, content] : Kept()) out += "  " + path + " (" + std::to_string(content.size()) + " bytes)\n";
        return out;
    }
    bool Equal() { return SnapshotTree(Web, true) == SnapshotTree(Backup, true); }
    int UserLinesWith(const std::string& Text)
    {
        return static_cast<int>(std::count_if(UserLines.begin(), UserLines.end(),
                                              [&](const std::string& l) { return l.find(Text) != std::string::npos; }));
    }
    // Serves the watchers' hand-overs, with no pass, until every one of Rels has a line listed:
    // the pass that follows then takes them all.
    bool Listed(const std::set<std::string>& Rels)
    {
        TMonitorItem* mi = Items->Item(0);
        return MainThread::ServeUntil(
            [&] {
                std::set<std::string> names;
                std::lock_guard<TCriticalSection> g(mi->CS());
                for (const TPendingChange& c : mi->TempLogFile()) names.insert(c.Name);
                for (const TPendingChange& c : mi->TempLogDir()) names.insert(c.Name);
                return std::includes(names.begin(), names.end(), Rels.begin(), Rels.end());
            },
            10000);
    }
    // Runs until every one of Rels has a record and the passes are idle.
    bool Settled(const std::set<std::string>& Rels)
    {
        const auto recorded = [&] {
            return std::all_of(Rels.begin(), Rels.end(), [&](const std::string& r) { return !RecordsAbout(r).empty(); });
        };
        return RunUntil(recorded, 20000) && RunUntilIdle(20000);
    }

    std::string Web, Backup, Quarantine, Outside;
};

void Append(const std::string& Path, const std::string& Text)
{
    const int fd = ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << Path;
    EXPECT_EQ(::write(fd, Text.data(), Text.size()), static_cast<ssize_t>(Text.size()));
    ::close(fd);
}

}  // namespace

// An intruder writes a large page again and again, each time its restore has landed; the
// quarantine lies on a small file system of its own, so each of its copies takes room there.
// The copies stop at the floor, the page is put back every time, and each record says whether
// its copy was kept (where) or left out.
TEST(QuarantineSpace, ALoopOfLargeWritesStopsAtTheFloorAndEveryRestoreStillLands)
{
    if (!testsupport::IsRoot()) GTEST_SKIP() << "a small file system needs a tmpfs mount, made only as root";
    constexpr uint64_t cFloor = 4u << 20;
    constexpr size_t cPage = 512u << 10;
    constexpr int cRounds = 20;  // more than the whole file system holds
    testsupport::TempDir mount;
    SmallDisk disk(mount / "q", "8m");
    if (!disk.Mounted()) GTEST_SKIP() << "tmpfs could not be mounted here";
    const FloorScope floor(cFloor);
    Site s(mount / "q/quarantine");
    s.Begin();
    const std::string page = s.Web + "/index.html", home = cSiteFiles.at("index.html");
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread intruder([&] {
        const auto landed = [&] {
            try {
                return ReadFile(page) == home;
            } catch (const std::exception&) {
                return false;
            }
        };
        while (!stop && rounds < cRounds) {
            if (!landed()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            // Written whole beside the tree and moved over the page: each copy is a whole page.
            const std::string next = s.Outside + "/page";
            WriteFile(next, std::string(cPage, static_cast<char>('a' + rounds % 26)));
            if (::rename(next.c_str(), page.c_str()) == 0) ++rounds;
        }
    });
    const bool ran = s.RunUntil([&] { return rounds >= cRounds; }, 30000);
    stop = true;
    intruder.join();
    EXPECT_TRUE(ran) << rounds << " rounds\n" << s.Dump();
    EXPECT_TRUE(s.RunUntilIdle(20000)) << s.Dump();

    // Nothing but the quarantine lies there: its copies alone took the room.
    EXPECT_GE(disk.Free(), cFloor) << s.Dump();
    EXPECT_TRUE(s.Equal()) << s.Dump();
    const auto kept = s.Kept();
    int keptRecords = 0, leftOut = 0;
    for (const auto& r : s.RecordsAbout("index.html")) {
        EXPECT_EQ(r.ReverseStatus, "1") << r.Desc;
        if (StartsWith(r.Desc, cKept)) {
            ++keptRecords;
            const auto it = kept.find(r.Desc.substr(std::strlen(cKept)));
            ASSERT_NE(it, kept.end()) << r.Desc << "\n" << s.Dump();
            EXPECT_EQ(it->second.size(), cPage) << r.Desc;
        } else if (StartsWith(r.Desc, cNoRoom)) {
            ++leftOut;
            EXPECT_EQ(kept.count(r.Desc.substr(std::strlen(cNoRoom))), 0u) << r.Desc;
        }
    }
    EXPECT_GE(keptRecords, 1) << s.Dump();
    EXPECT_GE(leftOut, 1) << s.Dump();
    EXPECT_GE(s.UserLinesWith(cNoRoomLine), 1);
}

// Below the product's own floor (1 GiB is more than the whole small file system) no copy is made
// at all: each page of the pass is put back or taken away all the same (a new folder too, copied
// file by file from the tree's file system), its record says that its copy was left out, and one
// line a pass, not one a page, tells it.
TEST(QuarantineSpace, WithNoRoomEveryChangeOfAPassIsUndoneAndOneLineTellsIt)
{
    if (!testsupport::IsRoot()) GTEST_SKIP() << "a small file system needs a tmpfs mount, made only as root";
    testsupport::TempDir mount;
    SmallDisk disk(mount / "q", "4m");
    if (!disk.Mounted()) GTEST_SKIP() << "tmpfs could not be mounted here";
    Site s(mount / "q/quarantine");
    s.Begin();
    const std::set<std::string> changed = {"index.html", "about.html", "docs/shell.php", "upload"};
    WriteFile(s.Web + "/index.html", "<h1>0wn!</h1>");
    WriteFile(s.Web + "/about.html", "<p>0wn!</p>");
    WriteFile(s.Web + "/docs/shell.php", "<?php system($_GET['c']); ?>");
    MakeDirs(s.Outside + "/upload/sub");
    WriteFile(s.Outside + "/upload/a.php", "<?php eval($_POST['x']); ?>");
    WriteFile(s.Outside + "/upload/sub/b.php", "<?php passthru($_GET['c']); ?>");
    ASSERT_EQ(::rename((s.Outside + "/upload").c_str(), (s.Web + "/upload").c_str()), 0);
    ASSERT_TRUE(s.Listed(changed));
    ASSERT_TRUE(s.Settled(changed)) << s.Dump();

    EXPECT_TRUE(s.Equal()) << s.Dump();
    EXPECT_TRUE(s.Kept().empty()) << s.Dump();
    for (const std::string& rel : changed) {
        const auto records = s.RecordsAbout(rel);
        ASSERT_EQ(records.size(), 1u) << rel << "\n" << s.Dump();
        EXPECT_TRUE(StartsWith(records[0].Desc, cNoRoom)) << rel << ": " << records[0].Desc;
        EXPECT_EQ(records[0].ReverseStatus, "1") << rel;
    }
    // One for the pass over the files, one for the pass over the folders.
    EXPECT_EQ(s.UserLinesWith(cNoRoomLine), 2);
}

// One file under three names in the tree, written through one of them: it is copied into the
// quarantine once, and the record of every name points to that copy. The file may have a name
// outside the tree too, which keeps it.
TEST(QuarantineSpace, AFileUnderThreeNamesIsCopiedOnceAndEachNamePointsToThatCopy)
{
    struct Case {
        const char* Name;
        bool KeptOutside;  // the first name lies outside the tree
    };
    for (const Case& c : {Case{"a file made in the tree", false}, Case{"a file kept outside the tree", true}}) {
        SCOPED_TRACE(c.Name);
        Site s;
        s.Begin();
        const std::set<std::string> names = {"up.php", "img/up.php", "docs/up.php"};
        const std::string first = c.KeptOutside ? s.Outside + "/up.php" : s.Web + "/up.php";
        WriteFile(first, "<?php eval($_POST['x']); ?>");
        for (const std::string& rel : names) {
            if (s.Web + "/" + rel != first) {
                ASSERT_EQ(::link(first.c_str(), (s.Web + "/" + rel).c_str()), 0) << rel;
            }
        }
        Append(s.Web + "/docs/up.php", "<!-- more -->");
        ASSERT_TRUE(s.Listed(names));
        ASSERT_TRUE(s.Settled(names)) << s.Dump();

        const auto kept = s.Kept();
        ASSERT_EQ(kept.size(), 1u) << s.Dump();
        EXPECT_EQ(kept.begin()->second, "<?php eval($_POST['x']); ?><!-- more -->");
        for (const std::string& rel : names) {
            const auto records = s.RecordsAbout(rel);
            ASSERT_FALSE(records.empty()) << rel;
            for (const auto& r : records) EXPECT_EQ(r.Desc, cKept + kept.begin()->first) << rel << "\n" << s.Dump();
        }
        EXPECT_TRUE(s.Equal()) << s.Dump();
        if (c.KeptOutside) {
            EXPECT_EQ(ReadFile(first), "<?php eval($_POST['x']); ?><!-- more -->");
        }
    }
}

// A file that goes aside by a rename (the quarantine on the tree's file system) stays its owner's,
// private in a folder only root may enter, so its bytes, however many are written into it later
// through a descriptor held open, count against its owner's quota. A copy is the engine's own.
TEST(QuarantineSpace, AFileMovedAsideKeepsItsOwnerAndACopyIsTheEngines)
{
    if (!testsupport::IsRoot()) GTEST_SKIP() << "giving a file to another user needs root";
    constexpr uid_t cUid = 12345;
    constexpr gid_t cGid = 12346;
    struct Case {
        const char* Name;
        const char* Rel;
        std::function<void(Site&)> Deface;
        bool Moved;
    };
    const auto overwrite = [](Site& s) { WriteFile(s.Web + "/index.html", "<h1>0wn!</h1>"); };
    const std::vector<Case> cases = {
        {"a defaced page, swapped aside", "index.html", overwrite, true},
        {"an added file, moved aside", "shell.php",
         [&](Site& s) {
             const std::string made = s.Outside + "/shell.php";
             WriteFile(made, "<h1>0wn!</h1>");
             ASSERT_EQ(::chown(made.c_str(), cUid, cGid), 0);
             ASSERT_EQ(::rename(made.c_str(), (s.Web + "/shell.php").c_str()), 0);
         },
         true},
        {"a defaced page with a second name outside, copied", "index.html",
         [&](Site& s) {
             ASSERT_EQ(::link((s.Web + "/index.html").c_str(), (s.Outside + "/alias").c_str()), 0);
             overwrite(s);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Site s;
        // The site's page is its owner's, in the tree and in the backup, before protection starts.
        for (const std::string& root : {s.Web, s.Backup}) {
            ASSERT_EQ(::chown((root + "/index.html").c_str(), cUid, cGid), 0);
        }
        s.Begin();
        c.Deface(s);
        ASSERT_TRUE(s.Listed({c.Rel}));
        ASSERT_TRUE(s.Settled({c.Rel})) << s.Dump();
        const auto kept = s.Kept();
        ASSERT_EQ(kept.size(), 1u) << s.Dump();
        EXPECT_EQ(kept.begin()->second, "<h1>0wn!</h1>");
        struct stat st {};
        ASSERT_EQ(::lstat(kept.begin()->first.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, c.Moved ? cUid : ::geteuid());
        EXPECT_EQ(st.st_gid, c.Moved ? cGid : ::getegid());
        EXPECT_TRUE(s.Equal()) << s.Dump();
    }
}
