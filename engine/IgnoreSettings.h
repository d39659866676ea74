#pragma once
// The per-directory ignore rules and their list, stored inside "Tarnhold.cfg".

#include <cstdint>
#include <string>

#include "foundation/Classes.h"
#include "foundation/SysUtils.h"
#include "foundation/TObject.h"
#include "foundation/uObjectList.h"

class TSSRSection;

class TIgnoreSettingItem : public TObject {
public:
    TIgnoreSettingItem();
    ~TIgnoreSettingItem() override;
    TIgnoreSettingItem(const TIgnoreSettingItem&) = delete;
    TIgnoreSettingItem& operator=(const TIgnoreSettingItem&) = delete;

    // Appends the rule's eight values to DataSec.
    void SaveTo(TSSRSection* DataSec) const;
    // Reads each value that is present; a missing one leaves its field as it is.
    void LoadFrom(TSSRSection* DataSec);
    // Everything but AutoProtectExecuteDttm, which stays this rule's own.
    void CopyFrom(const TIgnoreSettingItem& Source);

    // Today's moment of the daily automatic protection: the date of ANow plus the time of day
    // of AutoProtectTime.
    TDateTime AutoProtectDueTime(TDateTime ANow) const;
    // The daily run is due once ANow has reached today's moment and that moment is later than
    // the last start (AutoProtectExecuteDttm); before today's moment, yesterday's is due when it
    // came after ChecksSince, the first of the daily checks (0: none known), and no run started
    // since: a time in the last minute of the day has no check between it and midnight. Never
    // for a rule without AutoProtectNewFile.
    bool IsAutoProtectDue(TDateTime ANow, TDateTime ChecksSince = 0) const;

    const std::string& DirName() const { return FDirName; }
    void SetDirName(std::string Value) { FDirName = std::move(Value); }
    // File-name patterns; case-insensitive, unsorted.
    TStringList& IgnoreFiles() { return FIgnoreFiles; }
    const TStringList& IgnoreFiles() const { return FIgnoreFiles; }
    bool IncludeSubDir() const { return FIncludeSubDir; }
    void SetIncludeSubDir(bool Value) { FIncludeSubDir = Value; }
    bool IgnoreAll() const { return FIgnoreAll; }
    void SetIgnoreAll(bool Value) { FIgnoreAll = Value; }
    bool IgnoreFileNotExistInBackup() const { return FIgnoreFileNotExistInBackup; }
    void SetIgnoreFileNotExistInBackup(bool Value) { FIgnoreFileNotExistInBackup = Value; }
    TDateTime AutoProtectTime() const { return FAutoProtectTime; }
    void SetAutoProtectTime(TDateTime Value) { FAutoProtectTime = Value; }
    bool AutoProtectNewFile() const { return FAutoProtectNewFile; }
    void SetAutoProtectNewFile(bool Value) { FAutoProtectNewFile = Value; }
    // Run-time state only: neither saved nor copied.
    TDateTime AutoProtectExecuteDttm() const { return FAutoProtectExecuteDttm; }
    void SetAutoProtectExecuteDttm(TDateTime Value) { FAutoProtectExecuteDttm = Value; }
    bool IgnoreDirNotExistInBackup() const { return FIgnoreDirNotExistInBackup; }
    void SetIgnoreDirNotExistInBackup(bool Value) { FIgnoreDirNotExistInBackup = Value; }

private:
    std::string FDirName;
    TStringList FIgnoreFiles;
    bool FIncludeSubDir = false;
    bool FIgnoreAll = false;
    bool FIgnoreFileNotExistInBackup = false;
    TDateTime FAutoProtectTime = 0;
    bool FAutoProtectNewFile = false;
    TDateTime FAutoProtectExecuteDttm = 0;
    bool FIgnoreDirNotExistInBackup = false;
};

class TIgnoreSettings : public TObjectList {
public:
    using TObjectList::TObjectList;
    using TObjectList::Add;

    TObject* NewItem() override;
    // The first rule whose DirName is Name, byte for byte (paths are case-sensitive here).
    TIgnoreSettingItem* FindItemByName(const std::string& Name) override;

    // The rule that governs directory Dir: the deepest rule whose DirName contains Dir at a
    // component boundary, exact in case; of equally deep rules the earliest. nullptr for none.
    TIgnoreSettingItem* FindItemOfNearestDirSettings(const std::string& Dir) const;
    // Appends copies of Source's rules, after freeing all own rules when ClearAll.
    void CopyFrom(const TIgnoreSettings& Source, bool ClearAll);

    // Writes the child section "IgnoreSettings" of DataSec, also for an empty list.
    void SaveTo(TSSRSection* DataSec) const;
    // Appends one rule per child of DataSec's "IgnoreSettings"; nothing when it is absent.
    void LoadFrom(TSSRSection* DataSec);

    // The rule at Index (typed view of the base's Items).
    TIgnoreSettingItem* Items(int32_t Index) const;
    // A new rule, appended.
    TIgnoreSettingItem* Add();
};
