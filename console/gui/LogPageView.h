#pragma once
// The change-log page tsLog: the speed bar with lblRecInfo, the read-only grid tvLogGrid over the
// hundred records the page holds (console/LogPage.h), rows of a failed restore in red, and the
// popup menu pmLog that opens a record's folders.

#include <QAbstractTableModel>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QTableView>
#include <QToolButton>

#include <memory>

#include "console/LogPage.h"

class TfrmTRHMain;

// Opens a folder in the desktop's file manager (QDesktopServices with a file URL: nothing is run
// as a command). Tests put a recorder here.
class IFolderOpener {
public:
    virtual ~IFolderOpener() = default;
    virtual void OpenFolder(const std::string& Folder) = 0;
};

class TLogGridModel : public QAbstractTableModel, public ILogPageView {
    Q_OBJECT
public:
    explicit TLogGridModel(TLogPage& Page, QObject* Parent = nullptr);
    int rowCount(const QModelIndex& Parent = {}) const override;
    int columnCount(const QModelIndex& Parent = {}) const override;
    QVariant data(const QModelIndex& Index, int Role) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;
    void RecordsShown() override;

signals:
    void Shown();

private:
    TLogPage& FPage;
};

class TLogPageWidget : public QWidget {
    Q_OBJECT
public:
    TLogPageWidget(TfrmTRHMain& Window, QWidget* Parent);
    ~TLogPageWidget() override;

    TLogPage& Log() { return *FLog; }
    TLogGridModel& Model() { return *FModel; }
    void SetFolderOpener(IFolderOpener* Opener);

    QToolButton* btnFirstLog;
    QToolButton* btnPreLog;
    QToolButton* btnNextLog;
    QToolButton* btnLastLog;
    QToolButton* btnLogRefresh;
    QToolButton* btnExportExcel;
    QLabel* lblRecInfo;
    QTableView* tvLogGrid;
    QMenu* pmLog;
    QAction* miOpenAlterDir;
    QAction* miOpenQuarantineDir;

private:
    class THost;
    int FocusedRow() const;

    TfrmTRHMain& FWindow;
    std::unique_ptr<THost> FHost;
    std::unique_ptr<TLogPage> FLog;
    TLogGridModel* FModel;
};

void InstallLogPage(TfrmTRHMain& Window);
