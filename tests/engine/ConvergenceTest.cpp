// An intruder who acts the moment a restore lands: the engine must end equal to the backup once
// the intruder stops, whatever was done, with one record per change someone made and none for its
// own work. Each attack runs twice: from the pass's hook between a restore and its record, and from
// a thread of its own that watches the tree with inotify, as a script on the server would.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "ProtectionHarness.h"
#include "engine/ProcessTempLog.h"
#include "foundation/MainThread.h"

using testsupport::Exists;
using testsupport::MakeDirs;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

int Sh(const std::string& Command)
{
    return std::system(Command.c_str());
}

class Site : public ProtectionHarness {
public:
    // Root: where the tree, its backup and the quarantine lie (the fixture's folder when empty).
    explicit Site(const std::map<std::string, std::string>& Extra = {}, const std::string& Root = "")
    {
        const std::string root = Root.empty() ? Dir / "" : Root + "/";
        Config->SetBackupPath(root + "backup");
        Config->SetQuarantinePath(root + "quarantine");
        Web = root + "web";
        Backup = root + "backup/web";
        Quarantine = root + "quarantine/web";
        for (const std::string& root : {Web, Backup}) {
            PutFiles(root, cSiteFiles);
            PutFiles(root, Extra);
        }
        auto* mi = AddItem("web", Web);
        mi->SetIsBackup(true);
        Start(plReverse);
    }

    std::vector<TMonitorLogRecord> Records()
    {
        return Log->Count() ? Log->CopyRecords(0, Log->Count() - 1) : std::vector<TMonitorLogRecord>{};
    }
    int RecordsAbout(const std::string& Rel, const char* IsDir = nullptr)
    {
        const auto all = Records();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const TMonitorLogRecord& r) {
            return r.AlterResource == Web + "/" + Rel && (!IsDir || r.IsDir == IsDir);
        }));
    }
    // Every quarantined file's content.
    std::vector<std::string> QuarantinedContents()
    {
        std::vector<std::string> out;
        for (const auto& [rel, what] : SnapshotTree(Quarantine))
            if (what.rfind("f:", 0) == 0) out.push_back(what.substr(2));
        return out;
    }
    std::string Dump()
    {
        std::string out;
        for (const auto& r : Records())
            out += r.AlterResource.substr(Web.size()) + " d" + r.IsDir + " a" + r.Action + " s" + r.ReverseStatus + " " +
                   r.Desc + "\n";
        return out;
    }
    bool Equal() { return SnapshotTree(Web, true) == SnapshotTree(Backup, true); }

    // At rest: a few more ticks write no record and put nothing more aside.
    void ExpectAtRest()
    {
        const int records = Log->Count();
        const size_t quarantined = SnapshotTree(Quarantine).size();
        for (int tick = 0; tick < 5; ++tick) {
            MainThread::ServeUntil([] { return false; }, ReactIntervalMs);
            Tick();
            EXPECT_TRUE(Idle()) << "tick " << tick;
        }
        EXPECT_EQ(Log->Count(), records);
        EXPECT_EQ(SnapshotTree(Quarantine).size(), quarantined);
    }

    std::string Web, Backup, Quarantine;
};

// A script that watches the tree with inotify and attacks as soon as what it waits for has come
// back: Landed tells whether the restore has put the entry back.
class Intruder {
public:
    Intruder(const std::string& Web, std::vector<std::string> WatchRel, std::function<bool()> Landed,
             std::function<void()> Attack, int Rounds)
        : FLanded(std::move(Landed)), FAttack(std::move(Attack)), FRounds(Rounds)
    {
        FFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        for (const std::string& rel : WatchRel)
            inotify_add_watch(FFd, (Web + (rel.empty() ? "" : "/" + rel)).c_str(),
                              IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM);
        FThread = std::thread([this] { Run(); });
    }
    ~Intruder()
    {
        FStop = true;
        FThread.join();
        ::close(FFd);
    }
    void Begin()
    {
        FAttack();
        ++FDone;
    }
    bool Finished() const { return FDone >= FRounds; }
    int Done() const { return FDone; }

private:
    void Run()
    {
        char buf[64 * 1024];
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!FStop && std::chrono::steady_clock::now() < end) {
            pollfd p{FFd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0)
                while (::read(FFd, buf, sizeof buf) > 0) {
                }
            if (FDone == 0 || FDone >= FRounds) continue;
            if (FLanded()) {
                FAttack();
                ++FDone;
            }
        }
    }
    int FFd = -1;
    std::function<bool()> FLanded;
    std::function<void()> FAttack;
    int FRounds;
    std::atomic<int> FDone{0};
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// A ramfs of the test's own. Its timestamps move only once a clock tick, as on every file system
// of a kernel without fine-grained timestamps: a write in the tick of the one before it leaves
// size, times, owner and mode as they were.
class CoarseTimestamps {
public:
    CoarseTimestamps()
    {
        char path[] = "/tmp/tarnhold-coarse-XXXXXX";
        if (!::mkdtemp(path)) return;
        FPath = path;
        FMounted = ::mount("tarnhold-test", path, "ramfs", 0, "mode=0700") == 0;
    }
    ~CoarseTimestamps()
    {
        // Detached: whatever the engine still holds open there goes with its last descriptor.
        if (FMounted) ::umount2(FPath.c_str(), MNT_DETACH);
        if (!FPath.empty()) ::rmdir(FPath.c_str());
    }
    bool Mounted() const { return FMounted; }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
    bool FMounted = false;
};

// A tmpfs of few inodes (root only), filled up to a number of free ones: a folder can be made in
// it and its sub-folder not.
class FewInodes {
public:
    FewInodes()
    {
        char path[] = "/tmp/tarnhold-inodes-XXXXXX";
        if (!::mkdtemp(path)) return;
        FPath = path;
        FMounted = ::mount("tarnhold-test", path, "tmpfs", 0, "mode=0700,size=16m,nr_inodes=1024") == 0;
    }
    ~FewInodes()
    {
        if (FMounted) ::umount2(FPath.c_str(), MNT_DETACH);
        if (!FPath.empty()) ::rmdir(FPath.c_str());
    }
    bool Mounted() const { return FMounted; }
    const std::string& Path() const { return FPath; }
    // Takes inodes with empty files until Left are free.
    void Fill(int Left)
    {
        testsupport::MakeDirs(FPath + "/filler");
        for (int i = 0;; ++i) {
            const std::string name = FPath + "/filler/" + std::to_string(i);
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) break;
            ::close(fd);
            FFiller.push_back(name);
        }
        for (int i = 0; i < Left && !FFiller.empty(); ++i) {
            ::unlink(FFiller.back().c_str());
            FFiller.pop_back();
        }
    }
    void Free()
    {
        for (const std::string& name : FFiller) ::unlink(name.c_str());
        FFiller.clear();
    }

private:
    std::string FPath;
    bool FMounted = false;
    std::vector<std::string> FFiller;
};

bool IsFile(const std::string& Path, const std::string& Content)
{
    struct stat st {};
    return ::lstat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ReadFile(Path) == Content;
}

bool IsDir(const std::string& Path)
{
    struct stat st {};
    return ::lstat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Attack {
    const char* Name;
    const char* Command;  // run in the protected tree
    // Whether the restore has put back what the attack takes away.
    std::function<bool(Site&)> Landed;
    const char* HookPath;  // the restore whose record the hook stands before
};

const std::vector<Attack> cAttacks = {
    {"a page replaced by a folder", "rm -f index.html; mkdir index.html",
     [](Site& s) { return IsFile(s.Web + "/index.html", "<h1>home</h1>"); }, "index.html"},
    {"a folder replaced by a file", "rm -rf docs; echo x > docs", [](Site& s) { return IsDir(s.Web + "/docs"); },
     "docs"},
    {"a page renamed away, written and renamed back",
     "mv index.html img/away.html; echo x >> img/away.html; mv img/away.html index.html",
     [](Site& s) { return IsFile(s.Web + "/index.html", "<h1>home</h1>"); }, "index.html"},
    {"a page written through a hard link", "ln -f index.html img/alias.html; echo x >> img/alias.html",
     [](Site& s) { return IsFile(s.Web + "/index.html", "<h1>home</h1>") && !Exists(s.Web + "/img/alias.html"); },
     "index.html"},
    // Same length, and the time the restore gave it put back to the nanosecond.
    {"a page overwritten in place with its time put back",
     "touch -r index.html ../ref; printf '<h1>0wn!</h1>' > index.html; touch -r ../ref index.html",
     [](Site& s) { return IsFile(s.Web + "/index.html", "<h1>home</h1>"); }, "index.html"},
};

constexpr int cRounds = 5;

}  // namespace

TEST(Convergence, EveryAttackFromThePassHookEndsEqualToTheBackup)
{
    for (const Attack& a : cAttacks) {
        SCOPED_TRACE(a.Name);
        Site s;
        const std::string target = s.Web + "/" + a.HookPath;
        const std::string command = "cd '" + s.Web + "' && " + a.Command;
        std::atomic<int> rounds{0};
        SetAfterRestoreHook([&](const std::string& Full, int) {
            if (Full == target && rounds < cRounds && Sh(command + " 2>/dev/null") >= 0) ++rounds;
        });
        ASSERT_EQ(Sh(command), 0);
        const bool ran = s.RunUntil([&] { return rounds >= cRounds; }, 30000);
        SetAfterRestoreHook({});
        EXPECT_TRUE(ran) << rounds << " rounds";
        ASSERT_TRUE(s.RunUntilIdle(30000));
        EXPECT_TRUE(s.Equal());
        s.ExpectAtRest();
        EXPECT_FALSE(s.HasUserLineContaining("left until it changes again"));
    }
}

TEST(Convergence, EveryAttackFromAnInotifyDrivenIntruderEndsEqualToTheBackup)
{
    for (const Attack& a : cAttacks) {
        SCOPED_TRACE(a.Name);
        Site s;
        const std::string command = "cd '" + s.Web + "' && (" + a.Command + ") 2>/dev/null";
        Intruder intruder(s.Web, {"", "img"}, [&] { return a.Landed(s); }, [&] { Sh(command); }, cRounds * 2);
        intruder.Begin();
        const bool ran = s.RunUntil([&] { return intruder.Finished(); }, 30000);
        EXPECT_TRUE(ran) << intruder.Done() << " rounds";
        ASSERT_TRUE(s.RunUntilIdle(30000));
        EXPECT_TRUE(s.Equal());
        s.ExpectAtRest();
    }
}

// The engine's own work is no one's change: one record per change made, nothing of the backup's
// put aside, the intruder's files kept.
TEST(Convergence, TheEnginesOwnWorkIsNeverRecordedNorQuarantined)
{
    std::map<std::string, std::string> gallery;
    for (int i = 0; i < 50; ++i) gallery["gallery/p" + std::to_string(i) + ".jpg"] = "JPEG-" + std::to_string(i);

    {
        SCOPED_TRACE("a folder of 50 files removed");
        Site s(gallery);
        ASSERT_EQ(Sh("rm -rf '" + s.Web + "/gallery'"), 0);
        ASSERT_TRUE(s.RunUntil([&] { return s.Log->Count() >= 51; }, 20000));
        ASSERT_TRUE(s.RunUntilIdle(20000));
        EXPECT_TRUE(s.Equal());
        EXPECT_EQ(s.Log->Count(), 51) << s.Dump();
        for (int i = 0; i < 50; ++i) EXPECT_EQ(s.RecordsAbout("gallery/p" + std::to_string(i) + ".jpg"), 1) << i;
        EXPECT_TRUE(s.QuarantinedContents().empty());
        s.ExpectAtRest();
    }
    {
        SCOPED_TRACE("a folder renamed");
        Site s(gallery);
        ASSERT_EQ(Sh("cd '" + s.Web + "' && mv gallery g2"), 0);
        ASSERT_TRUE(s.RunUntil([&] { return s.Log->Count() >= 1; }, 20000));
        ASSERT_TRUE(s.RunUntilIdle(20000));
        EXPECT_TRUE(s.Equal());
        for (const auto& r : s.Records()) EXPECT_EQ(r.IsDir, "1") << s.Dump();
        EXPECT_TRUE(s.QuarantinedContents().empty());
        s.ExpectAtRest();
    }
    {
        SCOPED_TRACE("an intruder's new folder of scripts");
        Site s;
        ASSERT_EQ(Sh("cd '" + s.Web + "' && mkdir up && echo '<?php system($_GET[1]);' > up/shell.php && "
                     "mkdir up/deep && echo '<?php eval(1);' > up/deep/x.php"),
                  0);
        ASSERT_TRUE(s.RunUntil([&] { return !Exists(s.Web + "/up") && s.Log->Count() >= 1; }, 20000));
        ASSERT_TRUE(s.RunUntilIdle(20000));
        EXPECT_TRUE(s.Equal());
        // No file the intruder made is recorded as deleted by someone.
        for (const auto& r : s.Records())
            EXPECT_FALSE(r.IsDir == "0" && r.Action == "1") << r.AlterResource;
        const auto kept = s.QuarantinedContents();
        EXPECT_NE(std::find(kept.begin(), kept.end(), "<?php system($_GET[1]);\n"), kept.end());
        EXPECT_NE(std::find(kept.begin(), kept.end(), "<?php eval(1);\n"), kept.end());
        s.ExpectAtRest();
    }
    {
        SCOPED_TRACE("folders that come and go fast");
        Site s;
        ASSERT_EQ(Sh("cd '" + s.Web + "' && for i in $(seq 1 20); do mkdir n$i n$i/m; echo x > n$i/m/f; "
                     "rm -rf n$i; done; rm -rf docs; mkdir docs"),
                  0);
        ASSERT_TRUE(s.RunUntil([&] { return s.Log->Count() >= 1; }, 20000));
        ASSERT_TRUE(s.RunUntilIdle(20000));
        EXPECT_TRUE(s.Equal());
        // What nobody touched has no record.
        EXPECT_EQ(s.RecordsAbout("about.html"), 0);
        EXPECT_EQ(s.RecordsAbout("img/logo.gif"), 0);
        EXPECT_EQ(s.RecordsAbout("index.html"), 0);
        s.ExpectAtRest();
    }
}

// A page rewritten again and again: what is put aside is what the intruder wrote, never the page.
TEST(Convergence, APageRewrittenAgainAndAgainKeepsOnlyTheIntrudersVersions)
{
    Site s;
    const std::string page = s.Web + "/index.html";
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20 && !stop; ++i) {
            WriteFile(page, "<h1>0wned " + std::to_string(i) + "</h1>");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    s.RunUntil([&] { return std::chrono::steady_clock::now() > end; }, 10000);
    stop = true;
    writer.join();
    ASSERT_TRUE(s.RunUntilIdle(20000));
    EXPECT_TRUE(s.Equal());
    const auto kept = s.QuarantinedContents();
    EXPECT_FALSE(kept.empty());
    for (const std::string& c : kept) EXPECT_NE(c, "<h1>home</h1>");
    s.ExpectAtRest();
}

// A restore that cannot land (its folder frozen) waits and is tried again, soon at first and then
// less often; it is told once for its reason, not at every try, and recorded again when it lands.
TEST(Convergence, AFailedRestoreIsTriedAgainUntilItLands)
{
    Site s;
    const std::string page = s.Web + "/index.html";
    auto failures = [&] {
        int n = 0;
        for (const std::string& l : s.UserLines) n += l.rfind("(err)", 0) == 0 && l.find(page) != std::string::npos;
        return n;
    };
    {
        testsupport::FrozenDir frozen(s.Web);
        WriteFile(page, "<h1>0wned</h1>");
        ASSERT_TRUE(s.RunUntil([&] { return s.Log->Count() >= 1; }, 10000));
        // Written again while its restore waits: a change with a record of its own, which the
        // waiting retry undoes in its time.
        WriteFile(page, "<h1>0wned</h1>");
        // Long enough for a few tries.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
        s.RunUntil([&] { return std::chrono::steady_clock::now() > end; }, 10000);
        ASSERT_EQ(s.Log->Count(), 2) << s.Dump();
        for (const auto& r : s.Records()) {
            EXPECT_EQ(r.ReverseStatus, "-1");
            EXPECT_NE(r.Desc.find("還原失敗"), std::string::npos) << r.Desc;
        }
        EXPECT_LE(failures(), 1);
        EXPECT_FALSE(s.Idle());
        EXPECT_EQ(ReadFile(page), "<h1>0wned</h1>");
    }
    // Waiting for the end of a pass whose marker could not be made would stall it for good.
    ASSERT_TRUE(s.RunUntil([&] { return s.Log->Count() >= 3; }, 20000)) << s.Dump();
    ASSERT_TRUE(s.RunUntilIdle(20000));
    EXPECT_EQ(s.Log->Count(), 3) << s.Dump();
    EXPECT_EQ(s.Records()[0].ReverseStatus, "1");
    EXPECT_TRUE(s.Equal());
    s.ExpectAtRest();
}

// A folder put back whose sub-folder cannot be made (no inode is left for it) is a failed restore,
// recorded so and tried again, not one counted done; once there is room it lands.
TEST(Convergence, AFolderPutBackWithoutItsSubFolderIsAFailedRestoreUntilItLands)
{
    FewInodes fs;
    if (!fs.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    Site s({}, fs.Path());
    testsupport::RemoveTree(s.Web + "/docs");
    fs.Fill(1);
    ASSERT_TRUE(s.RunUntil([&] { return s.RecordsAbout("docs", "1") >= 1; }, 10000)) << s.Dump();
    EXPECT_TRUE(IsDir(s.Web + "/docs"));
    EXPECT_FALSE(IsDir(s.Web + "/docs/img"));
    for (const auto& r : s.Records()) {
        if (r.AlterResource == s.Web + "/docs") {
            EXPECT_EQ(r.ReverseStatus, "-1") << s.Dump();
            EXPECT_NE(r.Desc.find("No space left on device"), std::string::npos) << r.Desc;
        }
    }
    fs.Free();
    ASSERT_TRUE(s.RunUntil([&] { return s.Equal(); }, 20000)) << s.Dump();
    ASSERT_TRUE(s.RunUntilIdle(20000)) << s.Dump();
    EXPECT_TRUE(s.Equal()) << s.Dump();
    EXPECT_EQ(s.RecordsAbout("docs", "1"), 2) << "one failed, one landed\n" << s.Dump();
}

// A page overwritten at its length the moment its restore lands, where timestamps are coarse: the
// overwrite falls in the tick of the restore, so only the content can tell it from the restore.
TEST(Convergence, APageOverwrittenAtItsLengthAsItsRestoreLandsIsSeenWhereTimestampsAreCoarse)
{
    CoarseTimestamps fs;
    if (!fs.Mounted()) GTEST_SKIP() << "mounting a ramfs needs root";
    Site s({}, fs.Path());
    const std::string page = s.Web + "/index.html";
    // As a program would, at once: a shell would be a tick too late.
    auto overwrite = [&] {
        const int fd = ::open(page.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        const std::string evil = "<h1>0wn!</h1>";
        EXPECT_EQ(::write(fd, evil.data(), evil.size()), static_cast<ssize_t>(evil.size()));
        ::close(fd);
    };
    Intruder intruder(s.Web, {""}, [&] { return IsFile(page, "<h1>home</h1>"); }, overwrite, 2 * cRounds);
    intruder.Begin();
    const bool ran = s.RunUntil([&] { return intruder.Finished(); }, 30000);
    EXPECT_TRUE(ran) << intruder.Done() << " rounds";
    ASSERT_TRUE(s.RunUntilIdle(30000));
    EXPECT_TRUE(s.Equal()) << ReadFile(page);
    EXPECT_EQ(s.RecordsAbout("index.html"), intruder.Done()) << s.Dump();
    s.ExpectAtRest();
}
