#pragma once
// The protected-directory page without widgets: the working copy of the grid `tvMonitorGrid`, its
// checks, and every command of the page. The window's table view shows these rows and forwards
// its clicks, edits and focus moves here; g_MonitorItems and "MonitorData.dat" change only on save.

#include <string>
#include <vector>

#include "engine/TarnholdConfig.h"

class TMonitorItems;

// Column positions; a position is also the index under which a row's cells are read and written.
enum TMonitorGridColumn : int {
    gcCheck = 0,       // gtviCheck: IsWatching
    gcPathSelect = 1,  // gtviMonitorPathSelect: WatchPath, the value the checks and the save use
    gcPath = 2,        // gtviMonitorPath1: a copy of position 1, read-only
    gcName = 3,        // gtviMonitorName: WatchName
    gcBackup = 4,      // gtviBackup: IsBackup, read-only
    gcColumnCount = 5,
};

struct TMonitorGridRow {
    bool IsWatching = false;
    std::string PathSelect;
    std::string Path;
    std::string Name;
    bool IsBackup = false;

    bool operator==(const TMonitorGridRow&) const = default;
};

// The page's texts.
namespace gridtext {
inline constexpr const char* NotStopped = "請先停止監控與防護";
inline constexpr const char* NotStoppedSave = "請先停止監控與防護，才能進行儲存";
inline constexpr const char* NoSelection = "未選擇資料，請點選您要刪除的資料";
inline constexpr const char* ChoosePath = "請選擇防護的目錄";
inline constexpr const char* NoPath = "請輸入防護目錄";
inline constexpr const char* NoName = "請輸入防護名稱";
inline constexpr const char* DuplicatePath = "防護目錄重覆\r\n";
inline constexpr const char* NestedPath = "防護目錄不能為防護目錄的子目錄\r\n";
inline constexpr const char* DuplicateName = "防護名稱重覆\r\n";
// Our own: the name becomes a folder of the backup and quarantine trees.
inline constexpr const char* UnsafeName = "防護名稱不能作為目錄名稱\r\n";
// Our own: a restore would write into the tree it watches.
inline constexpr const char* OverlapsBackup = "防護目錄不能與備份目錄重疊\r\n";
inline constexpr const char* OverlapsQuarantine = "防護目錄不能與隔離目錄重疊\r\n";
// Our own: a folder typed or pasted into the path cell must be one the chooser could give.
inline constexpr const char* NotAFolder = "防護目錄必須是已存在目錄的完整路徑\r\n";
inline constexpr const char* AskSave = "防護目錄設定已修改，是否儲存 ?";
inline constexpr const char* Unsaved = "未儲存";
inline constexpr const char* EmptyGrid = "使用滑鼠托曳防護目錄至此";
inline constexpr const char* DefaultNamePrefix = "防護目錄";
}  // namespace gridtext

// The first failure of the grid's check as the message to show, or "" when the rows pass. The
// page's own checks come first, in their order; then, for rows those accept, a name that is not
// one safe path component and a directory that overlaps the backup or quarantine root (a blank
// root is not configured yet and takes no part).
std::string MonitorGridError(const std::vector<TMonitorGridRow>& Rows, const std::string& BackupPath,
                             const std::string& QuarantinePath);

// True when at least one item is watched.
bool HasWatchedItem(const TMonitorItems& Items);

// What the page needs from the window and the console around it.
class IMonitorGridHost {
public:
    virtual ~IMonitorGridHost() = default;
    virtual TProtectLevel ProtectLevel() const = 0;
    virtual void ShowInfo(const std::string& Text) = 0;
    virtual bool AskYesNo(const std::string& Text) = 0;
    // g_ExePath: the default path of a new row.
    virtual std::string ExePath() const = 0;
    virtual std::string BackupPath() const = 0;
    virtual std::string QuarantinePath() const = 0;
    // The engine's list, rebuilt by the save.
    virtual TMonitorItems& MonitorItems() = 0;
    // Saves "MonitorData.dat" and clears the unsaved mark.
    virtual void SaveMonitorItemsFile() = 0;
    // The unsaved mark (FIsNeedSaveMonitorItems) with lblMonitorItemSaveStatus, kept by the
    // console: its state commands ask to save while it is set.
    virtual bool IsMonitorItemsModified() const = 0;
    virtual void SetMonitorItemsModified(bool Modified) = 0;
};

// The view that shows the rows: told what changed, so it can refresh and move its focus.
class IMonitorGridView {
public:
    virtual ~IMonitorGridView() = default;
    virtual void RowsReset() = 0;
    virtual void RowChanged(int Row) = 0;
    virtual void FocusRow(int Row) = 0;
};

class TMonitorGridPage {
public:
    explicit TMonitorGridPage(IMonitorGridHost& Host) : FHost(Host) {}

    void SetView(IMonitorGridView* View) { FView = View; }

    const std::vector<TMonitorGridRow>& Rows() const { return FRows; }
    int RowCount() const { return static_cast<int>(FRows.size()); }
    bool IsNeedSave() const { return FHost.IsMonitorItemsModified(); }
    int FocusedRow() const { return FFocusedRow; }

    // The view reports its current row here (after the focus guard allowed the move).
    void SetFocusedRow(int Row) { FFocusedRow = Row; }
    // Writes one cell, as an editor commits it (positions 1 to 3 text, 0 and 4 Boolean).
    void SetText(int Row, int Column, const std::string& Value);
    void SetChecked(int Row, int Column, bool Value);

    // Refills the rows from the engine's list; the unsaved mark stays as it is.
    void ShowMonitorItems();
    bool ValidateMonitorGrid();
    // Validates, rebuilds g_MonitorItems from the rows and saves. False: the check failed, its
    // message was shown, and the operation that asked for the save must stop there.
    bool SaveMonitorGrid();
    // The save button, also used before monitoring or protection starts. False only when the
    // check failed (stop the calling operation); a refusal while not stopped gives True.
    bool btnMonitorItemSaveClick();
    bool CheckMonitorRowPath(int Row);
    void InitMonitorGridRow(int Row);
    void SetMonitorItemsModified();
    // SaveMonitorItemsFile and a declined save empty the mark.
    void ClearModified();

    void btnMonitorItemNewClick();
    void btnMonitorItemDelClick(std::vector<int> SelectedRows);
    void btnMonitorItemCheckClick() { SetAllChecks(true); }
    void btnMonitorItemUncheckClick() { SetAllChecks(false); }
    void btnMonitorItemRefreshClick();

    // Before a cell edit begins: allowed only while stopped, and marks the grid as edited.
    bool tvMonitorGridEditing();
    // Focus moves: the view asks before a row takes the focus, and reports column and row moves.
    bool tvMonitorGridCanFocusRecord(int NewRow);
    void tvMonitorGridFocusedItemChanged(int PrevColumn, int FocusedColumn);
    void tvMonitorGridFocusedRecordChanged(int PrevRow, int FocusedRow);
    // The path cell of Row was given a folder, by the chooser or typed: an existing folder named
    // from the root goes, without surrounding blanks, into positions 1 and 2; anything else is
    // told (NotAFolder) and the row keeps its path. A value that equals the cell's passes as it is.
    bool SetChosenPath(int Row, const std::string& Value);

    // Appends rows for dropped folders (the drop handler checks the state first).
    int AppendRow();

private:
    bool Stopped() const { return FHost.ProtectLevel() == plNone; }
    void CopyPathToPath1(int Row);
    void SetAllChecks(bool Value);
    void Reset();
    void Changed(int Row);

    IMonitorGridHost& FHost;
    IMonitorGridView* FView = nullptr;
    std::vector<TMonitorGridRow> FRows;
    int FFocusedRow = -1;
};
