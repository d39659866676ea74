// The protected-directory page, the protection question with its first backup, and the change log.

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

#include "Screenshots.h"
#include "console/gui/LogPageView.h"
#include "console/gui/MonitorGridPageView.h"
#include "console/gui/ProtectQueryFlowView.h"
#include "console/gui/QtServices.h"
#include "engine/EngineState.h"
#include "engine/MonitorItems.h"
#include "engine/MonitorLog.h"
#include "engine/TarnholdConfig.h"

namespace {

TfrmTRHMain& OpenWithDirs(TScreenshotStage& Stage)
{
    // The config is written first, then three protected folders with differing flags, so the page
    // shows rows that differ.
    Stage.Dir.WriteConfig();
    Stage.Dir.AddProtectedDir("site");
    Stage.Dir.AddProtectedDir("shop", true, false);
    Stage.Dir.AddProtectedDir("blog", false, false);
    return Stage.Open();
}

// The dialog drawn inside the main window at its centre, as it would stand in front of it.
TfrmProtectQuery& EmbedQuery(TfrmTRHMain& w)
{
    // Parented to w, the dialog is destroyed with the window and needs no other owner.
    auto* dlg = new TfrmProtectQuery(w.Core().MessageBoxes(), *g_MonitorItems, *g_Config, &w);
    // As a plain child widget it is painted into the window's own grab, rather than through
    // Stage.Dialog.
    dlg->setWindowFlags(Qt::Widget);
    dlg->setAutoFillBackground(true);
    dlg->setStyleSheet("TfrmProtectQuery { border: 1px solid #707070; }");
    // Centred using the sizes it already has before it is shown.
    dlg->move((w.width() - dlg->width()) / 2, (w.height() - dlg->height()) / 2);
    dlg->show();
    dlg->raise();
    return *dlg;
}

}  // namespace

TARNHOLD_SCREENSHOT(overview_protected_dirs)
{
    TfrmTRHMain& w = OpenWithDirs(Stage);
    w.nbOverviewClick();
    // One new row, not saved yet.
    w.findChild<TOverviewPage*>()->btnMonitorItemNew->click();
}

TARNHOLD_SCREENSHOT(overview_empty)
{
    // The config and monitor data are written with no protected folders added, so the overview has
    // nothing to list.
    Stage.Dir.WriteConfig();
    Stage.Dir.WriteMonitorData();
    TfrmTRHMain& w = Stage.Open();
    w.nbOverviewClick();
}

TARNHOLD_SCREENSHOT(protect_query_question)
{
    TfrmTRHMain& w = OpenWithDirs(Stage);
    EmbedQuery(w);
}

TARNHOLD_SCREENSHOT(protect_query_backing_up)
{
    TfrmTRHMain& w = OpenWithDirs(Stage);
    TfrmProtectQuery& q = EmbedQuery(w);
    q.EnableOK(false);
    q.ShowProgress(true);
    q.SetLabel("正在備份監控名稱: shop 的資料");
    // Position 100 of a range of 250 shows the bar 40 % full.
    q.SetProgressRange(250);
    q.SetProgressPosition(100);
}

TARNHOLD_SCREENSHOT(change_log)
{
    TfrmTRHMain& w = OpenWithDirs(Stage);
    const std::string web = Stage.Dir.Data("web/");
    const std::string q = Stage.Dir.Data("quarantine/");
    // 130 records run past one hour. For example, i = 75 gives 09:15:12.
    for (int i = 0; i < 130; ++i) {
        // One record a minute from 08:00 on, so the newest-first page reads back in time.
        char t[32];
        std::snprintf(t, sizeof t, "2026-12-16 %02d:%02d:12", 8 + i / 60, i % 60);
        // i = 3, 10, 17 and so on are folders. Status is -1 where i % 11 == 4 (4, 15, ...),
        // otherwise 0 where i divides by 3, otherwise 1.
        const bool dir = i % 7 == 3;
        const std::string action = std::to_string(i % 5);
        const std::string status = i % 11 == 4 ? "-1" : (i % 3 == 0 ? "0" : "1");
        const std::string desc = status == "1" && !dir ? "隔離檔名: " + q + "site/img/p" + std::to_string(i) + ".gif.20261216091212123"
                                 : status == "-1"      ? "還原失敗"
                                                       : "";
        // Odd i go to site and even i to shop. Only every fourth record, where i % 4 == 0, carries
        // two client addresses.
        g_MonitorLog->InsertLog(0, i % 2 ? "site" : "shop", t,
                                web + (i % 2 ? "site" : "shop") + (dir ? "/upload" : "/img/p" + std::to_string(i) + ".gif"),
                                dir ? "1" : "0", action, status == "0" ? "1" : "2", status, desc,
                                i % 4 ? "203.0.113.7" : "203.0.113.7, 198.51.100.20");
    }
    w.nbLogClick();
}

// While protecting, an export into a protected directory is refused with this box.
TARNHOLD_SCREENSHOT(change_log_export_refused)
{
    TfrmTRHMain& w = OpenWithDirs(Stage);
    w.Core().Hooks.ProtectQuery = [] { return 1; };
    w.btnProtect->click();
    w.nbLogClick();
    Stage.Fakes.Boxes.Clear();
    // The fake file dialog returns this path inside the protected web/site folder, which is what
    // makes the export refused.
    Stage.Fakes.Dialogs.Answers = {Stage.Dir.Data("web/site/report")};
    w.findChild<TLogPageWidget*>()->btnExportExcel->click();
    // With no box recorded, the scene stays on the log page with no dialog.
    if (Stage.Fakes.Boxes.Shown.empty()) return;
    // The fakes only record boxes, so a real box is built from the last recorded text to be drawn.
    QMessageBox* box =
        NewMessageBox(Stage.Fakes.Boxes.Shown.back().Text, TMsgDlgType::mtInformation, TMsgDlgButtons::mbOK, &w);
    box->show();
    Stage.Dialog = box;
}
