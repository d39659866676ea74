#include "console/IgnoreFilters.h"

#include <mutex>

#include "engine/EngineState.h"
#include "engine/IgnoreSettings.h"
#include "engine/SysMsg.h"
#include "engine/TarnholdConfig.h"
#include "foundation/FileUtils.h"
#include "foundation/SysUtils.h"
#include "platform/BeneathFs.h"
#include "platform/Text.h"

namespace {

bool HasStar(const std::string& s) { return s.find('*') != std::string::npos; }

// The name without its extension; for a pattern this keeps anything before a '/', so "img/*.jpg"
// is not taken for "*.jpg".
std::string BaseName(const std::string& Name) { return Name.substr(0, Name.size() - ExtractFileExt(Name).size()); }

bool IsRename(TAction Action) { return Action == faRENAMED_OLD_NAME || Action == faRENAMED_NEW_NAME; }

// The end-of-pass marker: named by our own identifier, compared exactly like every other name.
bool IsMarkerName(const std::string& Name)
{
    if (!g_Config) return false;
    const std::string& id = g_Config->SystemID();
    return !id.empty() && Name == id;
}

// What lies at BackupPath, without following a link: below the configured backup root by a walk
// that refuses links, so only a copy that a restore could really read counts.
platform::TEntryKind BackupEntryKind(const std::string& BackupPath)
{
    const std::string root = g_Config ? g_Config->BackupPath() : std::string();
    const std::string prefix = IncludeTrailingPathDelimiter(root);
    if (!root.empty() && BackupPath.compare(0, prefix.size(), prefix) == 0)
        return platform::EntryKind(platform::TBeneathPath(root, BackupPath.substr(prefix.size())));
    return platform::EntryKind(platform::TBeneathPath(ExtractFileDir(BackupPath), ExtractFileName(BackupPath)));
}

}  // namespace

bool IgnorePatternMatches(const std::string& FileName, const std::string& Pattern)
{
    if (!HasStar(Pattern)) return platform::SameTextUtf8(FileName, Pattern);
    if (Pattern == "*") return true;
    const std::string fileExt = ExtractFileExt(FileName);
    if (Pattern == "*.*") return !Trim(fileExt).empty();
    const std::string patternExt = ExtractFileExt(Pattern);
    const std::string patternBase = BaseName(Pattern);
    // A '*' left in the other half is an unsupported wildcard; file names here may hold a '*',
    // so it must not be compared as a plain character.
    if (patternBase == "*") return !HasStar(patternExt) && platform::SameTextUtf8(fileExt, patternExt);
    if (patternExt == ".*")
        return !HasStar(patternBase) && platform::SameTextUtf8(BaseName(FileName), patternBase) &&
               !Trim(fileExt).empty();
    return false;
}

bool TIgnoreFilters::IsIgnoredFileChange(const std::string& FullPath, const std::string& BackupPath, TAction Action)
{
    const std::string name = ExtractFileName(FullPath);
    // The marker ends a pass; ignoring it would leave the pass waiting for its time-out.
    if (IsMarkerName(name)) return false;
    const std::string fileDir = ExtractFileDir(FullPath);

    std::lock_guard<TCriticalSection> lock(FCSTarnholdConfig);
    if (!g_Config) return false;
    const TIgnoreSettingItem* rule = g_Config->IgnoreSettings().FindItemOfNearestDirSettings(fileDir);
    if (!rule) return false;
    if (rule->IgnoreAll()) {
        WriteSysMsg("(act) Ignore File=" + FullPath + ", FileSetting=IgnoreAll", cLogUser);
        return true;
    }
    if (IsRename(Action)) return false;
    if (rule->IgnoreFileNotExistInBackup() && BackupEntryKind(BackupPath) != platform::TEntryKind::File) {
        WriteSysMsg("(act) Ignore File=" + FullPath +
                        (Action == faADDED ? ", FileSetting=AllowNewFile" : ", File is not protected"),
                    cLogUser);
        return true;
    }
    // Without IncludeSubDir the patterns hold only for files directly in DirName, as written.
    const bool patternsApply =
        (rule->IncludeSubDir() && IsSubPath(rule->DirName(), fileDir)) || rule->DirName() == fileDir;
    if (!patternsApply) return false;
    const TStringList& patterns = rule->IgnoreFiles();
    for (int i = 0; i < patterns.Count(); ++i) {
        if (IgnorePatternMatches(name, patterns[i])) {
            WriteSysMsg("(act) Ignore File=" + FullPath + ", Action=" + std::to_string(static_cast<int>(Action)) +
                            ", FileSetting=" + patterns[i],
                        cLogUser);
            return true;
        }
    }
    return false;
}

bool TIgnoreFilters::IsIgnoredDirChange(const std::string& FullPath, const std::string& BackupPath, TAction Action)
{
    if (IsMarkerName(ExtractFileName(FullPath))) return false;
    // The parent's rule: a rule's own directory is judged by the rule above it.
    const std::string parentPath = ExtractFilePath(FullPath);

    std::lock_guard<TCriticalSection> lock(FCSTarnholdConfig);
    if (!g_Config) return false;
    const TIgnoreSettingItem* rule = g_Config->IgnoreSettings().FindItemOfNearestDirSettings(parentPath);
    if (!rule) return false;
    if (rule->IgnoreAll()) {
        WriteSysMsg("(act) Ignore Dir=" + FullPath + ", DirSetting=IgnoreAll", cLogUser);
        return true;
    }
    if (IsRename(Action)) return false;
    if (rule->IgnoreDirNotExistInBackup() && BackupEntryKind(BackupPath) != platform::TEntryKind::Directory) {
        WriteSysMsg("(act) Ignore Dir=" + FullPath +
                        (Action == faADDED ? ", DirSetting=AllowNewDir" : ", Dir is not protected"),
                    cLogUser);
        return true;
    }
    return false;
}

TIsIgnoredChangeFunc TIgnoreFilters::FileChangeFilter()
{
    return [this](const std::string& FullPath, const std::string& BackupPath, TAction Action) {
        return IsIgnoredFileChange(FullPath, BackupPath, Action);
    };
}

TIsIgnoredChangeFunc TIgnoreFilters::DirChangeFilter()
{
    return [this](const std::string& FullPath, const std::string& BackupPath, TAction Action) {
        return IsIgnoredDirChange(FullPath, BackupPath, Action);
    };
}
