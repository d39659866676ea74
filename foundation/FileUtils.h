#pragma once
// Stateless routines on files, directory trees and the system log.
//
// Paths use '/'. The full-path forms trust the path they are given as it stands (a link in one of
// its directories is followed) and follow no link below it: deletes and listings walk by
// descriptor (openat), a linked directory is neither entered nor deleted through, a copy opens no
// link as its last name. Inside trees that others can write to, use the beneath-root forms below.

#include <cstdint>
#include <string>

#include "foundation/Classes.h"
#include "platform/BeneathFs.h"

// Event types for ReportEventLog.
constexpr uint16_t EVENTLOG_SUCCESS = 0x0000;
constexpr uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
constexpr uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;

// Copies the content of Source (a regular file, not a symbolic link) into Dest, created or truncated; the folder of Dest
// must exist. A Dest that is a symbolic link or other non-regular file is replaced, never written
// through. Raises EFOpenError "Cannot open file ..." (Dest is then untouched), EFCreateError
// "Cannot create file ...", EReadError "Stream read error" or EWriteError "Stream write error".
void CopyFileByStream(const std::string& Source, const std::string& Dest);

// Whether Path is Dir or lies below it: Dir + "/" is a prefix of Path + "/", exact in case.
bool IsSubPath(const std::string& Dir, const std::string& Path);

// A path spelled plainly: lexically normal ("/srv//www/./a/../b" is "/srv/www/b"), without a
// trailing '/'; "" counts as "/".
std::string LexicalPath(const std::string& Path);
// A path as reached through the links of its part that exists, spelled plainly; the plain
// spelling where that part cannot be resolved.
std::string ResolvedPath(const std::string& Path);

// A directory in both spellings, resolved once: the tests of one tree lying in another then only
// compare text. A tree lies in another when it does in either spelling: the watchers, backups and
// restores of both would handle it.
struct TPathForms {
    explicit TPathForms(const std::string& Path) : Lexical(LexicalPath(Path)), Resolved(ResolvedPath(Path)) {}
    std::string Lexical, Resolved;
};
// Whether Inner is Outer or lies inside it.
bool TreeWithin(const TPathForms& Inner, const TPathForms& Outer);
// Whether either of A and B lies inside the other, or they are one.
inline bool TreesOverlap(const TPathForms& A, const TPathForms& B) { return TreeWithin(A, B) || TreeWithin(B, A); }

// One entry in the system log (syslog, with Source as the ident). Never raises.
void ReportEventLog(const std::string& Source, const std::string& Text, uint16_t EventType);

// Deletes Dir with everything below it; true when all of it is gone. Refuses "", a last name of
// "." or "..", and the root directory however it is written ("/", "//", "/a/..": by identity).
// A Dir that is a symbolic link loses the link only.
bool DeleteDirTree(const std::string& Dir);

// Appends the sub-directories of Dir, with Recursive every one below it, deepest first (post-order).
// A missing or unreadable directory adds nothing. Never raises.
void ListSubDirs(TStringList& List, const std::string& Dir, bool Recursive);

// Renames or moves a file or directory; fails when NewName exists. Raises EInOutError carrying
// errno, with nothing changed on disk.
void RenameFileIO(const std::string& OldName, const std::string& NewName);

// Appends the non-directory entries of Dir (full path or bare name as FullPath says); with Recursive
// those of every directory below it, always with their full path. Never raises.
void ListFiles(TStringList& List, const std::string& Dir, bool Recursive, bool FullPath);

// Recreates the directory structure of SourceDir under DestDir, without files. Raises only for an
// empty DestDir ("Unable to create directory").
void CopyDirTree(const std::string& SourceDir, const std::string& DestDir);

// Beneath-root forms, for trees that others can write to (protected trees, the backup tree): the
// root is a configured directory and trusted as it stands; the relative name below it is walked
// without following any link (platform/BeneathFs), so "img -> /etc" planted in a tree makes the
// call fail instead of reaching /etc. ".." in a relative name is refused.
//
// How the console calls them (first backup, automatic protection of new files):
//   TStringList files;
//   ListFiles(files, {webRoot, ""}, true);            // names relative to webRoot
//   CopyDirTree({webRoot, ""}, {backupRoot, name});    // the directories first
//   for each rel: CopyFileByStream({webRoot, rel}, {backupRoot, name + "/" + rel});
//   DeleteDirTree({backupRoot, name});                 // a stale backup of one item
// They raise and report exactly as the full-path forms, with Root + "/" + Rel in the messages.
void CopyFileByStream(const platform::TBeneathPath& Source, const platform::TBeneathPath& Dest);
// Rel without empty and "." components, joined by '/'; false when it holds "..".
bool CleanRelativePath(const std::string& Rel, std::string& Out);
// An empty Rel deletes the root itself (the full-path form on Root).
bool DeleteDirTree(const platform::TBeneathPath& Dir);
// Append names relative to Dir.Root ("sub/deeper"), in the order of the full-path forms.
void ListSubDirs(TStringList& List, const platform::TBeneathPath& Dir, bool Recursive);
void ListFiles(TStringList& List, const platform::TBeneathPath& Dir, bool Recursive);
// Recreates the directories below SourceDir under DestDir; raises for an empty DestDir.Root.
// With a mode (0 or more), every directory it creates gets exactly that mode.
void CopyDirTree(const platform::TBeneathPath& SourceDir, const platform::TBeneathPath& DestDir, int Mode = -1);
