/*
 * Shows the protected-folder rows of a TMonitorGridPage as an editable table and wires that table
 * to the console core. TMonitorGridModel reads each row from the page and sends every check or
 * text change back through page methods. The page is given the model as its view, and reports
 * through RowsReset, RowChanged and FocusRow. TMonitorGridTable asks the page before an editor
 * opens and before the focus moves to another row. TOverviewPage owns the host, the page, the
 * model and the table. Its speed-bar buttons and the core hooks first commit any open editor and
 * then call the page, the buttons inside the core's RunGuarded.
 */
#include "console/gui/MonitorGridPageView.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include <set>

#include "console/gui/Main.h"
#include "console/gui/PageKit.h"
#include "console/gui/ProtectQueryFlowView.h"
#include "engine/EngineState.h"
#include "engine/MonitorItems.h"
#include "engine/TarnholdConfig.h"

namespace {

// One grid column: the object name, the header caption and the starting width in pixels.
struct TColumn {
    const char* Name;
    const char* Caption;
    int Width;
};
// Entries are indexed by the gc column constants (cColumns[gcPathSelect], cColumns[Section]), so
// their order must follow those constants' values.
constexpr TColumn cColumns[gcColumnCount] = {
    {"gtviCheck", "監控/防護", 73},
    {"gtviMonitorPathSelect", "選擇路徑", 186},
    {"gtviMonitorPath1", "防護目錄路徑", 394},
    {"gtviMonitorName", "防護名稱", 256},
    {"gtviBackup", "備份", 44},
};

// A check box in the middle of its cell; it toggles through the model, which asks the page.
class TCenteredCheckDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Draws the cell's background and selection with the style's own check box and text removed,
    // then draws one box centred in the cell, on or off from CheckStateRole. A cell without
    // ItemIsUserCheckable, which flags gives the backup column, is drawn disabled, so it shows its
    // state but reads as fixed.
    void paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override
    {
        QStyleOptionViewItem opt = Option;
        initStyleOption(&opt, Index);
        const QWidget* w = opt.widget;
        QStyle* style = w ? w->style() : QApplication::style();
        // Without this the style would draw a second check box at the cell's left edge.
        opt.features &= ~QStyleOptionViewItem::HasCheckIndicator;
        opt.text.clear();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, Painter, w);
        QStyleOptionViewItem box = opt;
        box.rect = CheckRect(Option, w);
        // Both On and Off are cleared first, so a bit left by initStyleOption cannot mix with the
        // state read from the model.
        box.state = (box.state & ~(QStyle::State_On | QStyle::State_Off)) |
                    (Index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStyle::State_On : QStyle::State_Off);
        if (!(Index.flags() & Qt::ItemIsUserCheckable)) box.state &= ~QStyle::State_Enabled;
        style->drawPrimitive(QStyle::PE_IndicatorItemViewItemCheck, &box, Painter, w);
    }

    // A left release inside the centred box, or Space, toggles the value. A press or double click
    // inside the box returns true, so the view takes no other action on it. One outside the box
    // returns false and selects as usual.
    bool editorEvent(QEvent* Event, QAbstractItemModel* Model, const QStyleOptionViewItem& Option,
                     const QModelIndex& Index) override
    {
        // The backup column is not checkable, so its box never reacts here.
        if (!(Index.flags() & Qt::ItemIsUserCheckable) || !(Index.flags() & Qt::ItemIsEnabled)) return false;
        if (Event->type() == QEvent::MouseButtonRelease) {
            auto* me = static_cast<QMouseEvent*>(Event);
            if (me->button() != Qt::LeftButton || !CheckRect(Option, Option.widget).contains(me->position().toPoint()))
                return false;
        } else if (Event->type() == QEvent::MouseButtonDblClick || Event->type() == QEvent::MouseButtonPress) {
            return CheckRect(Option, Option.widget).contains(static_cast<QMouseEvent*>(Event)->position().toPoint());
        } else if (Event->type() == QEvent::KeyPress) {
            if (static_cast<QKeyEvent*>(Event)->key() != Qt::Key_Space) return false;
        } else {
            return false;
        }
        const bool on = Index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        // Writes the opposite of the current state; the model may refuse (it asks the page's edit
        // guard), and its answer is what the view gets.
        return Model->setData(Index, on ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    }

private:
    // A square one indicator width wide, centred in the cell; paint and editorEvent share it, so
    // the clickable area is the drawn box. With a 73-pixel cell and a 13-pixel indicator the box
    // starts 30 pixels in.
    static QRect CheckRect(const QStyleOptionViewItem& Option, const QWidget* W)
    {
        QStyle* style = W ? W->style() : QApplication::style();
        const int side = style->pixelMetric(QStyle::PM_IndicatorWidth, &Option, W);
        return QStyle::alignedRect(Option.direction, Qt::AlignCenter, QSize(side, side), Option.rect);
    }
};

// The folder editor of position 1: a line that takes a typed or pasted folder, with a browse
// button. Both reach the row through the model, which checks the folder.
class TPathDelegate : public QStyledItemDelegate {
public:
    // Holds the window by reference, so the window must outlive this delegate.
    TPathDelegate(TfrmTRHMain& Window, QObject* Parent) : QStyledItemDelegate(Parent), FWindow(Window) {}

    // The editor is a line edit with a trailing browse action. The browse handler keeps a
    // QPersistentModelIndex, which follows its row if rows move, and a QPointer, which reads as
    // null once the editor is deleted.
    QWidget* createEditor(QWidget* Parent, const QStyleOptionViewItem&, const QModelIndex& Index) const override
    {
        auto* edit = new QLineEdit(Parent);
        QAction* browse = edit->addAction(QApplication::style()->standardIcon(QStyle::SP_DirOpenIcon),
                                          QLineEdit::TrailingPosition);
        browse->setObjectName("actBrowse");
        const QPersistentModelIndex at(Index);
        connect(browse, &QAction::triggered, edit, [this, at, editor = QPointer<QLineEdit>(edit)] {
            // With no file-dialog service, browsing does nothing.
            IFileDialogs* dialogs = FWindow.Core().FileDialogs();
            if (!dialogs || !editor) return;
            const std::string chosen =
                dialogs->ChooseDirectory(cColumns[gcPathSelect].Caption, editor->text().toStdString());
            // The modal chooser took the focus: the view may have committed and deleted this editor
            // meanwhile, so the folder goes into the row, never into the editor alone.
            if (chosen.empty() || !at.isValid()) return;
            FWindow.Core().RunGuarded([&] {
                // QPersistentModelIndex::model gives a const pointer, but the model is needed
                // non-const to write the row.
                auto* model = const_cast<QAbstractItemModel*>(at.model());
                // The editor text is refreshed from the model only when the model took the folder,
                // so it shows what the row now holds.
                if (model->setData(at, Q(chosen), Qt::EditRole) && editor)
                    editor->setText(at.data(Qt::EditRole).toString());
            });
        });
        return edit;
    }
    void setEditorData(QWidget* Editor, const QModelIndex& Index) const override
    {
        static_cast<QLineEdit*>(Editor)->setText(Index.data(Qt::EditRole).toString());
    }
    void setModelData(QWidget* Editor, QAbstractItemModel* Model, const QModelIndex& Index) const override
    {
        // Typed or pasted text goes through the same model write as the browse button; the
        // returned bool is not looked at here.
        Model->setData(Index, static_cast<QLineEdit*>(Editor)->text(), Qt::EditRole);
    }

private:
    TfrmTRHMain& FWindow;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

TMonitorGridModel::TMonitorGridModel(TMonitorGridPage& Page, QObject* Parent) : QAbstractTableModel(Parent), FPage(Page)
{
}

int TMonitorGridModel::rowCount(const QModelIndex& Parent) const
{
    // A flat table: any valid parent has no child rows.
    return Parent.isValid() ? 0 : FPage.RowCount();
}

int TMonitorGridModel::columnCount(const QModelIndex& Parent) const
{
    return Parent.isValid() ? 0 : gcColumnCount;
}

// The check columns answer only CheckStateRole. The text columns give one string for display, edit
// and tooltip, so a path cut short with an ellipsis can still be read in full as its tooltip.
QVariant TMonitorGridModel::data(const QModelIndex& Index, int Role) const
{
    // An index past the page's current row count yields an empty value rather than reading past
    // Rows().
    if (!Index.isValid() || Index.row() >= FPage.RowCount()) return {};
    const TMonitorGridRow& r = FPage.Rows()[Index.row()];
    const int c = Index.column();
    if (c == gcCheck || c == gcBackup) {
        if (Role == Qt::CheckStateRole) return (c == gcCheck ? r.IsWatching : r.IsBackup) ? Qt::Checked : Qt::Unchecked;
        return {};
    }
    if (Role == Qt::DisplayRole || Role == Qt::EditRole || Role == Qt::ToolTipRole)
        return Q(c == gcPathSelect ? r.PathSelect : c == gcPath ? r.Path : r.Name);
    return {};
}

// Accepts only three writes: the check column through the edit guard and SetChecked, the
// path-select column through SetChosenPath (whose result is returned), and the name column through
// SetText. Every other column or role returns false. No dataChanged is emitted here.
bool TMonitorGridModel::setData(const QModelIndex& Index, const QVariant& Value, int Role)
{
    if (!Index.isValid() || Index.row() >= FPage.RowCount()) return false;
    const int c = Index.column();
    if (c == gcCheck && Role == Qt::CheckStateRole) {
        // A check box changes without an editor: the edit guard is asked here.
        if (!FPage.tvMonitorGridEditing()) return false;
        FPage.SetChecked(Index.row(), c, Value.toInt() == Qt::Checked);
        return true;
    }
    if (c == gcPathSelect && Role == Qt::EditRole) return FPage.SetChosenPath(Index.row(), Value.toString().toStdString());
    if (c == gcName && Role == Qt::EditRole) {
        FPage.SetText(Index.row(), c, Value.toString().toStdString());
        return true;
    }
    return false;
}

// Check column: checkable; path-select and name: editable; path and backup: only enabled and
// selectable.
Qt::ItemFlags TMonitorGridModel::flags(const QModelIndex& Index) const
{
    if (!Index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    switch (Index.column()) {
    case gcCheck: return f | Qt::ItemIsUserCheckable;
    case gcPathSelect:
    case gcName: return f | Qt::ItemIsEditable;
    default: return f;
    }
}

QVariant TMonitorGridModel::headerData(int Section, Qt::Orientation Orientation, int Role) const
{
    if (Orientation != Qt::Horizontal || Section < 0 || Section >= gcColumnCount) return {};
    if (Role == Qt::DisplayRole) return QString::fromUtf8(cColumns[Section].Caption);
    // Cast to int so the QVariant holds the type views read for alignment.
    if (Role == Qt::TextAlignmentRole) return int(Qt::AlignCenter);
    return {};
}

void TMonitorGridModel::RowsReset()
{
    // The page has already replaced its rows; an empty reset makes every view re-read the row
    // count and all data.
    beginResetModel();
    endResetModel();
}

void TMonitorGridModel::RowChanged(int Row)
{
    // Repaints the whole row; with five columns that is index(Row, 0) through index(Row, 4).
    emit dataChanged(index(Row, 0), index(Row, gcColumnCount - 1));
}

// ---------------------------------------------------------------------------------------------

TMonitorGridTable::TMonitorGridTable(TMonitorGridPage& Page, QWidget* Parent) : QTableView(Parent), FPage(Page)
{
    setObjectName("tvMonitorGrid");
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Cells, not rows, are selected, so SelectedRows reduces them to distinct row numbers.
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setSortingEnabled(false);
    setTabKeyNavigation(true);
    // AnyKeyPressed lets typing on an editable cell open its editor; every one of these triggers
    // passes through the edit override.
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                    QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed);
    horizontalHeader()->setSectionsMovable(false);
    horizontalHeader()->setHighlightSections(false);
    // A narrow row indicator without numbers: rows can be made taller by dragging its edges.
    verticalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    // Twelve pixels is enough for the drag handle between rows.
    verticalHeader()->setFixedWidth(12);
}

// Acts only when the current cell has an open editor: its text reaches the model through the
// delegate's setModelData, then the editor closes. Callers run this before acting, so half-typed
// text reaches the page first.
void TMonitorGridTable::CommitEdit()
{
    if (QWidget* editor = indexWidget(currentIndex())) {
        commitData(editor);
        closeEditor(editor, QAbstractItemDelegate::NoHint);
    }
}

std::vector<int> TMonitorGridTable::SelectedRows() const
{
    // A set removes duplicates and sorts; selected cells (3,1), (1,0) and (3,2) give {1, 3}.
    std::set<int> rows;
    for (const QModelIndex& i : selectionModel()->selectedIndexes()) rows.insert(i.row());
    return {rows.begin(), rows.end()};
}

bool TMonitorGridTable::edit(const QModelIndex& Index, EditTrigger Trigger, QEvent* Event)
{
    // Repeats the conditions under which the base class would really open an editor, so the page's
    // guard is asked only for an edit that would begin, not for every click.
    const bool opens = Index.isValid() && (model()->flags(Index) & Qt::ItemIsEditable) && state() != EditingState &&
                       (Trigger == AllEditTriggers || (editTriggers() & Trigger));
    if (opens && !FPage.tvMonitorGridEditing()) return false;
    return QTableView::edit(Index, Trigger, Event);
}

// Moving to another row first asks tvMonitorGridCanFocusRecord(newRow); when it refuses, the
// current cell is put back. FReverting marks that bounce, so the nested currentChanged it causes
// only updates the view and tells the page nothing.
void TMonitorGridTable::currentChanged(const QModelIndex& Current, const QModelIndex& Previous)
{
    if (FReverting) {
        QTableView::currentChanged(Current, Previous);
        return;
    }
    const int prevRow = Previous.isValid() ? Previous.row() : -1;
    const int newRow = Current.isValid() ? Current.row() : -1;
    // A previous row past the page's row count is not checked and is reported as -1: with 3 rows,
    // a previous row 5 becomes -1.
    if (prevRow >= 0 && newRow >= 0 && newRow != prevRow && prevRow < FPage.RowCount() &&
        !FPage.tvMonitorGridCanFocusRecord(newRow)) {
        // The focus stays on the row without a path.
        FReverting = true;
        // The base class is updated before the index is restored, so the view's own state stays
        // consistent with the selection model.
        QTableView::currentChanged(Current, Previous);
        selectionModel()->setCurrentIndex(Previous, QItemSelectionModel::ClearAndSelect);
        FReverting = false;
        return;
    }
    QTableView::currentChanged(Current, Previous);
    // A new row goes to tvMonitorGridFocusedRecordChanged. The same row updates the focused row,
    // and reports a column move through tvMonitorGridFocusedItemChanged. With nothing current on
    // either side, SetFocusedRow(-1) is called.
    if (newRow != prevRow) {
        FPage.tvMonitorGridFocusedRecordChanged(prevRow < FPage.RowCount() ? prevRow : -1, newRow);
    } else {
        FPage.SetFocusedRow(newRow);
        if (Previous.isValid() && Current.column() != Previous.column())
            FPage.tvMonitorGridFocusedItemChanged(Previous.column(), Current.column());
    }
}

void TMonitorGridTable::paintEvent(QPaintEvent* Event)
{
    QTableView::paintEvent(Event);
    // Drawn after the base class so the placeholder text sits over the empty viewport.
    if (model() && model()->rowCount() == 0) {
        QPainter p(viewport());
        p.setPen(palette().color(QPalette::PlaceholderText));
        p.drawText(viewport()->rect(), Qt::AlignCenter, QString::fromUtf8(gridtext::EmptyGrid));
    }
}

// ---------------------------------------------------------------------------------------------

class TOverviewPage::THost : public IMonitorGridHost {
public:
    // Adapts the page's host interface to the process globals and the window's core.
    explicit THost(TfrmTRHMain& Window) : W(Window) {}
    TProtectLevel ProtectLevel() const override { return g_ProtectLevel.load(); }
    void ShowInfo(const std::string& Text) override { W.Core().MessageBoxes().Information(Text); }
    bool AskYesNo(const std::string& Text) override
    {
        return W.Core().MessageBoxes().Confirm(Text, TMsgDlgButtons::mbYesNo) == TModalResult::mrYes;
    }
    std::string ExePath() const override { return g_ExePath; }
    std::string BackupPath() const override { return g_Config ? g_Config->BackupPath() : std::string(); }
    std::string QuarantinePath() const override { return g_Config ? g_Config->QuarantinePath() : std::string(); }
    // Expects g_MonitorItems to be set whenever the page asks for it.
    TMonitorItems& MonitorItems() override { return *g_MonitorItems; }
    void SaveMonitorItemsFile() override { W.Core().SaveMonitorItemsFile(); }
    bool IsMonitorItemsModified() const override { return W.Core().FIsNeedSaveMonitorItems; }
    // Setting goes through the core; clearing resets the core's flag and empties the window's
    // save-status text.
    void SetMonitorItemsModified(bool Modified) override
    {
        if (Modified) {
            W.Core().SetMonitorItemsModified();
        } else {
            W.Core().FIsNeedSaveMonitorItems = false;
            W.SetMonitorItemSaveStatus("");
        }
    }

private:
    TfrmTRHMain& W;
};

// FHost must be built before FGrid, which takes *FHost; the header declares them in that order,
// and member initialisation follows it.
TOverviewPage::TOverviewPage(TfrmTRHMain& Window, QWidget* Parent)
    : QWidget(Parent), FWindow(Window), FHost(std::make_unique<THost>(Window)),
      FGrid(std::make_unique<TMonitorGridPage>(*FHost))
{
    setObjectName("OverviewPage");
    btnMonitorItemNew = SpeedBarButton(this, "btnMonitorItemNew", "增加", "新增", QStyle::SP_FileDialogNewFolder);
    btnMonitorItemDel = SpeedBarButton(this, "btnMonitorItemDel", "刪除", "刪除", QStyle::SP_TrashIcon);
    btnMonitorItemCheck = SpeedBarButton(this, "btnMonitorItemCheck", "全選", "全選", QStyle::SP_DialogApplyButton);
    btnMonitorItemUncheck = SpeedBarButton(this, "btnMonitorItemUncheck", "全不選", "反全選", QStyle::SP_DialogCancelButton);
    btnMonitorItemRefresh = SpeedBarButton(this, "btnMonitorItemRefresh", "重新整理", "重讀", QStyle::SP_BrowserReload);
    btnMonitorItemSave = SpeedBarButton(this, "btnMonitorItemSave", "儲存", "儲存防護目錄設定", QStyle::SP_DialogSaveButton);
    lblMonitorItemSaveStatus = new QLabel(this);
    lblMonitorItemSaveStatus->setObjectName("lblMonitorItemSaveStatus");
    lblMonitorItemSaveStatus->setStyleSheet("color: rgb(255, 0, 0);");

    auto* bar = new QHBoxLayout;
    bar->setObjectName("SpeedBar");
    for (QToolButton* b : {btnMonitorItemNew, btnMonitorItemDel, btnMonitorItemCheck, btnMonitorItemUncheck,
                           btnMonitorItemRefresh, btnMonitorItemSave})
        bar->addWidget(b);
    bar->addStretch(1);
    bar->addWidget(lblMonitorItemSaveStatus);

    FModel = new TMonitorGridModel(*FGrid, this);
    // The page gets the model as its view before the table is attached, so row notifications
    // already have a receiver.
    FGrid->SetView(FModel);
    tvMonitorGrid = new TMonitorGridTable(*FGrid, this);
    tvMonitorGrid->setModel(FModel);
    // One line a row: a long path is cut with "…", never wrapped at a '-' into a hidden line.
    tvMonitorGrid->setWordWrap(false);
    // The delegates are children of the table and are destroyed with it.
    tvMonitorGrid->setItemDelegateForColumn(gcCheck, new TCenteredCheckDelegate(tvMonitorGrid));
    tvMonitorGrid->setItemDelegateForColumn(gcBackup, new TCenteredCheckDelegate(tvMonitorGrid));
    tvMonitorGrid->setItemDelegateForColumn(gcPathSelect, new TPathDelegate(Window, tvMonitorGrid));
    for (int c = 0; c < gcColumnCount; ++c) tvMonitorGrid->setColumnWidth(c, cColumns[c].Width);
    // A page request to focus a row is range-checked and lands on that row's check column;
    // setCurrentIndex runs currentChanged, so the row guard applies here too.
    connect(FModel, &TMonitorGridModel::FocusRowRequested, tvMonitorGrid, [this](int Row) {
        if (Row >= 0 && Row < FModel->rowCount()) tvMonitorGrid->setCurrentIndex(FModel->index(Row, gcCheck));
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addLayout(bar);
    layout->addWidget(tvMonitorGrid, 1);

    // Wraps a handler so each click runs inside the core's RunGuarded; Fn is copied into the
    // returned lambda.
    auto guard = [this](auto Fn) { return [this, Fn] { FWindow.Core().RunGuarded([&] { Fn(); }); }; };
    connect(btnMonitorItemNew, &QToolButton::clicked, this, guard([this] {
                tvMonitorGrid->CommitEdit();
                FGrid->btnMonitorItemNewClick();
            }));
    connect(btnMonitorItemDel, &QToolButton::clicked, this, guard([this] {
                // Refused states show their message before anything else is looked at.
                if (g_ProtectLevel.load() == plNone) tvMonitorGrid->CommitEdit();
                FGrid->btnMonitorItemDelClick(tvMonitorGrid->SelectedRows());
            }));
    connect(btnMonitorItemCheck, &QToolButton::clicked, this, guard([this] {
                // Same rule as delete: the editor is committed only while protection is off.
                if (g_ProtectLevel.load() == plNone) tvMonitorGrid->CommitEdit();
                FGrid->btnMonitorItemCheckClick();
            }));
    connect(btnMonitorItemUncheck, &QToolButton::clicked, this, guard([this] {
                if (g_ProtectLevel.load() == plNone) tvMonitorGrid->CommitEdit();
                FGrid->btnMonitorItemUncheckClick();
            }));
    connect(btnMonitorItemRefresh, &QToolButton::clicked, this, guard([this] {
                tvMonitorGrid->CommitEdit();
                FGrid->btnMonitorItemRefreshClick();
            }));
    connect(btnMonitorItemSave, &QToolButton::clicked, this, guard([this] {
                tvMonitorGrid->CommitEdit();
                FGrid->btnMonitorItemSaveClick();
            }));

    // The core calls these hooks from elsewhere; each one that touches rows commits the open
    // editor first.
    TConsolePageHooks& h = Window.Core().Hooks;
    h.EndMonitorGridEdit = [this] { tvMonitorGrid->CommitEdit(); };
    h.FocusMonitorGridCheckColumn = [this] {
        tvMonitorGrid->CommitEdit();
        tvMonitorGrid->clearFocus();
        const int row = FGrid->FocusedRow();
        if (row >= 0 && row < FModel->rowCount()) tvMonitorGrid->setCurrentIndex(FModel->index(row, gcCheck));
    };
    h.MonitorItemSaveClick = [this] {
        tvMonitorGrid->CommitEdit();
        // A failed save is thrown as EAbort so the core's caller stops what it was doing.
        if (!FGrid->btnMonitorItemSaveClick()) throw EAbort();
    };
    h.HasWatchedItem = [] { return g_MonitorItems && HasWatchedItem(*g_MonitorItems); };
    h.ShowMonitorItems = [this] { FGrid->ShowMonitorItems(); };
    h.SaveMonitorGrid = [this] {
        tvMonitorGrid->CommitEdit();
        if (!FGrid->SaveMonitorGrid()) throw EAbort();
    };
    h.ProtectQuery = [this] { return RunProtectQuery(); };
    // A dropped folder becomes a new row with the folder as both PathSelect and Path, set through
    // SetText rather than SetChosenPath. It then takes the focus and marks the items modified.
    h.AppendDroppedMonitorDir = [this](const std::string& Dir) {
        tvMonitorGrid->CommitEdit();
        const int row = FGrid->AppendRow();
        FGrid->SetText(row, gcPathSelect, Dir);
        FGrid->SetText(row, gcPath, Dir);
        FGrid->SetFocusedRow(row);
        FModel->FocusRow(row);
        FGrid->SetMonitorItemsModified();
    };
}

// The hooks stay: the core, which holds them, is gone before the window's children are.
TOverviewPage::~TOverviewPage() = default;

// Runs the modal dialog over the global monitor items and config, titled like the window; MyResult
// is returned whatever exec returned.
int TOverviewPage::RunProtectQuery()
{
    TfrmProtectQuery dlg(FWindow.Core().MessageBoxes(), *g_MonitorItems, *g_Config, &FWindow);
    dlg.setWindowTitle(FWindow.windowTitle());
    dlg.exec();
    return dlg.MyResult();
}

// Lays the overview into the window's existing tsOverview page widget, which becomes its parent.
void InstallOverviewPage(TfrmTRHMain& Window)
{
    QWidget* page = Window.Page(TConsolePage::tsOverview);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(new TOverviewPage(Window, page));
}
