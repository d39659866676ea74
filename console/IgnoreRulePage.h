#pragma once
// The ignore-rule page without widgets. It edits the console's working copy of the rules
// (TConsoleCore::TmpIgnoreSettings, FTmpIgnoreSettings) and keeps in View what each control of
// the page shows; the widgets (gui/IgnoreRulePageView) forward every click, key and text change
// here and then show View again with their signals blocked, so showing never counts as an edit.
// The live rules change only in btnSaveFilterClick, under the configuration lock.

#include <string>
#include <vector>

#include "foundation/SysUtils.h"

class TConsoleCore;
class TIgnoreSettingItem;

// A list box with several selectable lines: its lines, its current (focused) line and which lines
// are selected.
struct TListBoxState {
    std::vector<std::string> Lines;
    int Current = -1;
    std::vector<bool> Selected;

    void SetLines(std::vector<std::string> NewLines);
    void Append(const std::string& Line);
    void Erase(int Index);
    void Select(int Index, bool Value);
    bool IsSelected(int Index) const { return Index >= 0 && Index < static_cast<int>(Selected.size()) && Selected[Index]; }
    int Count() const { return static_cast<int>(Lines.size()); }
};

struct TIgnoreRuleView {
    TListBoxState Dirs;           // lbIgnoreDir
    std::string IgnoreDir;        // edtIgnoreDir
    bool IgnoreAll = false;       // cbIgnoreAll
    bool AllowNewFile = false;    // cbAllowNewFile
    bool AllowNewDir = false;     // cbAllowNewDir
    bool AutoProtectNewFile = false;  // cbAutoProtectNewFile
    TDateTime AutoProtectTime = 0;    // edtAutoProtectTime (date and time; the page shows the time)
    bool AutoProtectTimeEnabled = false;
    bool IncludeSubDir = false;   // cbIncludeSubDir
    TListBoxState Files;          // lbIgnoreFile
    std::string IgnoreFile;       // edtIgnoreFile
};

enum class TIgnoreFlag { IgnoreAll, AllowNewDir, AllowNewFile, AutoProtectNewFile, IncludeSubDir };

class TIgnoreRulePage {
public:
    explicit TIgnoreRulePage(TConsoleCore& Core);

    TIgnoreRuleView View;

    // nbFilterClick's filling: the first visit only.
    void nbFilterFill();
    void ShowIgnoreSettingItem();
    // The rule being edited: the rule at the current line of lbIgnoreDir while edtIgnoreDir,
    // trimmed, names it; none otherwise.
    TIgnoreSettingItem* CurrentRule() const;

    void edtIgnoreDirChange(const std::string& Text);
    void lbIgnoreDirClick() { ShowIgnoreSettingItem(); }
    void btnAddExcludePatternClick();
    void btnDelExcludePatternClick();
    // A click on a flag box that left it Checked.
    void FlagClick(TIgnoreFlag Flag, bool Checked);
    // A key or mouse-button press on one of the flag boxes.
    void FlagPressed() { SetIgnoreSettingsModified(); }
    // The administrator changed the time picker.
    void edtAutoProtectTimeChange(TDateTime Value);
    void lbIgnoreFileClick();
    void btnAddIgnoreFileClick();
    void btnDelIgnoreFileClick();
    void btnSaveFilterClick();

    void SetIgnoreSettingsModified();

private:
    TConsoleCore& FCore;
};
