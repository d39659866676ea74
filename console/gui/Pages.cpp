#include "console/gui/Main.h"
#include "console/gui/LogPageView.h"
#include "console/gui/OverviewPage.h"
#include "console/gui/IgnoreRulePageGui.h"
#include "console/gui/NavigationBar.h"
#include "console/gui/SettingsPagesGui.h"

// Every page of the window installs itself here, one line each (see Main.h, "Where a page plugs in").
void InstallPages(TfrmTRHMain& Window)
{
    InstallOverviewPage(Window);
    InstallLogPage(Window);
    InstallMailPage(Window);
    InstallSyslogPage(Window);
    InstallSysConfigPage(Window);
    InstallFilterPage(Window);
    // The navigation last: it takes the drops for the pages above.
    InstallNavigation(Window);
}
