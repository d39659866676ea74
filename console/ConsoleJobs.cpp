#include "console/ConsoleJobs.h"

#include <cstdint>

#include "engine/Alerts.h"
#include "engine/BackupDirAttrs.h"
#include "engine/EngineState.h"
#include "engine/SysMsg.h"
#include "foundation/Classes.h"
#include "foundation/FileUtils.h"
#include "foundation/uDoJobThread.h"
#include "platform/BeneathFs.h"
#include "platform/PrivateCopy.h"

const char* const cAutoProtectErrorText = "自動防護新增檔案發生錯誤!! 詳見系統訊息紀錄";

std::string AlertMailBody(const std::string& Records)
{
    return std::string("緊急通知 !!") + "\r\n\r\n" + "Tarnhold 系統偵測到資料異動，異動記錄如下:" + "\r\n\r\n" + Records;
}

void SendAlertMailJob(TDoJobThread2* Thread, void* Data)
{
    (void)Thread;
    const auto* d = static_cast<const TAlertMailJobData*>(Data);
    const TEmailSettings& m = d->Mail;
    SendAlertMail(m.ServerName(), m.UserName(), m.Password(), m.ToUser(), m.CCUser(), m.FromUser(), cAlertMailSubject,
                  AlertMailBody(d->Records), static_cast<uint16_t>(m.ServerPort()), m.IsAuthentication());
}

namespace {

std::string WithoutLeadingSlash(const std::string& s)
{
    size_t i = 0;
    while (i < s.size() && s[i] == '/') ++i;
    return s.substr(i);
}

// The folders from the item's root down to Rel, then every folder below Rel, relative to the root.
std::vector<std::string> FoldersDownTo(const std::string& WatchRoot, const std::string& Rel)
{
    std::vector<std::string> out{""};
    for (size_t i = Rel.find('/'); i != std::string::npos; i = Rel.find('/', i + 1)) out.push_back(Rel.substr(0, i));
    if (!Rel.empty()) out.push_back(Rel);
    TStringList below;
    ListSubDirs(below, platform::TBeneathPath(WatchRoot, Rel), true);
    for (int i = below.Count() - 1; i >= 0; --i) out.push_back(below[i]);
    return out;
}

void Fail(TDoJobThread2* Thread, TAutoProtectJobData* d, int Code, const std::string& Message, bool ShowBox)
{
    Thread->LastErrorCode = Code;
    Thread->LastErrorMessage = Message;
    WriteSysMsg("(err)" + Message + "(" + "Error Code:" + std::to_string(Code) + ")", cLogUser);
    d->ShowErrorBox = ShowBox;
}

}  // namespace

void AutoProtectNewFilesJob(TDoJobThread2* Thread, void* Data)
{
    auto* d = static_cast<TAutoProtectJobData*>(Data);
    if (!d->HasItem) return;
    const std::string watchRoot = ExcludeTrailingPathDelimiter(d->WatchPath);
    const std::string source = ExcludeTrailingPathDelimiter(d->DirName);
    // The rule's directory lies in the protected one at a component boundary (the lookup said so).
    const std::string sub = source.size() > watchRoot.size() ? source.substr(watchRoot.size()) : std::string();
    const std::string backupRoot = ExcludeTrailingPathDelimiter(d->BackupPath) + "/" + d->WatchName;
    const std::string target = backupRoot + sub;
    if (!d->IsWatching) return;
    if (const std::string problem = ItemNameProblem(d->WatchName); !problem.empty()) {
        Fail(Thread, d, EINVAL, "The protected directory name \"" + d->WatchName + "\" " + problem, true);
        return;
    }

    const std::string subRel = WithoutLeadingSlash(sub);
    try {
        // The folders the backup lacks yet go into the folder record as they stand; what it says
        // of the others stays, as their files' backup copies do.
        const std::vector<std::string> folders = FoldersDownTo(watchRoot, subRel);
        std::vector<bool> backedUp;
        for (const std::string& f : folders)
            backedUp.push_back(platform::EntryKind({backupRoot, f}) == platform::TEntryKind::Directory);
        // The backup's folders are the console user's alone: the backup root and the item's folder
        // when they are made here, and every folder below.
        const platform::TBeneathPath itemDirs(ExcludeTrailingPathDelimiter(d->BackupPath), d->WatchName + sub);
        if (const int e = platform::MakePrivateDirsBelow(itemDirs))
            throw EInOutError("Unable to create directory " + target + ". " + platform::FsErrorText(e), e);
        // Beneath both roots: a rule's folder replaced by a link to elsewhere adds nothing.
        CopyDirTree(platform::TBeneathPath(watchRoot, subRel), platform::TBeneathPath(backupRoot, subRel), 0700);
        const platform::TBeneathPath item(ExcludeTrailingPathDelimiter(d->BackupPath), d->WatchName);
        TBackupDirAttrs record = TBackupDirAttrs::Load(item);
        bool added = false;
        for (size_t i = 0; i < folders.size(); ++i)
            if ((!backedUp[i] || !record.Find(folders[i])) && record.Take(watchRoot, folders[i])) added = true;
        const int saved = added ? record.Save(item) : 0;
        if (saved)
            throw EInOutError("Cannot create file \"" + TBackupDirAttrs::PathOf(item) + "\". " + platform::FsErrorText(saved),
                              saved);
    } catch (const EInOutError& e) {
        Fail(Thread, d, e.ErrorCode, e.Message(), true);
        return;
    } catch (const std::exception& e) {
        Fail(Thread, d, -1, e.what(), true);
        return;
    }

    TStringList files;
    ListFiles(files, platform::TBeneathPath(watchRoot, subRel), true);  // names relative to watchRoot
    for (const std::string& rel : files) {
        const std::string f = watchRoot + "/" + rel;
        const std::string b = backupRoot + "/" + rel;
        // Both names beneath their roots: a link planted in the protected tree never pulls an
        // outside file into the backup.
        const platform::TBeneathPath src(watchRoot, rel);
        const platform::TBeneathPath dst(backupRoot, rel);
        if (platform::EntryKind(dst) != platform::TEntryKind::Missing) continue;
        // Links, FIFOs and devices are not files to take into protection.
        if (platform::EntryKind(src) != platform::TEntryKind::File) continue;
        WriteSysMsg("(act)Auto protect new file =" + f, cLogUser);
        // With the file's own mode (and owner, as root), never readable by more than the file is.
        const platform::TCopyResult r = platform::CopyFileAsSource(src, dst);
        if (r.Ok()) continue;
        WriteSysMsg("(err) Auto protect new file \"" + f + "\" to \"" + b + "\"", cLogUser);
        // A file that went away since the listing is the "no more files" case: logged, no box.
        const bool gone = platform::EntryKind(src) == platform::TEntryKind::Missing;
        Fail(Thread, d, r.Error, platform::CopyErrorText(r, f, b), !gone);
        return;
    }
}
