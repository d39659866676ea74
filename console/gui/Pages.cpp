#include "console/gui/Main.h"
#include "console/gui/IgnoreRulePageView.h"
#include "console/gui/LogPageView.h"
#include "console/gui/MonitorGridPageView.h"
#include "console/gui/NavigationView.h"
#include "console/gui/SettingsPagesView.h"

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
