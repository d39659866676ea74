#pragma once
// The change-log page without widgets: which hundred records are shown, the paging texts, the CSV
// export and the two popup commands. The page copies its records out of the log
// (TMonitorLog::CopyRecords) and never holds the log's lock while the widget fills.

#include <functional>
#include <string>
#include <vector>

#include "engine/MonitorLog.h"
#include "engine/TarnholdConfig.h"

namespace logtext {
inline constexpr const char* AtLast = "已經扺達最後監控紀錄";
inline constexpr const char* AtFirst = "已經扺達最前監控紀錄";
inline constexpr const char* ExportDone = "匯出CSV檔完成";
inline constexpr const char* NoFolder = "目錄不存在";
inline constexpr const char* NoDescPath = "無說明項目";
// Our own: the ".csv" added to the chosen name makes it a file that stands there already.
inline constexpr const char* AskReplace = " 已存在。\r\n是否取代?";
// Our own: the engine would undo an export into a tree it watches; followed by that directory.
inline constexpr const char* ExportInWatchedDir = "監控或防護中，匯出檔不能存放在防護目錄內\r\n";
}  // namespace logtext

constexpr int cLogPageSize = 100;

// The displayed text of a record's field at a column position (the value lists of the grid).
std::string LogCellText(const TMonitorLogRecord& Record, int Column);
// Whether the row is drawn red: its restore failed.
inline bool IsRestoreFailed(const TMonitorLogRecord& Record) { return Record.ReverseStatus == "-1"; }
// "x" -> "x.csv", "x.CSV" kept, "x.txt" -> "x.txt.csv".
std::string CsvExportFileName(const std::string& Chosen);
// The folder part of a changed item (position 2): up to and with its last '/'.
std::string AlterItemFolder(const std::string& AlterResource);
// The folder of the path a description names after its first colon; "" when it names none.
std::string DescriptionFolder(const std::string& Desc);

// A protected directory as the export sees it (g_MonitorItems).
struct TLogProtectedDir {
    std::string Path;
    bool IsWatching = false;
};
// The first of Dirs that holds Folder (spelled plainly or through links), or null.
const TLogProtectedDir* DirHolding(const std::string& Folder, const std::vector<TLogProtectedDir>& Dirs);

// What the page needs from the window.
class ILogPageHost {
public:
    virtual ~ILogPageHost() = default;
    virtual void ShowInfo(const std::string& Text) = 0;
    virtual void ShowError(const std::string& Text) = 0;
    // The save dialog, started in StartDir, which adds ".csv" to a name without an extension and
    // asks before it names an existing file: false when cancelled.
    virtual bool ChooseExportFile(const std::string& StartDir, std::string& FileName) = 0;
    // g_ExePath, where the save dialog starts unless the last export went elsewhere.
    virtual std::string ProgramDir() const = 0;
    virtual TProtectLevel ProtectLevel() const = 0;
    virtual std::vector<TLogProtectedDir> ProtectedDirs() const = 0;
    // A question with Yes and No: true for Yes. Without a person to ask, nothing is replaced.
    virtual bool AskYesNo(const std::string& /*Text*/) { return false; }
    // Opens an existing folder in the desktop's file manager; never runs anything.
    virtual void OpenFolder(const std::string& Folder) = 0;
    // Called by the refresh button before it shows the records again: service mode reloads
    // "Monitor.log" here (LoadMonitorLogFile); local mode shows what is in memory.
    virtual void BeforeLogRefresh() {}
};

class ILogPageView {
public:
    virtual ~ILogPageView() = default;
    // The rows changed (Records, RecInfo); focus the first one.
    virtual void RecordsShown() = 0;
};

class TLogPage {
public:
    // Log gives the change log when the page needs it (null: none yet, an empty log).
    // NowLogEndIndex and IsShowed are the window's FNowLogEndIndex and FIsShowedMonitorLog
    // (kept by the console, which resets them at start); without them the page keeps its own.
    using TLogSource = std::function<TMonitorLog*()>;
    TLogPage(TMonitorLog& Log, ILogPageHost& Host) : TLogPage([&Log] { return &Log; }, Host, FOwnEndIndex, FOwnShowed) {}
    TLogPage(TLogSource Log, ILogPageHost& Host, int& NowLogEndIndex, bool& IsShowed)
        : FLog(std::move(Log)), FHost(Host), FNowLogEndIndex(NowLogEndIndex), FIsShowedMonitorLog(IsShowed)
    {
    }
    void SetView(ILogPageView* View) { FView = View; }

    const std::vector<TMonitorLogRecord>& Records() const { return FRecords; }
    // lblRecInfo: "first-last / count" of the range asked for; "0-0 / 0" while the log is empty.
    const std::string& RecInfo() const { return FRecInfo; }
    int NowLogEndIndex() const { return FNowLogEndIndex; }
    bool IsShowed() const { return FIsShowedMonitorLog; }

    void ShowLogPage(int BeginIndex, int EndIndex);
    // The page's navigation item: fills the page at its first visit only.
    void nbLogClick();
    void btnFirstLogClick();
    void btnPreLogClick();
    void btnNextLogClick();
    void btnLastLogClick();
    void btnLogRefreshClick();
    // The save dialog starts in the program folder, or in the last export's folder while that lies
    // outside every protected directory; while monitoring or protecting, a name inside a watched
    // one is refused with nothing written.
    void btnExportExcelClick();
    // Row: the focused row, or -1 for none (then nothing happens).
    void miOpenAlterDirClick(int Row);
    void miOpenQuarantineDirClick(int Row);

private:
    void OpenIfFolder(const std::string& Folder);

    int LogCount() const;

    TLogSource FLog;
    ILogPageHost& FHost;
    ILogPageView* FView = nullptr;
    std::vector<TMonitorLogRecord> FRecords;
    std::string FRecInfo;
    std::string FLastExportDir;
    int FOwnEndIndex = -1;
    bool FOwnShowed = false;
    int& FNowLogEndIndex;
    bool& FIsShowedMonitorLog;
};
