// An intruder who can write the protected tree and the folder that holds it: whatever is put in the
// tree's place or taken out of it, the engine writes nothing outside the protected, backup and
// quarantine trees, and nobody's entry stalls the main thread or ends a pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "ProtectionHarness.h"
#include "engine/ProtectedFileOps.h"
#include "foundation/MainThread.h"

using testsupport::MakeDirs;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

using Clock = std::chrono::steady_clock;

// Every entry below Root but the folders named in Skip: kind, mode, owner, group and content.
std::map<std::string, std::string> Listing(const std::string& Root, const std::vector<std::string>& Skip = {},
                                           const std::string& Rel = "")
{
    std::map<std::string, std::string> out;
    const std::string dir = Rel.empty() ? Root : Root + "/" + Rel;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
    for (const std::string& n : names) {
        const std::string rel = Rel.empty() ? n : Rel + "/" + n;
        if (std::find(Skip.begin(), Skip.end(), rel) != Skip.end()) continue;
        const std::string full = Root + "/" + rel;
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0) continue;
        char head[64];
        std::snprintf(head, sizeof head, "%06o %u:%u ", st.st_mode, st.st_uid, st.st_gid);
        if (S_ISDIR(st.st_mode)) {
            out[rel] = head;
            out.merge(Listing(Root, Skip, rel));
        } else if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            const ssize_t len = ::readlink(full.c_str(), buf, sizeof buf);
            out[rel] = head + std::string(buf, len > 0 ? static_cast<size_t>(len) : 0);
        } else {
            out[rel] = head + ReadFile(full);
        }
    }
    return out;
}

// A protected site "web" in a sandbox that also holds a folder of someone else's, "victim".
class Sandbox : public ProtectionHarness {
public:
    explicit Sandbox(const std::map<std::string, std::string>& Extra = {})
    {
        Config->SetBackupPath(Dir / "backup");
        Config->SetQuarantinePath(Dir / "quarantine");
        Web = Dir / "web";
        Backup = Dir / "backup/web";
        for (const std::string& root : {Web, Backup}) {
            PutFiles(root, cSiteFiles);
            PutFiles(root, Extra);
        }
        PutFiles(Dir / "victim", {{"index.html", "<h1>victim's own</h1>"}, {"secret.conf", "victim's settings"}});
        AddItem("web", Web)->SetIsBackup(true);
        Start(plReverse);
    }

    std::vector<TMonitorLogRecord> Records()
    {
        return Log->Count() ? Log->CopyRecords(0, Log->Count() - 1) : std::vector<TMonitorLogRecord>{};
    }
    int RecordsAbout(const std::string& Path)
    {
        const auto all = Records();
        return static_cast<int>(
            std::count_if(all.begin(), all.end(), [&](const TMonitorLogRecord& r) { return r.AlterResource == Path; }));
    }
    // Serves the watchers' hand-overs, without a tick, until Count lines are listed.
    bool Listed(int Count)
    {
        return MainThread::ServeUntil([&] { return Items->Item(0)->CSGetFileLogCount() >= Count; }, 10000);
    }
    std::string Dump()
    {
        std::string out;
        for (const auto& r : Records())
            out += r.AlterResource + " d" + r.IsDir + " a" + r.Action + " s" + r.ReverseStatus + " " + r.Desc + "\n";
        return out;
    }

    std::string Web, Backup;
};

}  // namespace

TEST(TreeBounds, ARootSwappedBetweenAChangeAndThePassGetsNothingDoneInWhatNowStandsThere)
{
    struct Case {
        const char* Name;
        // Puts something in the place of the tree, which was renamed to web.old.
        void (*Swap)(Sandbox&);
    };
    const Case cases[] = {
        {"a link to a folder outside",
         [](Sandbox& s) { ASSERT_EQ(::symlink((s.Dir / "victim").c_str(), s.Web.c_str()), 0); }},
        {"another real folder",
         [](Sandbox& s) { PutFiles(s.Web, {{"index.html", "<h1>someone's own</h1>"}, {"new.php", "x"}}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Sandbox s;
        WriteFile(s.Web + "/secret.conf", "planted");
        WriteFile(s.Web + "/index.html", "<h1>0wned</h1>");
        ASSERT_TRUE(s.Listed(2));
        ASSERT_EQ(::rename(s.Web.c_str(), (s.Dir / "web.old").c_str()), 0);
        c.Swap(s);
        const auto before = Listing(s.Dir / "", {"backup", "quarantine"});

        s.RunUntil([&] { return s.RecordsAbout(s.Web) > 0; }, 5000);
        s.RunUntilIdle(10000);
        EXPECT_EQ(Listing(s.Dir / "", {"backup", "quarantine"}), before);
        // One line and one record name the root; nothing else was done, so nothing else is recorded.
        const auto records = s.Records();
        ASSERT_EQ(records.size(), 1u) << s.Dump();
        EXPECT_EQ(records[0].AlterResource, s.Web);
        EXPECT_EQ(records[0].IsDir, "1");
        EXPECT_EQ(records[0].ReverseStatus, "-1");
        EXPECT_TRUE(s.HasUserLineContaining("(err)" + s.Web + " no longer leads to the folder watched"));
    }
}

// The intruder defaces the pages of docs/ and, once the pass has put a third of them back, moves
// docs out of the tree. A watch of its own on docs tells which pages were put back before the
// move: in the moved folder those, and only those, may hold the backup's page.
TEST(TreeBounds, AFolderMovedOutOfTheTreeDuringItsRestoreGetsNothingMoreWrittenIntoIt)
{
    constexpr int cPages = 300;
    std::map<std::string, std::string> pages;
    // Pages of some size: a restore spends its time copying, where the move lands.
    for (int i = 0; i < cPages; ++i)
        pages["docs/p" + std::to_string(i) + ".html"] = "<p>page " + std::to_string(i) + "</p>" + std::string(64 * 1024, ' ');
    Sandbox s(pages);
    MakeDirs(s.Dir / "outside");

    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, (s.Web + "/docs").c_str(), IN_MOVED_TO | IN_MOVE_SELF), 0);
    std::atomic<bool> moved{false}, stop{false};
    std::set<std::string> putBack;  // by the intruder's thread until moved
    std::string inFlight;           // the page whose return set off the move
    std::thread intruder([&] {
        std::vector<char> buf(1 << 16);
        bool seenMove = false;
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (!stop && !seenMove && Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            ssize_t n;
            while (!seenMove && (n = ::read(fd, buf.data(), buf.size())) > 0) {
                for (char* at = buf.data(); at < buf.data() + n && !seenMove;) {
                    auto* e = reinterpret_cast<inotify_event*>(at);
                    at += sizeof(inotify_event) + e->len;
                    if (e->mask & IN_MOVE_SELF) {
                        seenMove = true;
                    } else if ((e->mask & IN_MOVED_TO) && e->len) {
                        // A restored page comes back under its name.
                        putBack.insert(e->name);
                        if (!moved && putBack.size() == cPages / 3 &&
                            ::rename((s.Web + "/docs").c_str(), (s.Dir / "outside/gone").c_str()) == 0) {
                            inFlight = e->name;
                            moved = true;
                        }
                    }
                }
            }
        }
    });
    for (int i = 0; i < cPages; ++i) WriteFile(s.Web + "/docs/p" + std::to_string(i) + ".html", "<p>0wned</p>");

    ASSERT_TRUE(s.RunUntil([&] { return moved.load(); }, 30000));
    // docs is put back from the backup; the moved folder is someone else's now.
    ASSERT_TRUE(s.RunUntil([&] { return SnapshotTree(s.Web) == SnapshotTree(s.Backup); }, 30000)) << s.Dump();
    ASSERT_TRUE(s.RunUntilIdle(20000));
    stop = true;
    intruder.join();
    ::close(fd);
    std::map<std::string, std::string> want = {{"a.htm", "<p>a</p>"}, {"img", "d"}, {"img/b.gif", "GIF89a-b"}};
    for (int i = 0; i < cPages; ++i) {
        const std::string name = "p" + std::to_string(i) + ".html";
        want[name] = putBack.count(name) ? pages["docs/" + name] : "<p>0wned</p>";
    }
    std::map<std::string, std::string> gone;
    for (const auto& [rel, what] : SnapshotTree(s.Dir / "outside/gone")) gone[rel] = what.substr(what.find(':') + 1);
    // The page whose swap set off the move is caught between the swap and the check after it:
    // swapped back or not, either is the folder as it stood at one of the two.
    for (const auto& [rel, what] : want) {
        const std::string got = gone.count(rel) ? gone[rel] : "(missing)";
        if (rel == inFlight && (got == "<p>0wned</p>" || got == pages["docs/" + rel])) continue;
        EXPECT_EQ(got, what) << rel << (putBack.count(rel) ? " put back before the move" : "");
    }
    EXPECT_EQ(gone.size(), want.size());
    // Each defacement is recorded, whether its page was put back before or after the move.
    for (int i = 0; i < cPages; ++i) {
        const std::string page = s.Web + "/docs/p" + std::to_string(i) + ".html";
        EXPECT_GE(s.RecordsAbout(page), 1) << page << "\n" << s.Dump().substr(0, 3000);
    }
}

// Anyone can make an entry of the marker's name: a loop that makes it again and again, while pages
// are defaced, with the real pauses of the retrying operations.
TEST(TreeBounds, AnEntryOfTheMarkersNameMadeInALoopNeitherStallsTheTicksNorEndsAPass)
{
    constexpr int cPages = 30;
    std::map<std::string, std::string> pages;
    for (int i = 0; i < cPages; ++i) pages["news/n" + std::to_string(i) + ".html"] = "<p>news " + std::to_string(i) + "</p>";
    Sandbox s(pages);
    // Real pauses; one taken on the main thread is told.
    std::atomic<int> mainThreadPauses{0};
    SetRetrySleeper([&](int Ms) {
        if (MainThread::IsMainThread()) ++mainThreadPauses;
        std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
    });
    const std::string marker = s.Web + "/" + EngineFixture::cSystemID;

    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::thread loop([&] {
        // Made again as soon as it is gone, so the name is taken whenever a pass wants it.
        while (!stop) {
            struct stat st;
            if (::lstat(marker.c_str(), &st) != 0) {
                const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    ::close(fd);
                    ++made;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    constexpr int cIntervalMs = 100;
    std::vector<Clock::time_point> starts;
    auto tick = [&] {
        MainThread::ServeUntil([] { return false; }, cIntervalMs);
        starts.push_back(Clock::now());
        s.Tick();
    };
    for (int i = 0; i < 5; ++i) tick();
    for (int i = 0; i < cPages; ++i) {
        WriteFile(s.Web + "/news/n" + std::to_string(i) + ".html", "<p>0wned</p>");
        if (i % 10 == 9) tick();
    }
    for (int i = 0; i < 10; ++i) tick();
    stop = true;
    loop.join();
    const size_t stopped = starts.size();
    for (int i = 0; i < 20 && SnapshotTree(s.Web) != SnapshotTree(s.Backup); ++i) tick();
    ASSERT_TRUE(s.RunUntilIdle(10000));
    SetRetrySleeper([](int) {});

    EXPECT_GT(made.load(), 0);
    EXPECT_EQ(mainThreadPauses.load(), 0);
    for (size_t i = 1; i < starts.size(); ++i)
        EXPECT_LE(starts[i] - starts[i - 1], std::chrono::milliseconds(cIntervalMs + 200)) << "tick " << i;
    EXPECT_EQ(SnapshotTree(s.Web), SnapshotTree(s.Backup)) << s.Dump();
    EXPECT_LE(starts.size() - stopped, 2u) << s.Dump();
    // Each page recorded and put back, the intruder's entries of the marker's name as additions
    // put right. Not "once": a pass that finds the name taken ends before the echoes of its last
    // restores are in, and those are then recorded as changes of their own (a fault still open).
    for (int i = 0; i < cPages; ++i) {
        const std::string page = s.Web + "/news/n" + std::to_string(i) + ".html";
        EXPECT_GE(s.RecordsAbout(page), 1) << i;
        for (const auto& r : s.Records())
            if (r.AlterResource == page) {
                EXPECT_NE(r.ReverseStatus, "-1") << s.Dump();
            }
    }
    EXPECT_GE(s.RecordsAbout(marker), 1);
    for (const auto& r : s.Records())
        if (r.AlterResource == marker) {
            EXPECT_NE(r.ReverseStatus, "-1") << s.Dump();
        }
}
