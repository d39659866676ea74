/*
 * Replaces one installed file with a staged copy and clears up the temporary files that an
 * interrupted replacement leaves behind. ReplaceFileAtomic copies the source into a randomly named
 * file beside the target, hashing the bytes as they pass. It then checks the hash, sets mode and
 * owner, flushes the file and renames it over the target. On any throw before that rename,
 * TTempGuard unlinks the temporary file. While it writes, it holds an flock on the temporary file,
 * and RemoveReplaceLeftovers skips any matching file it cannot lock, so it never deletes a file
 * that a running replacement still owns.
 */
#include "updater/FileReplace.h"

#include <cerrno>
#include <fcntl.h>
#include <algorithm>
#include <memory>
#include <random>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include "platform/UniqueFd.h"

namespace {

// Deleter for the unique_ptr holding the digest context, so the context is freed on every exit,
// throws included.
struct TMdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// What could not be done, with the system's text of why.
[[noreturn]] void RaiseIO(const std::string& what, int err)
{
    throw EInOutError(what + " (" + platform::FsErrorText(err) + ")", err);
}

// Writes each byte as two lower-case digits, high nibble first (0x3A gives "3a"), so the result
// compares directly with the lower-case hex in ExpectedSha256.
std::string Hex(const unsigned char* data, unsigned size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Looks only at the first bytes collected while copying; a head shorter than the magic compares
// unequal and counts as not executable.
bool IsExecutableContent(const std::string& head)
{
    return head.compare(0, 4, "\x7F" "ELF") == 0 || head.compare(0, 2, "#!") == 0;
}

// 36 characters; the sizeof minus one below drops the terminating NUL from the modulus.
const char kSuffixChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kSuffixLength = 8;
// The temporary name: of one length whatever the target's name, so a name at the file system's
// limit can still be installed.
const std::string kTempPrefix = ".trhupdate.new-";

std::string RandomSuffix()
{
    static thread_local std::mt19937_64 rng(std::random_device{}());
    std::string s;
    for (size_t i = 0; i < kSuffixLength; ++i) s += kSuffixChars[rng() % (sizeof kSuffixChars - 1)];
    return s;
}

// Accepts exactly the alphabet and length that RandomSuffix produces.
bool IsSuffix(const std::string& s)
{
    if (s.size() != kSuffixLength) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Removes the temporary file unless it was renamed into place.
class TTempGuard {
public:
    // Does not own dirFd: the guard is declared after the directory handle, so it is destroyed,
    // and unlinks, while that descriptor is still open.
    TTempGuard(int dirFd, std::string name) : FDir(dirFd), FName(std::move(name)) {}
    ~TTempGuard()
    {
        if (!FName.empty()) ::unlinkat(FDir, FName.c_str(), 0);
    }
    void Release() { FName.clear(); }

private:
    int FDir;
    std::string FName;
};

}  // namespace

TReplaceResult ReplaceFileAtomic(const platform::TBeneathPath& Source, const platform::TBeneathPath& Target,
                                 const std::string& ExpectedSha256, const std::string& OldName)
{
    TReplaceResult result;
    platform::TFd src(platform::OpenRegularForRead(Source));
    if (src.Get() < 0) {
        // A failed TFd holds the negated errno, so Release gives -errno and it is negated back.
        const int err = -src.Release();
        throw EFOpenError("無法開啟暫存檔 " + Source.FullPath() + " (" + platform::FsErrorText(err) + ")", err);
    }

    const std::string targetPath = Target.FullPath();
    const std::string name = ExtractFileName(Target.Rel);
    const std::string relDir = ExcludeTrailingPathDelimiter(ExtractFilePath(Target.Rel));
    if (!IsSafePathComponent(name)) RaiseIO("無法取代 " + targetPath, EINVAL);
    // An empty folder or "/" means the target sits directly in Root, which needs no creation.
    if (!relDir.empty() && relDir != "/") {
        if (int err = platform::MakeDirs({Target.Root, relDir}, 0755)) RaiseIO("無法建立 " + targetPath + " 所在的資料夾", err);
    }
    platform::TFd dir(platform::OpenBeneath({Target.Root, relDir == "/" ? std::string() : relDir},
                                            O_RDONLY | O_DIRECTORY));
    if (dir.Get() < 0) RaiseIO("無法開啟 " + targetPath + " 所在的資料夾", -dir.Release());

    // Does not follow a link at the target name; a link or another non-directory leaves Existed
    // false, so the new file gets a fresh mode.
    struct stat old {};
    if (::fstatat(dir.Get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(old.st_mode)) RaiseIO("無法取代 " + targetPath, EISDIR);
        result.Existed = S_ISREG(old.st_mode);
    } else if (errno != ENOENT) {
        RaiseIO("無法取代 " + targetPath, errno);
    }

    // The temporary file beside the target, so that the rename stays on one file system.
    std::string tempName;
    platform::TFd out;
    // Only a name clash (EEXIST) retries with a new suffix, up to 100 times; any other open error
    // throws at once.
    for (int attempt = 0; attempt < 100 && out.Get() < 0; ++attempt) {
        tempName = kTempPrefix + RandomSuffix();
        out.Reset(::openat(dir.Get(), tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.Get() < 0 && errno != EEXIST) RaiseIO("無法為 " + targetPath + " 建立暫存檔", errno);
    }
    if (out.Get() < 0) RaiseIO("無法為 " + targetPath + " 建立暫存檔", EEXIST);
    TTempGuard guard(dir.Get(), tempName);
    // Held until the rename: another run's clean-up of leftovers passes over a file in use.
    platform::TFd held(::fcntl(out.Get(), F_DUPFD_CLOEXEC, 0));
    // flock locks the open file description, so this duplicate keeps the lock after out is closed
    // below, until held is destroyed on return.
    if (held.Get() >= 0) ::flock(held.Get(), LOCK_EX | LOCK_NB);

    std::unique_ptr<EVP_MD_CTX, TMdCtxFree> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) throw Exception("無法使用 SHA-256");
    std::string head;
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(src.Get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) RaiseIO("無法讀取暫存檔 " + Source.FullPath(), errno);
        if (n == 0) break;
        // Gathers the first four bytes even when they arrive over several reads: reads of 2 then 5
        // bytes contribute 2 and then 2.
        if (head.size() < 4) head.append(buf.data(), std::min<size_t>(4 - head.size(), static_cast<size_t>(n)));
        EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.Get(), buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) RaiseIO("無法寫入 " + targetPath, w < 0 ? errno : EIO);
            done += w;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digestSize = 0;
    EVP_DigestFinal_ex(md.get(), digest, &digestSize);
    // An empty ExpectedSha256 skips the check; on a mismatch the guard removes the temporary file
    // and the target is untouched.
    if (!ExpectedSha256.empty() && Hex(digest, digestSize) != ExpectedSha256)
        throw EUpdateHashError("下載的檔案 " + Source.FullPath() + " 與更新資訊的 SHA-256 不符，未取代 " + targetPath);

    // An existing file keeps all its permission bits, set-id included; a new file starting with an
    // ELF header or "#!" gets 0755.
    const mode_t mode = result.Existed ? (old.st_mode & 07777) : (IsExecutableContent(head) ? 0755 : 0644);
    if (result.Existed && ::geteuid() == 0 && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
        [[maybe_unused]] const int ignored = ::fchown(out.Get(), old.st_uid, old.st_gid);
    }
    // After the owner: a change of owner clears the set-id bits.
    if (::fchmod(out.Get(), mode) != 0) RaiseIO("無法設定 " + targetPath + " 的權限", errno);
    if (::fsync(out.Get()) != 0) RaiseIO("無法寫入 " + targetPath, errno);
    // Release first so TFd does not close the descriptor again; close can report a delayed write
    // error.
    if (::close(out.Release()) != 0) RaiseIO("無法寫入 " + targetPath, errno);

    // The old copy is made only when a regular file was there; a stale file already named OldName
    // is removed first so that linkat can succeed.
    if (!OldName.empty() && result.Existed) {
        if (::unlinkat(dir.Get(), OldName.c_str(), 0) != 0 && errno != ENOENT)
            RaiseIO("無法刪除 " + targetPath + " 的舊副本", errno);
        // A second name for the old file, so the target never goes missing.
        if (::linkat(dir.Get(), name.c_str(), dir.Get(), OldName.c_str(), 0) != 0 &&
            ::renameat(dir.Get(), name.c_str(), dir.Get(), OldName.c_str()) != 0)
            RaiseIO("無法保留 " + targetPath + " 的舊副本", errno);
    }
    // rename replaces the name in one step; the old inode stays readable by a program that still
    // has it open.
    if (::renameat(dir.Get(), tempName.c_str(), dir.Get(), name.c_str()) != 0) RaiseIO("無法取代 " + targetPath, errno);
    guard.Release();
    ::fsync(dir.Get());
    return result;
}

// Example: ".trhupdate.new-ab12cd34" matches; so does the earlier form ".foo.new-ab12cd34", whose
// 17 bytes put ".new-" at 17-8-5 = 4.
bool IsReplaceLeftoverName(const std::string& Name)
{
    if (Name.size() > kTempPrefix.size() && Name.compare(0, kTempPrefix.size(), kTempPrefix) == 0)
        return IsSuffix(Name.substr(kTempPrefix.size()));
    // The earlier form, "." + the target's name + ".new-" + the suffix.
    const std::string mark = ".new-";
    if (Name.size() < 1 + 1 + mark.size() + kSuffixLength || Name[0] != '.') return false;
    const size_t at = Name.size() - kSuffixLength - mark.size();
    return Name.compare(at, mark.size(), mark) == 0 && IsSuffix(Name.substr(at + mark.size()));
}

// Each folder is visited once, duplicates being compared after the trailing delimiter is dropped.
// The return value counts only successful unlinks.
int RemoveReplaceLeftovers(const std::string& Root, const std::vector<std::string>& RelDirs)
{
    int removed = 0;
    std::vector<std::string> done;
    for (const std::string& rel : RelDirs) {
        const std::string d = ExcludeTrailingPathDelimiter(rel);
        if (std::find(done.begin(), done.end(), d) != done.end()) continue;
        done.push_back(d);
        platform::TFd dir(platform::OpenBeneath({Root, d}, O_RDONLY | O_DIRECTORY));
        if (dir.Get() < 0) continue;  // missing, or a link on the way: nothing of ours is there
        std::vector<std::string> names;
        {
            // fdopendir takes ownership of the descriptor and closedir closes it, so the listing
            // gets a duplicate and dir stays open for openat and unlinkat.
            const int listFd = ::fcntl(dir.Get(), F_DUPFD_CLOEXEC, 0);
            DIR* list = listFd < 0 ? nullptr : ::fdopendir(listFd);
            if (!list) {
                if (listFd >= 0) ::close(listFd);
                continue;
            }
            while (const dirent* e = ::readdir(list))
                if (IsReplaceLeftoverName(e->d_name)) names.push_back(e->d_name);
            ::closedir(list);
        }
        for (const std::string& name : names) {
            // O_NOFOLLOW refuses a link under a matching name; O_NONBLOCK keeps a FIFO from
            // blocking the open.
            platform::TFd f(::openat(dir.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st {}, now {};
            if (f.Get() < 0 || ::fstat(f.Get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            // ReplaceFileAtomic holds this lock from creation until its rename.
            if (::flock(f.Get(), LOCK_EX | LOCK_NB) != 0) continue;  // an installation is writing it
            // Still the file that was checked under that name.
            if (::fstatat(dir.Get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino ||
                now.st_dev != st.st_dev)
                continue;
            // Unlinks only after confirming that the name still refers to the same inode and
            // device that were locked, so a file put there in between is kept.
            if (::unlinkat(dir.Get(), name.c_str(), 0) == 0) ++removed;
        }
    }
    return removed;
}
