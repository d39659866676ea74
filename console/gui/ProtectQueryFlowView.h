#pragma once
// TfrmProtectQuery: the modal question before protection, which also makes the first backup
// with a progress bar (the flow is console/ProtectQueryFlow.h). It closes only once the backup
// job has ended.

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "console/ConsoleServices.h"
#include "console/ProtectQueryFlow.h"

class TfrmProtectQuery : public QDialog, public IProtectQueryView {
    Q_OBJECT
public:
    TfrmProtectQuery(IMessageBoxes& Boxes, TMonitorItems& Items, const TTarnholdConfig& Config, QWidget* Parent);

    int MyResult() const { return FFlow.MyResult(); }
    TProtectQueryFlow& Flow() { return FFlow; }

    QLabel* Label1;
    QProgressBar* ProgressBar;
    QCheckBox* cbDontBackup;
    QPushButton* btnOK;
    QPushButton* btnCancel;

    // IProtectQueryView
    void SetLabel(const std::string& Text) override;
    void ShowProgress(bool Visible) override;
    void SetProgressRange(int Maximum) override;
    void SetProgressPosition(int Position) override;
    void EnableOK(bool Enabled) override;
    void ShowBackupError() override;
    void CloseDialog() override;

public slots:
    // Esc and the close box: the backup, if one runs, is asked to stop first.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* Event) override;

private:
    IMessageBoxes& FBoxes;
    TProtectQueryFlow FFlow;
    bool FClosing = false;
};
