#pragma once
// An intruder's burst against a protected tree: random changes of every kind an attacker with
// write access can make (create, overwrite, append, truncate, delete, atomic-save renames,
// mkdir -p chains, folder renames and removals, hard links written through, chmod, rename chains),
// drawn from a seeded generator so that a failing round can be replayed. Only plain POSIX calls;
// failures (a name the restore has just put back or taken away) are counted, never fatal.
//
// Shared by the bounded soak in the tests and the longer one in bench/.

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace hostile {

class TAttacker {
public:
    // Root: the protected tree. Skip: a name in the root that is never touched (the marker).
    TAttacker(std::string Root, uint64_t Seed, std::string Skip) : FRoot(std::move(Root)), FSkip(std::move(Skip)), FRandom(Seed) {}

    // Count changes, with up to MaxPauseUs between two of them.
    void Burst(int Count, int MaxPauseUs)
    {
        Journal.clear();
        for (int i = 0; i < Count; ++i) {
            One();
            if (MaxPauseUs > 0) ::usleep(static_cast<useconds_t>(Pick(MaxPauseUs + 1)));
        }
    }

    // Kinds of change never drawn (to replay a failure with fewer suspects).
    std::vector<std::string> Skip;

    static constexpr const char* cKinds[] = {"create", "modify", "append", "truncate", "delete",
                                             "atomic-save", "mkdir-p", "rename-folder", "remove-folder",
                                             "hard-link", "chmod", "rename-chain", "rename"};

    // Attempts and failed system calls, by kind of change.
    std::map<std::string, int> Done, Failed;
    // What each change of the latest burst was ("kind path [path]", "!" when it failed).
    std::vector<std::string> Journal;
    int Changes() const
    {
        int n = 0;
        for (const auto& [k, v] : Done) n += v;
        return n;
    }

private:
    struct TEntries {
        std::vector<std::string> Files, Dirs;  // relative; Dirs without the root
    };

    size_t Pick(size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(FRandom) : 0; }
    std::string Full(const std::string& rel) const { return rel.empty() ? FRoot : FRoot + "/" + rel; }
    std::string Name(const char* stem)
    {
        return std::string(stem) + std::to_string(FRandom() % 100000);
    }
    std::string Content() { return "<p>defaced " + std::to_string(FRandom()) + "</p>\n"; }

    void List(const std::string& rel, TEntries& out, int depth = 0)
    {
        DIR* d = ::opendir(Full(rel).c_str());
        if (!d) return;
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == ".." || (rel.empty() && n == FSkip)) continue;
            names.push_back(n);
        }
        ::closedir(d);
        for (const std::string& n : names) {
            const std::string r = rel.empty() ? n : rel + "/" + n;
            struct stat st {};
            if (::lstat(Full(r).c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                out.Dirs.push_back(r);
                if (depth < 16) List(r, out, depth + 1);
            } else if (S_ISREG(st.st_mode)) {
                out.Files.push_back(r);
            }
        }
    }

    std::string AnyDir(const TEntries& e)
    {
        const size_t n = Pick(e.Dirs.size() + 1);
        return n == e.Dirs.size() ? std::string() : e.Dirs[n];
    }
    static std::string Join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }
    static std::string DirOf(const std::string& rel)
    {
        const size_t s = rel.find_last_of('/');
        return s == std::string::npos ? std::string() : rel.substr(0, s);
    }

    bool Write(const std::string& rel, const std::string& data, int flags, off_t at = -1)
    {
        const int fd = ::open(Full(rel).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | flags, 0644);
        if (fd < 0) return false;
        bool ok = true;
        if (at >= 0)
            ok = ::pwrite(fd, data.data(), data.size(), at) == static_cast<ssize_t>(data.size());
        else
            ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
        ::close(fd);
        return ok;
    }

    void Note(const char* kind, bool ok, const std::string& what = {})
    {
        ++Done[kind];
        if (!ok) ++Failed[kind];
        Journal.push_back(std::string(ok ? "" : "!") + kind + " " + what);
    }

    void One()
    {
        TEntries e;
        List("", e);
        const bool haveFile = !e.Files.empty();
        const std::string file = haveFile ? e.Files[Pick(e.Files.size())] : std::string();
        size_t kind = Pick(std::size(cKinds));
        for (int tries = 0; tries < 100 && std::find(Skip.begin(), Skip.end(), cKinds[kind]) != Skip.end(); ++tries)
            kind = Pick(std::size(cKinds));
        switch (kind) {
        case 0: {
            const std::string content = Content();  // drawn first, as the seeds of earlier runs had it
            const std::string rel = Join(AnyDir(e), Name("new") + ".php");
            Note("create", Write(rel, content, O_CREAT | O_EXCL), rel);
            break;
        }
        case 1: {
            // In place, at a random offset: big files too.
            struct stat st {};
            const off_t size = haveFile && ::stat(Full(file).c_str(), &st) == 0 ? st.st_size : 0;
            Note("modify", haveFile && Write(file, Content(), 0, size ? static_cast<off_t>(Pick(static_cast<size_t>(size))) : 0), file);
            break;
        }
        case 2: Note("append", haveFile && Write(file, Content(), O_APPEND), file); break;
        case 3: Note("truncate", haveFile && ::truncate(Full(file).c_str(), static_cast<off_t>(Pick(64))) == 0, file); break;
        case 4: Note("delete", haveFile && ::unlink(Full(file).c_str()) == 0, file); break;
        case 5: {
            // An editor's atomic save: a temporary beside the page, renamed over it.
            const std::string tmp = Join(DirOf(file), Name(".tmp"));
            Note("atomic-save", haveFile && Write(tmp, Content(), O_CREAT | O_EXCL) &&
                                    ::rename(Full(tmp).c_str(), Full(file).c_str()) == 0, tmp + " " + file);
            break;
        }
        case 6: {
            std::string dir = AnyDir(e);
            bool ok = true;
            for (size_t n = 0, levels = 2 + Pick(3); n < levels && ok; ++n) {
                dir = Join(dir, Name("m"));
                ok = ::mkdir(Full(dir).c_str(), 0755) == 0;
            }
            Note("mkdir-p", ok && Write(Join(dir, "drop.php"), Content(), O_CREAT | O_EXCL), dir);
            break;
        }
        case 7: {
            const bool have = !e.Dirs.empty();
            const std::string dir = have ? e.Dirs[Pick(e.Dirs.size())] : std::string();
            const std::string to = Join(DirOf(dir), Name("r"));
            Note("rename-folder", have && ::rename(Full(dir).c_str(), Full(to).c_str()) == 0, dir + " " + to);
            break;
        }
        case 8: {
            const bool have = !e.Dirs.empty();
            const std::string dir = have ? e.Dirs[Pick(e.Dirs.size())] : std::string();
            Note("remove-folder", have && RemoveTree(dir), dir);
            break;
        }
        case 9: {
            // A second name, then a write through it.
            const std::string alias = Join(AnyDir(e), Name("alias") + ".html");
            Note("hard-link", haveFile && ::link(Full(file).c_str(), Full(alias).c_str()) == 0 &&
                                  Write(alias, Content(), O_APPEND), file + " " + alias);
            break;
        }
        case 10: Note("chmod", haveFile && ::chmod(Full(file).c_str(), Pick(2) ? 0600 : 0777) == 0, file); break;
        case 11: {
            const std::string b = Join(DirOf(file), Name("b")), c = Join(DirOf(file), Name("c"));
            Note("rename-chain", haveFile && ::rename(Full(file).c_str(), Full(b).c_str()) == 0 &&
                                     ::rename(Full(b).c_str(), Full(c).c_str()) == 0, file + " " + b + " " + c);
            break;
        }
        default: {
            const std::string to = Join(DirOf(file), Name("n"));
            Note("rename", haveFile && ::rename(Full(file).c_str(), Full(to).c_str()) == 0, file + " " + to);
            break;
        }
        }
    }

    bool RemoveTree(const std::string& rel, int depth = 0)
    {
        DIR* d = ::opendir(Full(rel).c_str());
        if (!d) return false;
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
        for (const std::string& n : names) {
            const std::string r = rel + "/" + n;
            struct stat st {};
            if (::lstat(Full(r).c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode) && depth < 32)
                RemoveTree(r, depth + 1);
            else
                ::unlink(Full(r).c_str());
        }
        return ::rmdir(Full(rel).c_str()) == 0;
    }

    std::string FRoot;
    std::string FSkip;
    std::mt19937_64 FRandom;
};

}  // namespace hostile
