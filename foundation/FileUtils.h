#pragma once
// Stateless routines on files, directory trees and the system log.
//
// Paths use '/'. Nothing here follows a symbolic link below the path it is given: deletes and
// listings walk by descriptor (openat), a linked directory is neither entered nor deleted through.

#include <cstdint>
#include <string>

#include "foundation/Classes.h"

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

// One entry in the system log (syslog, with Source as the ident). Never raises.
void ReportEventLog(const std::string& Source, const std::string& Text, uint16_t EventType);

// Deletes Dir with everything below it; true when all of it is gone. Refuses "" and "/".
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
