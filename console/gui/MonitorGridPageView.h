#pragma once
// The protected-directory page tsOverview: the speed bar, lblMonitorItemSaveStatus and the grid
// tvMonitorGrid, a QTableView over a model of the page's rows (console/MonitorGridPage.h holds
// the logic). Installing it sets the core's grid hooks and the protection question.

#include <QAbstractTableModel>
#include <QLabel>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QToolButton>

#include <memory>

#include "console/MonitorGridPage.h"

class TfrmTRHMain;

class TMonitorGridModel : public QAbstractTableModel, public IMonitorGridView {
    Q_OBJECT
public:
    explicit TMonitorGridModel(TMonitorGridPage& Page, QObject* Parent = nullptr);

    int rowCount(const QModelIndex& Parent = {}) const override;
    int columnCount(const QModelIndex& Parent = {}) const override;
    QVariant data(const QModelIndex& Index, int Role) const override;
    bool setData(const QModelIndex& Index, const QVariant& Value, int Role) override;
    Qt::ItemFlags flags(const QModelIndex& Index) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;

    // IMonitorGridView
    void RowsReset() override;
    void RowChanged(int Row) override;
    void FocusRow(int Row) override { emit FocusRowRequested(Row); }

signals:
    void FocusRowRequested(int Row);

private:
    TMonitorGridPage& FPage;
};

// The grid: asks the page before an edit begins and before another row takes the focus.
class TMonitorGridTable : public QTableView {
    Q_OBJECT
public:
    TMonitorGridTable(TMonitorGridPage& Page, QWidget* Parent);
    // Commits the cell being edited and closes its editor.
    void CommitEdit();
    // The rows that hold a selected cell.
    std::vector<int> SelectedRows() const;
    // Every edit that begins passes here: allowed only while stopped (tvMonitorGridEditing).
    using QTableView::edit;
    bool edit(const QModelIndex& Index, EditTrigger Trigger, QEvent* Event) override;

protected:
    void currentChanged(const QModelIndex& Current, const QModelIndex& Previous) override;
    void paintEvent(QPaintEvent* Event) override;

private:
    TMonitorGridPage& FPage;
    bool FReverting = false;
};

class TOverviewPage : public QWidget {
    Q_OBJECT
public:
    TOverviewPage(TfrmTRHMain& Window, QWidget* Parent);
    ~TOverviewPage() override;

    TMonitorGridPage& Grid() { return *FGrid; }
    TMonitorGridModel& Model() { return *FModel; }

    QToolButton* btnMonitorItemNew;
    QToolButton* btnMonitorItemDel;
    QToolButton* btnMonitorItemCheck;
    QToolButton* btnMonitorItemUncheck;
    QToolButton* btnMonitorItemRefresh;
    QToolButton* btnMonitorItemSave;
    QLabel* lblMonitorItemSaveStatus;
    TMonitorGridTable* tvMonitorGrid;

    // The modal protection question with the first backup; its MyResult.
    int RunProtectQuery();

private:
    class THost;
    TfrmTRHMain& FWindow;
    std::unique_ptr<THost> FHost;
    std::unique_ptr<TMonitorGridPage> FGrid;
    TMonitorGridModel* FModel;
};

void InstallOverviewPage(TfrmTRHMain& Window);
