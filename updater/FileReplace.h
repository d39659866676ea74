#pragma once
// The replacement of one installed file by its staged copy, whole or not at all.

#include <string>
#include <vector>

#include "foundation/SysUtils.h"
#include "platform/BeneathFs.h"

// A staged file that does not have the SHA-256 the description gives.
class EUpdateHashError : public Exception {
    using Exception::Exception;
};

struct TReplaceResult {
    bool Existed = false;  // the target was there before (a regular file)
};

// Copies Source into a new temporary file in Target's folder (created with its missing parents,
// 0755), flushes it to disk and renames it over Target, so a running program's file is replaced,
// never written into. The target keeps its mode (and its owner when we are root); a new file gets
// 0755 when it begins with an ELF header or "#!", else 0644. Neither name is followed through a
// link below its root. With ExpectedSha256 the bytes copied must have that hash, else Target stays
// as it was and EUpdateHashError is raised. With OldName the previous file is kept under that name
// in the same folder (an older one of that name goes). Raises EFOpenError for the source and
// EInOutError (with errno) for every other failure; Target is then untouched. The messages are the
// window's, in Traditional Chinese, naming the path, the system's text of the error in parentheses.
TReplaceResult ReplaceFileAtomic(const platform::TBeneathPath& Source, const platform::TBeneathPath& Target,
                                 const std::string& ExpectedSha256, const std::string& OldName = std::string());

// Whether Name is one of the temporary names ReplaceFileAtomic gives (or gave in earlier
// versions, with the target's name inside).
bool IsReplaceLeftoverName(const std::string& Name);
// Removes what a killed replacement left: regular files of those names in Root and in the folders
// RelDirs name below it (reached without following a link), unless a replacement still writes
// them. The number removed.
int RemoveReplaceLeftovers(const std::string& Root, const std::vector<std::string>& RelDirs);
