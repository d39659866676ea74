#pragma once
// The widgets of the ignore-rule page over TIgnoreRulePage.

#include <string>

class TfrmTRHMain;

void InstallFilterPage(TfrmTRHMain& Window);
// A folder dropped while the page is shown: into edtIgnoreDir, then btnAddExcludePattern.
void AddDroppedIgnoreDir(TfrmTRHMain& Window, const std::string& Dir);
