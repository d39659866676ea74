#include "console/gui/Main.h"

// Every page of the window installs itself here, one line each (see Main.h, "Where a page plugs in").
void InstallPages(TfrmTRHMain& Window)
{
    (void)Window;
}
