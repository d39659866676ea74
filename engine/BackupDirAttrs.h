#pragma once
// The mode, owner and group of each protected folder, kept with the backup. The backup's own
// folders are private (0700), so a restore cannot learn them there.
//
// One record a protected item, "<BackupPath>/.tarnhold-folders/<WatchName>": no item may have the
// name ".tarnhold-folders" (IsBackupRecordName), so the record folder never meets an item's backup
// folder "<BackupPath>/<WatchName>", and it lies beneath the backup root only, where the protected
// tree cannot reach. A record is text: a first line of its own, then one line a folder, "MODE UID
// GID /REL" (octal mode, decimal ids, the item's root "/"); in REL the control bytes, the space,
// '%' and DEL are written as "%XX", so a name with a line break or a space keeps to its line.

#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/BeneathFs.h"

// The folder in the backup root that holds the records.
extern const char* const cBackupRecordFolder;
// Whether Name is the record folder's (compared without regard to case, as item names are): a
// folder name that no protected item may have.
bool IsBackupRecordName(const std::string& Name);
// The folder in the backup root where the first backup builds an item's new backup
// ("<BackupPath>/.tarnhold-new/<WatchName>", its record in ".tarnhold-folders" below it) before it
// takes the old one's place: the other name no protected item may have, so a backup being built
// never meets an item's backup folder.
extern const char* const cBackupStageFolder;
bool IsBackupStageName(const std::string& Name);
// Why Name cannot name a protected item's folders in the backup and quarantine trees, as the end
// of a sentence about it ("is not a single folder name"); empty when it can.
std::string ItemNameProblem(const std::string& Name);

// Permission and set-id/sticky bits, owner and group, as every copy takes them.
using TDirAttrs = platform::TOwnerAndMode;

class TBackupDirAttrs {
public:
    // Reads the record of the item whose backup folder is ItemBackup (Root = backup root, Rel = the item's name).
    // A missing or unreadable record gives an empty set (then restores fall back to today's behaviour).
    static TBackupDirAttrs Load(const platform::TBeneathPath& ItemBackup);
    // What the record says of the folder at Rel ("" = the item's root, "a/b" below it); nullptr when it has no entry.
    const TDirAttrs* Find(const std::string& Rel) const;
    bool Empty() const;

    void Set(const std::string& Rel, const TDirAttrs& Attrs);
    // Notes the folder Rel of the tree at TreeRoot as it stands (never through a link): false
    // when no folder stands there.
    bool Take(const std::string& TreeRoot, const std::string& Rel);
    // Writes the record whole or not at all (a temporary file beside it, flushed, renamed over
    // it), mode 0600, creating the record folder (0700) where it is missing. 0 or an errno.
    int Save(const platform::TBeneathPath& ItemBackup) const;
    // The record's path, for messages.
    static std::string PathOf(const platform::TBeneathPath& ItemBackup);

    // The record's bytes, and the set they give (false for anything Save would not have written).
    std::string Text() const;
    static bool FromText(const std::string& Text, TBackupDirAttrs& Out);

private:
    std::map<std::string, TDirAttrs> FDirs;
};

// Gives Dir (a folder beneath its root, never following a link) the mode, owner and group of Attrs by the
// one copy rule (owner and group where the process may; set-id bits narrowed where they cannot be given).
// 0 or an errno: ELOOP for a link, ENOTDIR for anything else that is no folder.
int ApplyDirAttrs(const platform::TBeneathPath& Dir, const TDirAttrs& Attrs);
// Gives the folder Dir, just made from the backup's folder Rel, what the record says of Rel; a
// failure is told in an "(err)" line, and nothing is done where the record says nothing.
void GiveRecordedAttrs(const TBackupDirAttrs& Record, const std::string& Rel, const platform::TBeneathPath& Dir);
