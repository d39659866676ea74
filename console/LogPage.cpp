/*
 * Shows the change log one window of cLogPageSize records at a time, exports it to CSV and opens
 * folders named by a record. Each paging command derives its range from FNowLogEndIndex, the last
 * shown end index, and passes it to ShowLogPage, which copies those records out of the log,
 * rebuilds the RecInfo label and tells the view. FNowLogEndIndex and FIsShowedMonitorLog are
 * references, either to the window's fields or to the page's own. The export picks a start folder,
 * settles the final ".csv" name, refuses a watched directory while protection runs, and asks
 * before replacing a file.
 */
#include "console/LogPage.h"

#include <algorithm>
#include <sys/stat.h>

#include "foundation/FileUtils.h"
#include "foundation/SysUtils.h"

// Columns 0 to 8 map to the record's fields in grid order. The coded fields (IsDir, Action,
// ProtectStatus, ReverseStatus) become fixed texts, and an unknown code or column gives "".
// ReverseStatus "-1" takes the same test as IsRestoreFailed.
std::string LogCellText(const TMonitorLogRecord& R, int Column)
{
    switch (Column) {
    case 0: return R.Name;
    case 1: return R.Time;
    case 2: return R.AlterResource;
    case 3: return R.IsDir == "1" ? "是" : "";
    case 4:
        if (R.Action == "0") return "新增";
        if (R.Action == "1") return "刪除";
        if (R.Action == "2") return "內容異動";
        if (R.Action == "3") return "名稱異動-舊名稱";
        if (R.Action == "4") return "名稱異動";
        return "";
    case 5:
        if (R.ProtectStatus == "1") return "監控";
        if (R.ProtectStatus == "2") return "防護";
        return "";
    case 6:
        if (R.ReverseStatus == "1") return "已還原";
        if (R.ReverseStatus == "-1") return "還原失敗";
        return "";
    case 7: return R.Desc;
    case 8: return R.SuspiciousIP;
    default: return "";
    }
}

std::string CsvExportFileName(const std::string& Chosen)
{
    std::string ext = ExtractFileExt(Chosen);
    // Lower-cases ASCII letters only, so ".CSV" and ".Csv" both match and other bytes stay as they
    // are.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    return ext == ".csv" ? Chosen : Chosen + ".csv";
}

std::string AlterItemFolder(const std::string& AlterResource)
{
    // "/data/a/f.txt" gives "/data/a/". A value without any '/' gives "", which OpenIfFolder
    // reports as a missing folder.
    const size_t slash = AlterResource.rfind('/');
    return slash == std::string::npos ? std::string() : AlterResource.substr(0, slash + 1);
}

std::string DescriptionFolder(const std::string& Desc)
{
    // "text: /q/a/f" gives "/q/a/". Without a colon the whole trimmed text is taken as the path.
    const size_t colon = Desc.find(':');
    const std::string path = Trim(colon == std::string::npos ? Desc : Desc.substr(colon + 1));
    return AlterItemFolder(path);
}

const TLogProtectedDir* DirHolding(const std::string& Folder, const std::vector<TLogProtectedDir>& Dirs)
{
    const TPathForms folder(Folder);
    // Entries with a blank path are skipped, so an unset directory never matches. The returned
    // pointer points into Dirs and is valid only while that vector lives.
    for (const TLogProtectedDir& d : Dirs)
        if (!Trim(d.Path).empty() && TreeWithin(folder, TPathForms(Trim(d.Path)))) return &d;
    return nullptr;
}

void TLogPage::ShowLogPage(int BeginIndex, int EndIndex)
{
    try {
        TMonitorLog* log = FLog();
        if (log)
            FRecords = log->CopyRecords(BeginIndex, EndIndex);
        else
            FRecords.clear();
    } catch (const std::exception& e) {
        // On a failed copy the page shows no rows, but the label and the end index below still
        // take the requested range.
        FRecords.clear();
        FHost.ShowError(e.what());
    }
    // The label states the range asked for, even past the log's end; with no record at all
    // there is no range to state ("1-100 / 0" would promise records that are not there).
    const int count = LogCount();
    // Begin 100, end 199 and 150 records give "101-200 / 150".
    FRecInfo = count == 0 ? std::string("0-0 / 0")
                          : IntToStr(BeginIndex + 1) + "-" + IntToStr(EndIndex + 1) + " / " + IntToStr(count);
    FNowLogEndIndex = EndIndex;
    if (FView) FView->RecordsShown();
}

int TLogPage::LogCount() const
{
    const TMonitorLog* log = FLog();
    return log ? log->Count() : 0;
}

void TLogPage::nbLogClick()
{
    if (FIsShowedMonitorLog) return;
    ShowLogPage(0, cLogPageSize - 1);
    FIsShowedMonitorLog = true;
}

void TLogPage::btnFirstLogClick()
{
    ShowLogPage(0, cLogPageSize - 1);
}

void TLogPage::btnPreLogClick()
{
    // E = 299 shows 100..199. E = 150 gives 150 - 200 + 1 < 0, so the first page is shown instead
    // of a partial one.
    const int E = FNowLogEndIndex;
    if (E == cLogPageSize - 1) {
        FHost.ShowInfo(logtext::AtFirst);
        return;
    }
    if (E - 2 * cLogPageSize + 1 < 0)
        ShowLogPage(0, cLogPageSize - 1);
    else
        ShowLogPage(E - 2 * cLogPageSize + 1, E - cLogPageSize);
}

void TLogPage::btnNextLogClick()
{
    const int E = FNowLogEndIndex;
    // E = 99 with 150 records shows 100..199, and the label still states that range.
    if (E < LogCount() - 1)
        ShowLogPage(E + 1, E + cLogPageSize);
    else
        FHost.ShowInfo(logtext::AtLast);
}

void TLogPage::btnLastLogClick()
{
    const int C = LogCount();
    // An empty log's last page is its first: the range 0 to -1 would leave the page ending before
    // index 0, and a refresh once records come would show "1-0 / N" and none of them.
    if (C == 0) {
        btnFirstLogClick();
        return;
    }
    // C = 250 gives 150..249. C = 40 gives 0..39.
    ShowLogPage(std::max(C - cLogPageSize, 0), C - 1);
}

void TLogPage::btnLogRefreshClick()
{
    FHost.BeforeLogRefresh();
    const int E = FNowLogEndIndex;
    // The end index is kept and the begin is recomputed, so E = 249 redisplays 150..249 with
    // whatever the host reloaded.
    ShowLogPage(std::max(E - cLogPageSize + 1, 0), E);
}

void TLogPage::btnExportExcelClick()
{
    // Fetched once and used both for the start-folder test and for the watched-directory test.
    const std::vector<TLogProtectedDir> dirs = FHost.ProtectedDirs();
    struct stat st {};
    // Not where Qt's dialogs were last: a folder chooser may have been in a protected directory.
    const bool lastFits = !FLastExportDir.empty() && ::stat(FLastExportDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                          !DirHolding(FLastExportDir, dirs);
    std::string name;
    if (!FHost.ChooseExportFile(lastFits ? FLastExportDir : FHost.ProgramDir(), name)) return;
    // The dialog asked about the name it gave; a file that only the added ".csv" names is
    // replaced once the administrator says so.
    const std::string chosen = name;
    name = CsvExportFileName(name);
    const std::string folder = ExtractFilePath(name);
    // Only while monitoring or protecting, and only against watched directories. The message is
    // followed by the directory that holds the file.
    if (FHost.ProtectLevel() != plNone) {
        std::vector<TLogProtectedDir> watched;
        for (const TLogProtectedDir& d : dirs)
            if (d.IsWatching) watched.push_back(d);
        if (const TLogProtectedDir* d = DirHolding(folder, watched)) {
            FHost.ShowInfo(logtext::ExportInWatchedDir + d->Path);
            return;
        }
    }
    // lstat also counts a dangling link as existing. A declined question ends the export with
    // nothing written.
    if (name != chosen && ::lstat(name.c_str(), &st) == 0 && !FHost.AskYesNo(name + logtext::AskReplace)) return;
    try {
        if (TMonitorLog* log = FLog()) log->ExportToCSV(name, -1, -1);
    } catch (const std::exception& e) {
        FHost.ShowError(e.what());
        return;
    }
    // Remembered only after a successful write, so a refused or failed export keeps the earlier
    // start folder.
    FLastExportDir = folder;
    FHost.ShowInfo(logtext::ExportDone);
}

void TLogPage::OpenIfFolder(const std::string& Folder)
{
    struct stat st {};
    // Only an absolute path that exists as a directory is opened. An empty or relative folder gets
    // the missing-folder message.
    if (!Folder.empty() && Folder[0] == '/' && ::stat(Folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        FHost.OpenFolder(Folder);
    else
        FHost.ShowInfo(logtext::NoFolder);
}

void TLogPage::miOpenAlterDirClick(int Row)
{
    if (Row < 0 || Row >= static_cast<int>(FRecords.size())) return;
    OpenIfFolder(AlterItemFolder(FRecords[Row].AlterResource));
}

void TLogPage::miOpenQuarantineDirClick(int Row)
{
    if (Row < 0 || Row >= static_cast<int>(FRecords.size())) return;
    const std::string folder = DescriptionFolder(FRecords[Row].Desc);
    // A description that names no folder gets its own message rather than the missing-folder one.
    if (folder.empty()) {
        FHost.ShowInfo(logtext::NoDescPath);
        return;
    }
    OpenIfFolder(folder);
}
