#pragma once
// A save in a legacy code page writes '?' for the characters the code page lacks; the
// administrator hears of it once per save, with the file's name, instead of finding "????" later.

#include <string>

#include "engine/SysMsg.h"
#include "platform/Text.h"

inline void ReportReplacedCharacters(const std::string& FileName, const platform::TReplacementCount& Replaced)
{
    if (Replaced.Count() == 0) return;
    WriteSysMsg("(err)" + FileName + " was saved with \"?\" in place of characters that the code page " +
                    platform::AnsiCodePage() + " lacks",
                cLogUser);
}
