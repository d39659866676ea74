#pragma once
// A save in a legacy code page writes '?' for the characters the code page lacks; the
// administrator hears of it once per save, with the file's name, instead of finding "????" later.

#include <string>

#include "engine/SysMsg.h"
#include "foundation/Classes.h"
#include "platform/Text.h"

inline void ReportReplacedCharacters(const std::string& FileName, const platform::TReplacementCount& Replaced)
{
    if (Replaced.Count() == 0) return;
    WriteSysMsg("(err)" + FileName + " was saved with \"?\" in place of characters that the code page " +
                    platform::AnsiCodePage() + " lacks",
                cLogUser);
}

// A save whose file is in place but whose folder could not be flushed has saved: the
// administrator hears of it, and what follows a save (a reload, the unsaved mark) goes on.
template <typename F>
void SaveTellingAnUnflushedFolder(F&& Save)
{
    try {
        Save();
    } catch (const EFolderFlushError& e) {
        WriteSysMsg(std::string("(err)") + e.what(), cLogUser);
    }
}
