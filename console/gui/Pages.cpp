#include "console/gui/Main.h"
#include "console/gui/LogPageView.h"
#include "console/gui/OverviewPage.h"

// Every page of the window installs itself here, one line each (see Main.h, "Where a page plugs in").
void InstallPages(TfrmTRHMain& Window)
{
    InstallOverviewPage(Window);
    InstallLogPage(Window);
}
