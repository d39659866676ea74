// The main window in its three states, and the system-message page.

#include <QFileDialog>
#include <QMessageBox>

#include "Screenshots.h"
#include "console/gui/QtServices.h"
#include "engine/SysMsg.h"

TARNHOLD_SCREENSHOT(main_stopped)
{
    // Called before Open, so the window starts on an installation that already exists.
    Stage.Dir.MakeInstallation({"site", "shop"});
    Stage.Open();
}

TARNHOLD_SCREENSHOT(main_monitoring)
{
    Stage.Dir.MakeInstallation({"site", "shop"});
    TfrmTRHMain& w = Stage.Open();
    // The window is grabbed once the click's events have settled, so this captures the monitoring
    // state.
    w.btnMonitor->click();
}

TARNHOLD_SCREENSHOT(main_protecting)
{
    Stage.Dir.MakeInstallation({"site", "shop"});
    TfrmTRHMain& w = Stage.Open();
    // The hook is replaced with one that returns 1, so the Protect click goes ahead without
    // showing its question.
    w.Core().Hooks.ProtectQuery = [] { return 1; };
    w.btnProtect->click();
}

TARNHOLD_SCREENSHOT(system_messages)
{
    Stage.Dir.MakeInstallation({"site", "shop"});
    TfrmTRHMain& w = Stage.Open();
    w.Core().Hooks.ProtectQuery = [] { return 1; };
    w.btnProtect->click();
    // The lines come from two routes: the log writer and lines inserted directly. The empty line
    // and the line with a break in it show how odd input is displayed.
    WriteSysMsg("(act)auto save monitor log", cLogUser);
    w.Core().InsertSysMsgLine("(act)a line of the protection service, shown as it came");
    w.Core().InsertSysMsgLine("");
    w.Core().InsertSysMsgLine("(err)a service's line with a break in it:\nits second part");
    w.nbSystemMsgClick();
}

// Qt's own texts: the buttons of a confirmation and the folder dialog, in Traditional Chinese.
TARNHOLD_SCREENSHOT(confirm_close_box)
{
    Stage.Dir.MakeInstallation({"site", "shop"});
    TfrmTRHMain& w = Stage.Open();
    QMessageBox* box =
        NewMessageBox("關閉 Tarnhold 將不再監控與防護，是否確定關閉?", TMsgDlgType::mtConfirmation, TMsgDlgButtons::mbYesNo, &w);
    box->show();
    Stage.Dialog = box;
}

TARNHOLD_SCREENSHOT(folder_dialog)
{
    Stage.Dir.MakeInstallation({"site", "shop"});
    TfrmTRHMain& w = Stage.Open();
    w.nbOverviewClick();
    QFileDialog* dlg = NewDirectoryDialog("選擇路徑", Stage.Dir.Data("web"), &w);
    // The fixed size keeps the dialog well inside the 1293 x 781 window it is drawn onto.
    dlg->resize(640, 420);
    dlg->show();
    Stage.Dialog = dlg;
}
