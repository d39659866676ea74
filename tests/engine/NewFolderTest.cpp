// A folder the backup lacks is one change: it goes whole, with everything that was made in it until
// it is gone, its files kept in the quarantine, however many come meanwhile and however deep it is.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ProtectionHarness.h"
#include "engine/QuarantineSpace.h"
#include "platform/UniqueFd.h"

using platform::TFd;
using testsupport::Exists;
using testsupport::MakeDirs;
using testsupport::WriteFile;

namespace {

// A file system of the test's own (root may mount one), for a quarantine the tree cannot be
// renamed into. It is far smaller than the quarantine's floor of free space, which is lifted while
// it stands: here every copy must be made.
class TTmpfs {
public:
    explicit TTmpfs(std::string Path) : FPath(std::move(Path))
    {
        MakeDirs(FPath);
        FMounted = ::mount("tmpfs", FPath.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512m,mode=0755") == 0;
        SetQuarantineFloor(0);
    }
    ~TTmpfs()
    {
        SetQuarantineFloor(std::nullopt);
        if (FMounted) ::umount2(FPath.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return FMounted; }

private:
    std::string FPath;
    bool FMounted = false;
};

class Site : public ProtectionHarness {
public:
    explicit Site(bool OtherFileSystem)
    {
        Web = Dir / "web";
        Backup = Dir / "backup/web";
        Outside = Dir / "outside";
        Quarantine = Dir / "quarantine/web";
        if (OtherFileSystem) {
            FTmpfs = std::make_unique<TTmpfs>(Dir / "other-fs");
            Config->SetQuarantinePath(Dir / "other-fs/quarantine");
            Quarantine = Dir / "other-fs/quarantine/web";
        }
        PutFiles(Web, cSiteFiles);
        PutFiles(Backup, cSiteFiles);
        MakeDirs(Outside);
        AddItem("web", Web)->SetIsBackup(true);
        Start(plReverse);
    }
    ~Site() { Stop(); }

    bool Usable() const { return !FTmpfs || FTmpfs->Mounted(); }
    bool Equal() { return SnapshotTree(Web, true) == SnapshotTree(Backup, true); }
    std::vector<TMonitorLogRecord> Records()
    {
        return Log->Count() ? Log->CopyRecords(0, Log->Count() - 1) : std::vector<TMonitorLogRecord>{};
    }
    int CountAbout(const std::string& Rel)
    {
        int n = 0;
        for (const auto& r : Records()) n += r.AlterResource == Web + "/" + Rel;
        return n;
    }
    int CountBelow(const std::string& Rel)
    {
        const std::string below = Web + "/" + Rel + "/";
        int n = 0;
        for (const auto& r : Records()) n += r.AlterResource.compare(0, below.size(), below) == 0;
        return n;
    }
    std::string Dump()
    {
        std::string out;
        for (const auto& r : Records())
            out += "  " + r.AlterResource.substr(0, 160) + " d" + r.IsDir + " a" + r.Action + " s" + r.ReverseStatus + " " +
                   r.Desc.substr(0, 200) + "\n";
        return out;
    }

    std::string Web, Backup, Outside, Quarantine;

private:
    std::unique_ptr<TTmpfs> FTmpfs;
};

// The content of every regular file below Root, walked by descriptor: a chain of folders deeper
// than PATH_MAX cannot be named by its path.
std::multiset<std::string> ContentsBelow(const std::string& Root)
{
    std::multiset<std::string> out;
    struct TLevel {
        TFd Fd;
        std::vector<std::string> Names;
    };
    std::vector<TLevel> way;
    auto enter = [&](int fd) {
        TLevel level;
        level.Fd.Reset(fd);
        const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr) {
            while (const dirent* e = ::readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") level.Names.emplace_back(e->d_name);
            ::closedir(d);
        }
        way.push_back(std::move(level));
    };
    const int top = ::open(Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return out;
    enter(top);
    while (!way.empty()) {
        TLevel& level = way.back();
        if (level.Names.empty()) {
            way.pop_back();
            continue;
        }
        const std::string name = level.Names.back();
        level.Names.pop_back();
        const int fd = ::openat(level.Fd.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            enter(fd);
            continue;
        }
        std::string content;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) content.append(buf, static_cast<size_t>(n));
        if (S_ISREG(st.st_mode)) out.insert(content);
        ::close(fd);
    }
    return out;
}

// Name below Parent, with Levels folders "d" one in the other below it and File at the bottom,
// made one folder at a time by descriptor.
bool MakeChain(const std::string& Parent, const std::string& Name, int Levels, const std::string& File,
               const std::string& Content)
{
    TFd cur(::open(Parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i <= Levels && cur.Get() >= 0; ++i) {
        const char* leaf = i == 0 ? Name.c_str() : "d";
        if (::mkdirat(cur.Get(), leaf, 0755) != 0) return false;
        cur.Reset(::openat(cur.Get(), leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (cur.Get() < 0) return false;
    TFd f(::openat(cur.Get(), File.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    return f.Get() >= 0 && ::write(f.Get(), Content.data(), Content.size()) == static_cast<ssize_t>(Content.size());
}

std::string FloodContent(int I)
{
    return "<?php /* dropped " + std::to_string(I) + " */ ?>";
}

// One file of the flood, made in Folder the plain way (created, then written) or, with Whole, written
// beside the tree and renamed in, so that it appears with its content. False when it was not made.
bool MakeFloodFile(const std::string& Folder, const std::string& Beside, int I, bool Whole)
{
    const std::string name = Folder + "/f" + std::to_string(I) + ".php";
    const std::string content = FloodContent(I);
    auto write = [&](const std::string& Path) {
        const int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        return ::close(fd) == 0 && ok;
    };
    if (!Whole) return write(name);
    const std::string temp = Beside + "/f" + std::to_string(I) + ".tmp";
    if (!write(temp)) return false;
    if (::rename(temp.c_str(), name.c_str()) == 0) return true;
    ::unlink(temp.c_str());
    return false;
}

}  // namespace

// An intruder keeps dropping files into a folder the backup lacks while a pass takes it away: each
// file it managed to make is in the quarantine with its content, none is deleted uncopied, and the
// tree ends as the backup has it. On the tree's file system the folder moves with every file in it,
// also one still being written; a copy keeps what a file held when it was copied, so there the
// intruder's files appear whole.
TEST(NewFolder, EveryFileDroppedIntoANewFolderWhileItIsTakenAwayIsKept)
{
    constexpr int cMaxFiles = 20000;
    struct Case {
        const char* Name;
        bool OtherFileSystem;
        bool Whole;
    };
    const Case cases[] = {
        {"quarantine on the tree's file system", false, false},
        {"quarantine on another file system", true, true},
    };
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Site s(c.OtherFileSystem);
        if (!s.Usable()) {
            skipped = c.Name;
            continue;
        }
        const std::string folder = s.Web + "/upload";
        ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
        std::atomic<bool> stop{false};
        std::vector<int> made;  // the intruder's alone until it is joined
        std::thread intruder([&] {
            for (int i = 0; i < cMaxFiles && !stop; ++i) {
                if (MakeFloodFile(folder, s.Outside, i, c.Whole))
                    made.push_back(i);
                else if (!Exists(folder))
                    break;  // taken away: the intruder is done
            }
        });
        const bool gone = s.RunUntil([&] { return !Exists(folder); }, 60000);
        stop = true;
        intruder.join();
        EXPECT_TRUE(gone) << "the folder still stands";
        ASSERT_TRUE(s.RunUntilIdle(60000)) << s.Dump();
        EXPECT_TRUE(s.Equal()) << s.Dump();
        const std::multiset<std::string> kept = ContentsBelow(s.Quarantine);
        std::vector<int> lost;
        for (const int i : made)
            if (!kept.count(FloodContent(i))) lost.push_back(i);
        EXPECT_TRUE(lost.empty()) << lost.size() << " of " << made.size() << " files were deleted without a copy, the first f"
                                  << lost.front() << ".php";
        EXPECT_GT(made.size(), 0u);
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped << ": no tmpfs could be mounted here";
}

// A chain of folders moved in with one rename, deeper than a walk by path can reach, a script at
// its bottom: taken away whole, the script kept, and one record, for the folder the rename named.
TEST(NewFolder, AChainMovedInWholeGoesWholeWhateverItsDepth)
{
    constexpr int cLevels = 5000;
    const std::string shell = "<?php system($_GET['c']); ?>";
    bool skipped = false;
    for (const bool otherFileSystem : {false, true}) {
        SCOPED_TRACE(otherFileSystem ? "quarantine on another file system" : "quarantine on the tree's file system");
        Site s(otherFileSystem);
        if (!s.Usable()) {
            skipped = true;
            continue;
        }
        ASSERT_TRUE(MakeChain(s.Outside, "x", cLevels, "shell.php", shell));
        ASSERT_EQ(::rename((s.Outside + "/x").c_str(), (s.Web + "/x").c_str()), 0);
        const bool cleared = s.RunUntil([&] { return !Exists(s.Web + "/x") && s.Idle(); }, 120000);
        EXPECT_TRUE(cleared) << "the chain still stands\n" << s.Dump();
        if (!cleared) continue;
        ASSERT_TRUE(s.RunUntilIdle(60000)) << s.Dump();
        EXPECT_TRUE(s.Equal());
        EXPECT_EQ(ContentsBelow(s.Quarantine).count(shell), 1u) << "the script was not kept";
        EXPECT_EQ(s.CountAbout("x"), 1) << s.Dump();
        EXPECT_EQ(s.CountBelow("x"), 0) << s.Dump();
    }
    if (skipped) GTEST_SKIP() << "quarantine on another file system: no tmpfs could be mounted here";
}
