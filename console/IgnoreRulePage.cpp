/*
 * Keeps an editable copy of the ignore rules (the core's TmpIgnoreSettings) in step with two list
 * boxes: one for the directories and one for the current directory's file patterns. Line i of the
 * directory list stands for rule i, so each add or delete changes both at the same index.
 * ShowIgnoreSettingItem copies the current rule into the view fields. Flag and time edits reach a
 * rule only while the directory edit names that rule. Edits mark the core as needing a save, and
 * btnSaveFilterClick copies the rules into g_Config and writes the config file.
 */
#include "console/IgnoreRulePage.h"

#include <mutex>

#include "console/ConsoleCore.h"
#include "engine/EngineState.h"
#include "engine/IgnoreSettings.h"
#include "engine/TarnholdConfig.h"

// ---- TListBoxState ----

void TListBoxState::SetLines(std::vector<std::string> NewLines)
{
    Lines = std::move(NewLines);
    // Selected holds exactly one flag per line; Append and Erase keep it that way.
    Selected.assign(Lines.size(), false);
    // A filled list box has its focus on the first line.
    Current = Lines.empty() ? -1 : 0;
}

void TListBoxState::Append(const std::string& Line)
{
    Lines.push_back(Line);
    Selected.push_back(false);
}

void TListBoxState::Erase(int Index)
{
    if (Index < 0 || Index >= Count()) return;
    Lines.erase(Lines.begin() + Index);
    Selected.erase(Selected.begin() + Index);
    // Keeps Current in range, e.g. with Count 3 and Current 2, Erase(2) leaves Current 1; emptying
    // the list leaves -1.
    if (Current >= Count()) Current = Count() - 1;
}

void TListBoxState::Select(int Index, bool Value)
{
    if (Index >= 0 && Index < Count()) Selected[Index] = Value;
}

// ---- the page ----

TIgnoreRulePage::TIgnoreRulePage(TConsoleCore& Core) : FCore(Core) {}

void TIgnoreRulePage::SetIgnoreSettingsModified()
{
    FCore.SetNeedSaveIgnoreSettings(true);
}

void TIgnoreRulePage::nbFilterFill()
{
    // The lists are filled only while FIsShowedFilterData is false, so later calls keep the lists
    // and selections as edited.
    if (FCore.FIsShowedFilterData) return;
    TIgnoreSettings& rules = FCore.TmpIgnoreSettings();
    std::vector<std::string> names;
    // Rules are listed in their own order, which keeps line i paired with rule i for the
    // index-based edits below.
    for (int i = 0; i < rules.Count(); ++i) names.push_back(rules.Items(i)->DirName());
    View.Files.SetLines({});
    View.Dirs.SetLines(std::move(names));
    ShowIgnoreSettingItem();
    FCore.FIsShowedFilterData = true;
}

void TIgnoreRulePage::ShowIgnoreSettingItem()
{
    TIgnoreSettings& rules = FCore.TmpIgnoreSettings();
    const int i = View.Dirs.Current;
    // With no valid current line, the pattern list and pattern edit are cleared, but the flag
    // fields keep their last values.
    if (i < 0 || i >= rules.Count()) {
        View.Files.SetLines({});
        View.IgnoreFile.clear();
        return;
    }
    const TIgnoreSettingItem* r = rules.Items(i);
    View.IgnoreAll = r->IgnoreAll();
    View.AllowNewFile = r->IgnoreFileNotExistInBackup();
    View.AllowNewDir = r->IgnoreDirNotExistInBackup();
    View.AutoProtectNewFile = r->AutoProtectNewFile();
    View.AutoProtectTime = r->AutoProtectTime();
    // The time field is enabled only when the rule protects new files.
    View.AutoProtectTimeEnabled = View.AutoProtectNewFile;
    View.IncludeSubDir = r->IncludeSubDir();
    View.IgnoreDir = r->DirName();
    View.Files.SetLines(r->IgnoreFiles().Items());
    View.IgnoreFile = r->IgnoreFiles().Count() ? r->IgnoreFiles()[0] : std::string();
}

TIgnoreSettingItem* TIgnoreRulePage::CurrentRule() const
{
    TIgnoreSettings& rules = FCore.TmpIgnoreSettings();
    const int i = View.Dirs.Current;
    if (i < 0 || i >= rules.Count()) return nullptr;
    // Returns null unless the trimmed directory edit names the rule on the current line, so flag
    // and time edits then change only the view.
    TIgnoreSettingItem* r = rules.Items(i);
    // Directory names are paths: exact in case, as the rules themselves compare them.
    return Trim(View.IgnoreDir) == r->DirName() ? r : nullptr;
}

void TIgnoreRulePage::edtIgnoreDirChange(const std::string& Text)
{
    View.IgnoreDir = Text;
    const std::string name = Trim(Text);
    // An exact, case-sensitive match on the trimmed text, e.g. "C:\Web " finds the line "C:\Web".
    int found = -1;
    for (int i = 0; i < View.Dirs.Count() && found < 0; ++i)
        if (View.Dirs.Lines[i] == name) found = i;
    View.Dirs.Select(View.Dirs.Current, false);
    if (found >= 0) {
        View.Dirs.Current = found;
        View.Dirs.Select(found, true);
        ShowIgnoreSettingItem();
        return;
    }
    // No rule has this name, so the fields are reset for a new rule; the old current line stays
    // current but is no longer selected.
    View.IgnoreAll = View.AllowNewFile = View.AllowNewDir = View.AutoProtectNewFile = false;
    View.AutoProtectTime = Now();
    View.AutoProtectTimeEnabled = false;
    View.IncludeSubDir = false;
    View.Files.SetLines({});
    View.IgnoreFile.clear();
}

void TIgnoreRulePage::btnAddExcludePatternClick()
{
    const std::string name = Trim(View.IgnoreDir);
    if (name.empty()) return;
    TIgnoreSettings& rules = FCore.TmpIgnoreSettings();
    // A name already present only shows a message; no second rule is added for it.
    if (rules.FindItemByName(name)) {
        FCore.MessageBoxes().Information("已經存在此目錄設定");
        return;
    }
    // The new rule is appended to the rules and its name to the list, which keeps rule i and line
    // i together.
    TIgnoreSettingItem* r = rules.Add();
    r->SetDirName(name);
    r->SetIgnoreAll(View.IgnoreAll);
    r->SetIgnoreFileNotExistInBackup(View.AllowNewFile);
    r->SetIgnoreDirNotExistInBackup(View.AllowNewDir);
    r->SetAutoProtectNewFile(View.AutoProtectNewFile);
    r->SetIncludeSubDir(View.IncludeSubDir);
    r->SetAutoProtectTime(View.AutoProtectTime);
    SetIgnoreSettingsModified();
    View.Dirs.Select(View.Dirs.Current, false);
    View.Dirs.Append(name);
    View.Dirs.Current = View.Dirs.Count() - 1;
    View.Dirs.Select(View.Dirs.Current, true);
    ShowIgnoreSettingItem();
}

void TIgnoreRulePage::btnDelExcludePatternClick()
{
    TIgnoreSettings& rules = FCore.TmpIgnoreSettings();
    const int remembered = View.Dirs.Current;
    // Walks from the last line down so that erasing line i leaves the lower indices valid; rule i
    // and line i are removed together.
    for (int i = View.Dirs.Count() - 1; i >= 0; --i) {
        if (!View.Dirs.IsSelected(i) || i >= rules.Count()) continue;
        TIgnoreSettingItem* r = rules.Items(i);
        // In plReverse mode a rule with IgnoreAll is kept, and a message names its directory.
        if (g_ProtectLevel == plReverse && r->IgnoreAll()) {
            FCore.MessageBoxes().Information("防護模式下無法刪除含有 [不防護此目錄] 之目錄設定資料\r\n" + View.Dirs.Lines[i]);
            continue;
        }
        rules.Delete(i);
        delete r;
        View.Dirs.Erase(i);
        SetIgnoreSettingsModified();
    }
    // Restores the remembered line, clamped to the list, e.g. Current 4 with 2 lines left becomes
    // 1; an empty list gives -1, which Select ignores.
    if (remembered > View.Dirs.Count() - 1)
        View.Dirs.Current = View.Dirs.Count() - 1;
    else
        View.Dirs.Current = remembered;
    View.Dirs.Select(View.Dirs.Current, true);
    ShowIgnoreSettingItem();
}

void TIgnoreRulePage::FlagClick(TIgnoreFlag Flag, bool Checked)
{
    TIgnoreSettingItem* r = CurrentRule();
    switch (Flag) {
    case TIgnoreFlag::IgnoreAll:
        View.IgnoreAll = Checked;
        if (r) r->SetIgnoreAll(Checked);
        break;
    case TIgnoreFlag::AllowNewDir:
        View.AllowNewDir = Checked;
        if (r) r->SetIgnoreDirNotExistInBackup(Checked);
        break;
    case TIgnoreFlag::AllowNewFile:
        View.AllowNewFile = Checked;
        if (r) r->SetIgnoreFileNotExistInBackup(Checked);
        break;
    case TIgnoreFlag::AutoProtectNewFile:
        View.AutoProtectNewFile = Checked;
        if (r) {
            r->SetAutoProtectNewFile(Checked);
            // The time field is enabled only when a rule is current as well.
            View.AutoProtectTimeEnabled = Checked;
        }
        break;
    case TIgnoreFlag::IncludeSubDir:
        View.IncludeSubDir = Checked;
        if (r) r->SetIncludeSubDir(Checked);
        break;
    }
}

void TIgnoreRulePage::edtAutoProtectTimeChange(TDateTime Value)
{
    SetIgnoreSettingsModified();
    View.AutoProtectTime = Value;
    if (TIgnoreSettingItem* r = CurrentRule()) r->SetAutoProtectTime(Value);
}

void TIgnoreRulePage::lbIgnoreFileClick()
{
    const int i = View.Files.Current;
    if (i >= 0 && i < View.Files.Count()) View.IgnoreFile = View.Files.Lines[i];
}

void TIgnoreRulePage::btnAddIgnoreFileClick()
{
    TIgnoreSettingItem* r = CurrentRule();
    if (!r) {
        FCore.MessageBoxes().Information("請先選擇設定目錄");
        return;
    }
    const std::string pattern = Trim(View.IgnoreFile);
    if (pattern.empty()) {
        FCore.MessageBoxes().Information("請輸入不防護檔案類型設定");
        return;
    }
    // The rule's pattern list compares without regard to case.
    if (r->IgnoreFiles().IndexOf(pattern) >= 0) {
        FCore.MessageBoxes().Information("已經存在此檔案設定");
        return;
    }
    r->IgnoreFiles().Add(pattern);
    View.Files.Append(pattern);
    if (View.Files.Current < 0) View.Files.Current = 0;
    SetIgnoreSettingsModified();
}

void TIgnoreRulePage::btnDelIgnoreFileClick()
{
    if (View.Files.Count() == 0) {
        FCore.MessageBoxes().Information("請先選擇不防護檔案類型");
        return;
    }
    // The rule whose patterns the list shows: the one at the directory list's current line.
    TIgnoreSettings& rules = FCore.TmpIgnoreSettings();
    const int d = View.Dirs.Current;
    if (d < 0 || d >= rules.Count()) return;
    TStringList& patterns = rules.Items(d)->IgnoreFiles();
    // Walks from the last line down; pattern i and line i go together, and a line beyond the
    // rule's pattern count is erased only from the view.
    for (int i = View.Files.Count() - 1; i >= 0; --i) {
        if (!View.Files.IsSelected(i)) continue;
        if (i < patterns.Count()) patterns.Delete(i);
        View.Files.Erase(i);
        SetIgnoreSettingsModified();
    }
}

void TIgnoreRulePage::btnSaveFilterClick()
{
    {
        // The copy and the save both happen under the core's config lock, so other code that takes
        // it sees g_Config either wholly before or wholly after the copy.
        std::lock_guard<TCriticalSection> lock(FCore.CSTarnholdConfig());
        g_Config->IgnoreSettings().CopyFrom(FCore.TmpIgnoreSettings(), true);
        FCore.SaveConfigFile(false);
    }
    FCore.SetNeedSaveIgnoreSettings(false);
    FCore.MessageBoxes().Information("檔案過濾設定資料已儲存 !");
}
