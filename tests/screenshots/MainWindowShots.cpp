// The main window in its three states, and the system-message page.

#include "Screenshots.h"
#include "engine/SysMsg.h"

TARNHOLD_SCREENSHOT(main_stopped)
{
    Stage.Dir.MakeInstallation({"site", "shop"});
    Stage.Open();
}

TARNHOLD_SCREENSHOT(main_monitoring)
{
    Stage.Dir.MakeInstallation({"site", "shop"});
    TfrmTRHMain& w = Stage.Open();
    w.btnMonitor->click();
}

TARNHOLD_SCREENSHOT(main_protecting)
{
    Stage.Dir.MakeInstallation({"site", "shop"});
    TfrmTRHMain& w = Stage.Open();
    w.Core().Hooks.ProtectQuery = [] { return 1; };
    w.btnProtect->click();
}

TARNHOLD_SCREENSHOT(system_messages)
{
    Stage.Dir.MakeInstallation({"site", "shop"});
    TfrmTRHMain& w = Stage.Open();
    w.Core().Hooks.ProtectQuery = [] { return 1; };
    w.btnProtect->click();
    WriteSysMsg("(act)auto save monitor log", cLogUser);
    w.Core().InsertSysMsgLine("(act)a line of the protection service, shown as it came");
    w.nbSystemMsgClick();
}
