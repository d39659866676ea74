#pragma once
// The updater window: shows the flow's state on its pages and hands it the window's events.

#include <QWidget>
#include <functional>
#include <memory>

#include "updater/UpdateFlow.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTextBrowser;
class QTimer;
class QFrame;

class TfrmUpdateMain : public QWidget, public updater::IUpdateWindow {
    Q_OBJECT
public:
    explicit TfrmUpdateMain(QWidget* parent = nullptr);
    ~TfrmUpdateMain() override;

    // The flow this window shows; without one the window only shows states (screenshots).
    void AttachFlow(std::unique_ptr<updater::TUpdateFlow> Flow);
    updater::TUpdateFlow* Flow() const { return FFlow.get(); }
    // Shows State on the controls.
    void ShowState(const updater::TUpdateWindowState& State);

    // The question and the error box; tests put their own answers here.
    std::function<bool()> AskHandler;
    std::function<void(const QString&)> ErrorHandler;

    // IUpdateWindow
    void Refresh() override;
    bool AskUpdate() override;
    void ShowError(const std::string& Text) override;
    void CloseWindow() override;

    // The first show puts the window in the middle of the screen.
    void setVisible(bool visible) override;

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    std::unique_ptr<updater::TUpdateFlow> FFlow;
    bool FShown = false;
    bool FPlaced = false;
    QFrame* Panel1;
    QLabel* urlKorvane;
    QStackedWidget* pcMain;
    QWidget* tsAdvertise;
    QWidget* tsDownload;
    QWidget* tsReadyToUpdate;
    QTextBrowser* WB;
    QLabel* lblTolStatus;
    QLabel* Downloadlbl;
    QLabel* lblProgress;
    QProgressBar* pbProgress;
    QPushButton* CancelUpdateBtn;
    QLabel* lblComplete;
    QCheckBox* cbStartMain;
    QPushButton* btnConfirmUpdate;
    QFrame* pnlBottom;
    QLabel* lblDesc;
    QTimer* tmrUpdate;
};
