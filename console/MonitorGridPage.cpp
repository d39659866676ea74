/*
 * Edits a working copy of the protected-directory list, FRows, and writes it back to the engine's
 * TMonitorItems only on save. ShowMonitorItems loads the rows. Cell edits, focus moves and buttons
 * arrive from the view, and the page reports back through RowChanged, RowsReset and FocusRow.
 * Every command that changes rows is refused unless the protect level is plNone. The unsaved mark
 * lives in the host. Column 2 mirrors column 1 through CopyPathToPath1 whenever focus leaves a row
 * or the path column. A save runs MonitorGridError first, so rows that fail its checks never reach
 * the engine.
 */
#include "console/MonitorGridPage.h"

#include <sys/stat.h>

#include <algorithm>

#include "engine/BackupDirAttrs.h"
#include "engine/MonitorItems.h"
#include "foundation/FileUtils.h"
#include "foundation/SysUtils.h"
#include "platform/Text.h"

// The first pass checks each row for a blank path and a blank name, then compares it with every
// later row for the same path, nesting either way, or a name equal under SameTextUtf8. Rows "/a"
// and "/a/b" give NestedPath + "/a/b\r\n/a", with the inner path first. Name safety and overlap
// with the backup or quarantine roots are checked only after every row passes the first pass.
std::string MonitorGridError(const std::vector<TMonitorGridRow>& Rows, const std::string& BackupPath,
                             const std::string& QuarantinePath)
{
    using namespace gridtext;
    const size_t n = Rows.size();
    std::vector<std::string> paths(n), names(n);
    // Each row is resolved through the file system once; the pairs then compare text only, so
    // hundreds of rows are checked at once on the main thread.
    std::vector<TPathForms> forms;
    forms.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        paths[i] = Trim(Rows[i].PathSelect);
        names[i] = Trim(Rows[i].Name);
        forms.emplace_back(paths[i]);
    }
    for (size_t i = 0; i < n; ++i) {
        const std::string& P = paths[i];
        const std::string& N = names[i];
        if (P.empty()) return NoPath;
        if (N.empty()) return NoName;
        for (size_t m = i + 1; m < n; ++m) {
            const std::string& Pm = paths[m];
            if (Pm.empty()) continue;  // fails on its own turn
            if (Pm == P) return DuplicatePath + P;
            if (TreeWithin(forms[i], forms[m])) return NestedPath + P + "\r\n" + Pm;
            if (TreeWithin(forms[m], forms[i])) return NestedPath + Pm + "\r\n" + P;
            if (platform::SameTextUtf8(names[m], N)) return DuplicateName + N;
        }
    }
    const std::string backup = Trim(BackupPath);
    const std::string quarantine = Trim(QuarantinePath);
    const TPathForms backupForms(backup), quarantineForms(quarantine);
    for (size_t i = 0; i < n; ++i) {
        if (!ItemNameProblem(names[i]).empty()) return UnsafeName + names[i];
        // A blank root is skipped, so overlap is tested only against configured roots.
        if (!backup.empty() && TreesOverlap(backupForms, forms[i])) return OverlapsBackup + paths[i] + "\r\n" + backup;
        if (!quarantine.empty() && TreesOverlap(quarantineForms, forms[i]))
            return OverlapsQuarantine + paths[i] + "\r\n" + quarantine;
    }
    return {};
}

bool HasWatchedItem(const TMonitorItems& Items)
{
    // Null entries are skipped rather than counted as unwatched failures.
    for (int i = 0; i < Items.Count(); ++i)
        if (Items.Item(i) && Items.Item(i)->IsWatching()) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------

void TMonitorGridPage::SetText(int Row, int Column, const std::string& Value)
{
    // An out-of-range row, or a column other than 1 to 3, writes nothing and notifies nothing.
    if (Row < 0 || Row >= RowCount()) return;
    TMonitorGridRow& r = FRows[Row];
    switch (Column) {
    case gcPathSelect: r.PathSelect = Value; break;
    case gcPath: r.Path = Value; break;
    case gcName: r.Name = Value; break;
    default: return;
    }
    Changed(Row);
}

void TMonitorGridPage::SetChecked(int Row, int Column, bool Value)
{
    if (Row < 0 || Row >= RowCount()) return;
    if (Column == gcCheck)
        FRows[Row].IsWatching = Value;
    else if (Column == gcBackup)
        FRows[Row].IsBackup = Value;
    else
        return;
    Changed(Row);
}

void TMonitorGridPage::Changed(int Row)
{
    if (FView) FView->RowChanged(Row);
}

void TMonitorGridPage::Reset()
{
    // After rows are removed, the focus is clamped to the last row, or to -1 when none remain.
    if (FFocusedRow >= RowCount()) FFocusedRow = RowCount() - 1;
    if (FView) FView->RowsReset();
}

void TMonitorGridPage::ShowMonitorItems()
{
    const TMonitorItems& items = FHost.MonitorItems();
    FRows.clear();
    for (int i = 0; i < items.Count(); ++i) {
        const TMonitorItem* item = items.Item(i);
        if (!item) continue;
        // Both path cells take WatchPath. Null items are skipped, so a row index can differ from
        // its item index.
        FRows.push_back({item->IsWatching(), item->WatchPath(), item->WatchPath(), item->WatchName(), item->IsBackup()});
    }
    FFocusedRow = FRows.empty() ? -1 : 0;
    Reset();
    if (FView && FFocusedRow >= 0) FView->FocusRow(FFocusedRow);
}

bool TMonitorGridPage::ValidateMonitorGrid()
{
    const std::string error = MonitorGridError(FRows, FHost.BackupPath(), FHost.QuarantinePath());
    if (error.empty()) return true;
    FHost.ShowInfo(error);
    return false;
}

bool TMonitorGridPage::SaveMonitorGrid()
{
    if (!ValidateMonitorGrid()) return false;
    TMonitorItems& items = FHost.MonitorItems();
    // Frees the old items, which stop their watchers.
    items.Clear();
    for (const TMonitorGridRow& r : FRows) {
        // Rows become items in row order, and the path saved is PathSelect, not the mirrored
        // column 2.
        auto* item = static_cast<TMonitorItem*>(items.Add());
        item->SetWatchName(r.Name);
        item->SetWatchPath(r.PathSelect);
        item->SetIsBackup(r.IsBackup);
        item->SetIsWatching(r.IsWatching);
    }
    FHost.SaveMonitorItemsFile();
    return true;
}

bool TMonitorGridPage::btnMonitorItemSaveClick()
{
    // Returns true on this refusal so the caller goes on; false is kept for a failed check.
    if (!Stopped()) {
        FHost.ShowInfo(gridtext::NotStoppedSave);
        return true;
    }
    return SaveMonitorGrid();
}

bool TMonitorGridPage::CheckMonitorRowPath(int Row)
{
    // An out-of-range row passes, and only a blank trimmed path is refused.
    if (Row < 0 || Row >= RowCount()) return true;
    if (!Trim(FRows[Row].PathSelect).empty()) return true;
    FHost.ShowInfo(gridtext::ChoosePath);
    return false;
}

void TMonitorGridPage::InitMonitorGridRow(int Row)
{
    if (Row < 0 || Row >= RowCount()) return;
    TMonitorGridRow& r = FRows[Row];
    r.IsWatching = false;
    r.PathSelect = FHost.ExePath();
    r.Path = r.PathSelect;
    // Row 3 is named DefaultNamePrefix + "3". A new row starts in the program folder, unwatched
    // and without backup.
    r.Name = gridtext::DefaultNamePrefix + IntToStr(Row);
    r.IsBackup = false;
    Changed(Row);
}

void TMonitorGridPage::SetMonitorItemsModified()
{
    FHost.SetMonitorItemsModified(true);
}

void TMonitorGridPage::ClearModified()
{
    FHost.SetMonitorItemsModified(false);
}

int TMonitorGridPage::AppendRow()
{
    FRows.emplace_back();
    // The view learns of the new row before InitMonitorGridRow reports it changed.
    Reset();
    const int row = RowCount() - 1;
    InitMonitorGridRow(row);
    return row;
}

void TMonitorGridPage::btnMonitorItemNewClick()
{
    if (!Stopped()) {
        FHost.ShowInfo(gridtext::NotStopped);
        return;
    }
    if (FFocusedRow >= 0 && FFocusedRow < RowCount()) {
        CopyPathToPath1(FFocusedRow);
        // The focused row must have a path before a new row is added. Otherwise no row is appended
        // and the mark stays as it was.
        if (!CheckMonitorRowPath(FFocusedRow)) return;
    }
    const int row = AppendRow();
    FFocusedRow = row;
    if (FView) FView->FocusRow(row);
    SetMonitorItemsModified();
}

void TMonitorGridPage::btnMonitorItemDelClick(std::vector<int> SelectedRows)
{
    if (!Stopped()) {
        FHost.ShowInfo(gridtext::NotStopped);
        return;
    }
    std::sort(SelectedRows.begin(), SelectedRows.end());
    SelectedRows.erase(std::unique(SelectedRows.begin(), SelectedRows.end()), SelectedRows.end());
    // With 5 rows, {2, 0, 2, 9} becomes {0, 2}.
    std::erase_if(SelectedRows, [this](int r) { return r < 0 || r >= RowCount(); });
    if (SelectedRows.empty()) {
        FHost.ShowInfo(gridtext::NoSelection);
        return;
    }
    // Erasing from the highest index down keeps the lower indices valid.
    for (auto it = SelectedRows.rbegin(); it != SelectedRows.rend(); ++it) FRows.erase(FRows.begin() + *it);
    Reset();
    SetMonitorItemsModified();
}

void TMonitorGridPage::SetAllChecks(bool Value)
{
    if (!Stopped()) {
        FHost.ShowInfo(gridtext::NotStopped);
        return;
    }
    for (TMonitorGridRow& r : FRows) r.IsWatching = Value;
    Reset();
    // The view is reset even for an empty grid, but only a non-empty grid is marked as edited.
    if (!FRows.empty()) SetMonitorItemsModified();
}

void TMonitorGridPage::btnMonitorItemRefreshClick()
{
    if (IsNeedSave()) {
        if (FHost.AskYesNo(gridtext::AskSave)) {
            // A failed check ends the refresh; the grid keeps its edits.
            if (!btnMonitorItemSaveClick()) return;
        } else {
            // Declining the save clears the mark, and the reload below drops the edits.
            ClearModified();
        }
    }
    ShowMonitorItems();
}

bool TMonitorGridPage::tvMonitorGridEditing()
{
    // While monitoring or protecting, the edit is refused and the mark stays unchanged.
    if (!Stopped()) return false;
    SetMonitorItemsModified();
    return true;
}

bool TMonitorGridPage::tvMonitorGridCanFocusRecord(int NewRow)
{
    // Leaving a row whose path is blank is blocked, with a message. Staying on the same row, or
    // having no valid focused row, is allowed.
    if (FFocusedRow < 0 || FFocusedRow >= RowCount() || NewRow == FFocusedRow) return true;
    return CheckMonitorRowPath(FFocusedRow);
}

void TMonitorGridPage::tvMonitorGridFocusedItemChanged(int PrevColumn, int /*FocusedColumn*/)
{
    if (PrevColumn != gcPathSelect) return;
    if (FFocusedRow < 0 || FFocusedRow >= RowCount()) return;
    CopyPathToPath1(FFocusedRow);
}

void TMonitorGridPage::tvMonitorGridFocusedRecordChanged(int PrevRow, int FocusedRow)
{
    // The row being left gets its mirror updated before the focus moves.
    if (PrevRow >= 0 && PrevRow < RowCount()) CopyPathToPath1(PrevRow);
    FFocusedRow = FocusedRow;
}

bool TMonitorGridPage::SetChosenPath(int Row, const std::string& Value)
{
    if (Row < 0 || Row >= RowCount()) return false;
    const std::string path = Trim(Value);
    // An unchanged trimmed value is accepted without touching the file system, even if it is not
    // an absolute folder.
    if (path == Trim(FRows[Row].PathSelect)) return true;
    struct stat st {};
    // stat follows links, so a link to a directory counts as a folder.
    if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        FHost.ShowInfo(gridtext::NotAFolder + path);
        return false;
    }
    FRows[Row].PathSelect = path;
    FRows[Row].Path = path;
    Changed(Row);
    return true;
}

void TMonitorGridPage::CopyPathToPath1(int Row)
{
    // Does no bounds check, so callers must pass a valid row. An equal value skips the view
    // notification.
    if (FRows[Row].Path == FRows[Row].PathSelect) return;
    FRows[Row].Path = FRows[Row].PathSelect;
    Changed(Row);
}
