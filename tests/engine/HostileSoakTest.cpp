// Rounds of random hostile changes against a protected tree, each made while the passes run,
// each ending with the tree equal to its backup. Seeded (TARNHOLD_SOAK_SEED replays a run) and
// bounded in time; the longer soak is bench/hostile_soak_bench.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <thread>

#include "ProtectionHarness.h"
#include "support/HostileBurst.h"

using testsupport::MakeDirs;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// A small site: nested folders of pages and two larger files.
void PutSite(const std::string& Root)
{
    // Four sections s0 to s3, each with a subfolder t0 or t1 (d % 2) holding ten pages, plus a
    // section index; with the two root pages and two large files that makes 48 files.
    for (int d = 0; d < 4; ++d) {
        const std::string dir = Root + "/s" + std::to_string(d) + "/t" + std::to_string(d % 2);
        MakeDirs(dir);
        for (int f = 0; f < 10; ++f)
            WriteFile(dir + "/p" + std::to_string(f) + ".html", "<p>page " + std::to_string(d * 100 + f) + "</p>");
        WriteFile(Root + "/s" + std::to_string(d) + "/index.html", "<h1>section " + std::to_string(d) + "</h1>");
    }
    WriteFile(Root + "/index.html", "<h1>home</h1>");
    WriteFile(Root + "/about.html", "<p>about us</p>");
    // The two large files are 256 KiB and 192 KiB, so a change to them costs more to undo than a
    // change to a page.
    WriteFile(Root + "/s0/big.bin", std::string(256 * 1024, 'B'));
    WriteFile(Root + "/s1/t1/big.pdf", std::string(192 * 1024, 'P'));
}

// Lists names only in Web as " +name", names whose entries differ as " ~name", and names only in
// Backup as " -name"; an empty result means the trees match.
std::string Difference(const TTreeSnapshot& Web, const TTreeSnapshot& Backup)
{
    std::string out;
    for (const auto& [rel, what] : Web) {
        const auto it = Backup.find(rel);
        if (it == Backup.end())
            out += " +" + rel;
        else if (it->second != what) {
            out += " ~" + rel;
            // Kind and mode, when only those differ.
            const size_t a = what.find(':'), b = it->second.find(':');
            if (what.substr(0, a) != it->second.substr(0, b))
                out += " (" + what.substr(0, a) + " for " + it->second.substr(0, b) + ")";
        }
    }
    for (const auto& [rel, what] : Backup)
        if (!Web.count(rel)) out += " -" + rel;
    return out;
}

class Soak;
std::string History(Soak& s, const TTreeSnapshot& Web, const TTreeSnapshot& Backup);

class Soak : public ProtectionHarness {
public:
    // Web and backup start identical; the backup lives at Dir/backup/web, under the backup path
    // the fixture configured.
    Soak()
    {
        Web = Dir / "web";
        Backup = Dir / "backup/web";
        PutSite(Web);
        PutSite(Backup);
        MakeDirs(Dir / "outside");
        // The canary lies outside the protected tree and is checked after the soak, to show no
        // restore wrote beyond the watched item.
        WriteFile(Dir / "outside/canary.txt", "untouched");
        Config->SetErrorRetry(3);
        auto* mi = AddItem("web", Web);
        mi->SetIsBackup(true);
        Start(plReverse);
    }
    std::string Web, Backup;
};

// What the system-message page showed about the names that differ, to see where a round went wrong.
std::string History(Soak& s, const TTreeSnapshot& Web, const TTreeSnapshot& Backup)
{
    // Collects the differing names by the same rule Difference uses.
    std::vector<std::string> names;
    for (const auto& [rel, what] : Web)
        if (!Backup.count(rel) || Backup.at(rel) != what) names.push_back(rel);
    for (const auto& [rel, what] : Backup)
        if (!Web.count(rel)) names.push_back(rel);
    std::string out;
    // TARNHOLD_SOAK_DUMP names a file that receives every system-message line of the run.
    if (const char* dump = std::getenv("TARNHOLD_SOAK_DUMP")) {
        std::string all;
        for (const std::string& line : s.UserLines) all += line + "\n";
        WriteFile(dump, all);
    }
    int shown = 0;
    for (const std::string& line : s.UserLines)
        for (const std::string& n : names)
            if (line.find("|" + n + "|") != std::string::npos && shown++ < 40) {
                out += "\n  " + line;
                break;
            }
    return out;
}

std::string Journal(const std::vector<std::string>& Lines)
{
    std::string out;
    for (const std::string& line : Lines) out += "\n  " + line;
    return out;
}

}  // namespace

TEST(HostileSoak, EveryRoundEndsEqualToTheBackup)
{
    // The clock gives a fresh seed each run unless TARNHOLD_SOAK_SEED fixes it; the seed is
    // printed, recorded and traced so a failure can be replayed.
    uint64_t seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    if (const char* s = std::getenv("TARNHOLD_SOAK_SEED")) seed = std::strtoull(s, nullptr, 10);
    std::printf("hostile soak seed %llu\n", static_cast<unsigned long long>(seed));
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));

    Soak s;
    // The burst object gets the run's seed and the fixture's system ID.
    hostile::TAttacker attacker(s.Web, seed, EngineFixture::cSystemID);
    // TARNHOLD_SOAK_SKIP=kind,kind leaves kinds of change out, to replay a failure with fewer suspects.
    if (const char* skip = std::getenv("TARNHOLD_SOAK_SKIP")) {
        std::string list = skip;
        // Example: "a,,b" yields "a" (p=0, comma=1), skips the empty piece (p=2, comma=2) and
        // yields "b" (p=3, comma=4); p then becomes 5 and the loop ends. A trailing comma adds
        // nothing.
        for (size_t p = 0; p <= list.size();) {
            const size_t comma = std::min(list.find(',', p), list.size());
            if (comma > p) attacker.Skip.push_back(list.substr(p, comma - p));
            p = comma + 1;
        }
    }
    // At most five rounds or six seconds; a round already started runs to its end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    int rounds = 0, equal = 0;
    for (; rounds < 5 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        // The burst runs while the reaction ticks and the passes undo it.
        std::atomic<bool> done{false};
        // The burst runs on its own thread because the main thread must keep driving the engine
        // with RunUntil while the changes happen.
        std::thread intruder([&] {
            attacker.Burst(40, 3000);
            done = true;
        });
        const bool burstOver = s.RunUntil([&] { return done.load(); }, 20000);
        // Joined before the assertion, because an ASSERT returns early, and destroying a joinable
        // std::thread terminates the program.
        intruder.join();
        ASSERT_TRUE(burstOver);
        ASSERT_TRUE(s.RunUntilIdle(20000)) << "round " << rounds << " never settled";
        // Modes too: a restore puts the backup's mode back, and chmod is among the changes.
        const TTreeSnapshot web = SnapshotTree(s.Web, true), backup = SnapshotTree(s.Backup, true);
        if (web == backup)
            ++equal;
        else
            ADD_FAILURE() << "round " << rounds << " differs:" << Difference(web, backup) << History(s, web, backup)
                          << "\nthe burst:" << Journal(attacker.Journal);
    }
    std::printf("hostile soak: %d rounds, %d equal to the backup, %d changes, %d records\n", rounds, equal,
                attacker.Changes(), s.Log->Count());
    // Every round must have ended equal to the backup, and the canary must be unchanged.
    EXPECT_EQ(equal, rounds);
    EXPECT_EQ(ReadFile(s.Dir / "outside/canary.txt"), "untouched");
}

TEST(HostileBurst, AWriteThroughASecondNameIsUndoneUnderEveryName)
{
    Soak s;
    // A hard link gives about.html a second name on the same file, so appending through alias.html
    // changes about.html too.
    ASSERT_EQ(::link((s.Web + "/about.html").c_str(), (s.Web + "/s2/alias.html").c_str()), 0);
    {
        const int fd = ::open((s.Web + "/s2/alias.html").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
    }
    // Waits for at least two log records, then for the passes to go idle, before comparing the
    // trees.
    ASSERT_TRUE(s.RunUntil([&] { return s.Log->Count() >= 2; }, 20000));
    ASSERT_TRUE(s.RunUntilIdle(20000));
    EXPECT_EQ(SnapshotTree(s.Web), SnapshotTree(s.Backup));
    EXPECT_EQ(ReadFile(s.Web + "/about.html"), "<p>about us</p>");
    bool named = false;
    // The first name must appear in some record with Action "2"; a restore recorded only under
    // alias.html would fail this.
    for (const auto& r : s.Log->CopyRecords(0, s.Log->Count() - 1))
        named |= r.AlterResource == s.Web + "/about.html" && r.Action == "2";
    EXPECT_TRUE(named) << "no record names the first name";
}

TEST(HostileBurst, AModeChangedUnderANewNameIsPutBackWithTheOldName)
{
    // One rename, and a chain of two.
    for (const std::vector<std::string>& names : {std::vector<std::string>{"about.html", "moved.html"},
                                                   std::vector<std::string>{"about.html", "b.html", "c.html"}}) {
        // A fresh fixture per list, so the two rename chains cannot affect each other.
        Soak s;
        for (size_t i = 1; i < names.size(); ++i)
            ASSERT_EQ(std::rename((s.Web + "/" + names[i - 1]).c_str(), (s.Web + "/" + names[i]).c_str()), 0);
        ASSERT_EQ(::chmod((s.Web + "/" + names.back()).c_str(), 0600), 0);
        ASSERT_TRUE(s.RunUntil([&] { return s.Log->Count() >= 2; }, 20000));
        ASSERT_TRUE(s.RunUntilIdle(20000));
        // Modes are compared too, so this passes only if the renamed names are gone and about.html
        // is back with the backup's mode.
        EXPECT_EQ(Difference(SnapshotTree(s.Web, true), SnapshotTree(s.Backup, true)), "") << names.back();
    }
}
