/*
 * Holds the per-directory ignore rules and their list. Each rule writes and reads its values by
 * name in a settings section, and the list keeps one child section per rule. The rule for a
 * directory is the one with the longest matching path prefix, with both paths given a trailing
 * '/'. The daily automatic-protection check works on TDateTime values, whole days plus a fraction
 * for the time of day. It compares today's due moment with the last run and with when the checks
 * began.
 */
#include "engine/IgnoreSettings.h"

#include <cmath>

#include "engine/SettingValues.h"
#include "foundation/SSRBase.h"

using namespace settingvalues;

namespace {

// "a/b" and "a/b/" both give "a/b/", and "" gives "/".
std::string WithDelimiter(const std::string& Path)
{
    if (!Path.empty() && Path.back() == '/') return Path;
    return Path + '/';
}

}  // namespace

TIgnoreSettingItem::TIgnoreSettingItem()
{
    FIgnoreFiles.CaseSensitive = false;
}

TIgnoreSettingItem::~TIgnoreSettingItem() = default;

void TIgnoreSettingItem::SaveTo(TSSRSection* DataSec) const
{
    if (!DataSec) return;
    TSSRValues* V = DataSec->Values();
    AppendString(V, "DirName", FDirName);
    AppendBoolean(V, "IncludeSubDir", FIncludeSubDir);
    AppendString(V, "IgnoreFiles", FIgnoreFiles.GetText());
    AppendBoolean(V, "IgnoreAll", FIgnoreAll);
    AppendBoolean(V, "IgnoreFileNotExistInBackup", FIgnoreFileNotExistInBackup);
    AppendBoolean(V, "IgnoreDirNotExistInBackup", FIgnoreDirNotExistInBackup);
    AppendBoolean(V, "AutoProtectNewFile", FAutoProtectNewFile);
    AppendDatetime(V, "AutoProtectTime", FAutoProtectTime);
}

void TIgnoreSettingItem::LoadFrom(TSSRSection* DataSec)
{
    if (!DataSec) return;
    const TSSRValues* V = DataSec->Values();
    ReadString(V, "DirName", FDirName);
    ReadBoolean(V, "IncludeSubDir", FIncludeSubDir);
    std::string Patterns;
    // The patterns are replaced only when the value is present; otherwise the list keeps its
    // entries.
    if (ReadString(V, "IgnoreFiles", Patterns)) FIgnoreFiles.SetText(Patterns);
    ReadBoolean(V, "IgnoreAll", FIgnoreAll);
    ReadBoolean(V, "IgnoreFileNotExistInBackup", FIgnoreFileNotExistInBackup);
    ReadBoolean(V, "IgnoreDirNotExistInBackup", FIgnoreDirNotExistInBackup);
    ReadBoolean(V, "AutoProtectNewFile", FAutoProtectNewFile);
    ReadDatetime(V, "AutoProtectTime", FAutoProtectTime);
}

void TIgnoreSettingItem::CopyFrom(const TIgnoreSettingItem& Source)
{
    if (&Source == this) return;
    FDirName = Source.FDirName;
    // Only the pattern entries are assigned; the list object, with its case setting, stays this
    // rule's own.
    FIgnoreFiles.Items() = Source.FIgnoreFiles.Items();
    FIncludeSubDir = Source.FIncludeSubDir;
    FIgnoreAll = Source.FIgnoreAll;
    FIgnoreFileNotExistInBackup = Source.FIgnoreFileNotExistInBackup;
    FIgnoreDirNotExistInBackup = Source.FIgnoreDirNotExistInBackup;
    FAutoProtectNewFile = Source.FAutoProtectNewFile;
    FAutoProtectTime = Source.FAutoProtectTime;
}

TDateTime TIgnoreSettingItem::AutoProtectDueTime(TDateTime ANow) const
{
    // Whole milliseconds, so that a time picked as 02:00 is due at 02:00:00.000 and not an ulp later.
    const double TimeOfDay = std::fabs(FAutoProtectTime - std::trunc(FAutoProtectTime));
    // fabs also takes the time from a date before day 0, whose fraction is negative: -1.25 gives
    // 0.25. With 02:00 (about 0.0833333) the product rounds to 7200000 ms, so the result is
    // exactly 02:00 of ANow's date.
    return std::trunc(ANow) + std::round(TimeOfDay * 86400000.0) / 86400000.0;
}

bool TIgnoreSettingItem::IsAutoProtectDue(TDateTime ANow, TDateTime ChecksSince) const
{
    if (!FAutoProtectNewFile) return false;
    const TDateTime Due = AutoProtectDueTime(ANow);
    // Once today's moment has passed, it is due unless a run started at it or later. For a 02:00
    // rule, a last run yesterday at 02:00 makes it due, and one today at 02:00:05 does not.
    if (ANow >= Due) return Due > FAutoProtectExecuteDttm;
    // Today's moment is still ahead: yesterday's, unless checks began after it or it has run.
    const TDateTime Yesterday = Due - 1;
    // ChecksSince 0 means no start of checks is known, so a missed moment from yesterday is never
    // caught up.
    return ChecksSince != 0 && Yesterday > ChecksSince && Yesterday > FAutoProtectExecuteDttm;
}

TObject* TIgnoreSettings::NewItem()
{
    return new TIgnoreSettingItem();
}

TIgnoreSettingItem* TIgnoreSettings::FindItemByName(const std::string& Name)
{
    // The search is linear and the first match wins, so of duplicate names only the earliest is
    // ever found.
    for (int32_t I = 0; I < Count(); ++I) {
        TIgnoreSettingItem* Item = Items(I);
        if (Item && Item->DirName() == Name) return Item;
    }
    return nullptr;
}

TIgnoreSettingItem* TIgnoreSettings::FindItemOfNearestDirSettings(const std::string& Dir) const
{
    const std::string D = WithDelimiter(Dir);
    TIgnoreSettingItem* Candidate = nullptr;
    size_t CandidateLength = 0;
    for (int32_t I = 0; I < Count(); ++I) {
        TIgnoreSettingItem* Item = Items(I);
        // An empty name is no directory; with the delimiter added it would pass for the root.
        if (!Item || Item->DirName().empty()) continue;
        const std::string N = WithDelimiter(Item->DirName());
        // The rule "/var/www" becomes "/var/www/", so it matches "/var/www/html" but not
        // "/var/wwwdata".
        if (D.compare(0, N.size(), N) != 0) continue;
        // All matches are prefixes of D, so the longest is the deepest; the earliest wins a tie.
        if (!Candidate || N.size() > CandidateLength) {
            Candidate = Item;
            CandidateLength = N.size();
        }
    }
    return Candidate;
}

void TIgnoreSettings::CopyFrom(const TIgnoreSettings& Source, bool ClearAll)
{
    // When copying from itself, the count is taken first, so rules appended by the loop are not
    // copied again and the list doubles.
    if (&Source == this) {
        if (ClearAll) return;  // already equal to itself
        const int32_t N = Count();
        for (int32_t I = 0; I < N; ++I)
            if (const TIgnoreSettingItem* From = Items(I)) Add()->CopyFrom(*From);
        return;
    }
    if (ClearAll) Clear();
    for (int32_t I = 0; I < Source.Count(); ++I)
        if (const TIgnoreSettingItem* From = Source.Items(I)) Add()->CopyFrom(*From);
}

void TIgnoreSettings::SaveTo(TSSRSection* DataSec) const
{
    if (!DataSec) return;
    TSSRSection* Sec = DataSec->AddSection("IgnoreSettings");
    for (int32_t I = 0; I < Count(); ++I) {
        const TIgnoreSettingItem* Item = Items(I);
        if (!Item) continue;
        // Children are named by index, so a skipped null entry leaves a gap in the numbers.
        // LoadFrom reads children by position and does not look at their names.
        Item->SaveTo(Sec->AddSection("IgnoreSettings-Item" + std::to_string(I)));
    }
}

void TIgnoreSettings::LoadFrom(TSSRSection* DataSec)
{
    if (!DataSec) return;
    TSSRSection* Sec = DataSec->FindSection("IgnoreSettings");
    if (!Sec) return;
    // Each child is appended after the rules already there, so loading twice without clearing
    // duplicates them.
    for (int32_t I = 0; I < Sec->Count(); ++I) Add()->LoadFrom(Sec->GetSection(I));
}

TIgnoreSettingItem* TIgnoreSettings::Items(int32_t Index) const
{
    // The cast gives nullptr for an entry that is not a rule, and the loops above skip such
    // entries.
    return dynamic_cast<TIgnoreSettingItem*>(TObjectList::Items(Index));
}

TIgnoreSettingItem* TIgnoreSettings::Add()
{
    return dynamic_cast<TIgnoreSettingItem*>(TObjectList::Add());
}
