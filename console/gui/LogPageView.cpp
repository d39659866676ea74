/*
 * Shows the monitor log as a paged table. TLogPage keeps the records and the paging. TLogGridModel
 * exposes the current records to a QTableView; when the page calls RecordsShown, it resets and
 * signals, and the widget then updates the record label and selects the first row. THost gives the
 * page the console's message boxes, file dialogs, protection state and folder opening. Buttons and
 * menu items reach TLogPage handlers through the core's RunGuarded.
 */
#include "console/gui/LogPageView.h"

#include <QBrush>
#include <QDesktopServices>
#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QStyledItemDelegate>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "console/gui/Main.h"
#include "console/gui/PageKit.h"
#include "engine/EngineState.h"
#include "engine/MonitorItems.h"

namespace {

// A grid column: its object name, header caption and starting width in pixels.
struct TColumn {
    const char* Name;
    const char* Caption;
    int Width;
};
constexpr TColumn cColumns[] = {
    {"tvLogGridMonitorName", "防護名稱", 142},      {"tvLogGridAlertTime", "異動時間", 121},
    {"tvLogGridAlterResource", "異動檔案/異動目錄", 194}, {"tvLogGridIsDir", "目錄", 29},
    {"tvLogGridAction", "動作", 91},               {"tvLogGridProtectFlag", "防護狀態", 55},
    {"tvLogGridReverseStatus", "還原狀態", 64},       {"tvLogGridDesc", "說明", 316},
    {"tvLogGridSuspiciousIP", "可疑 IP", 193},
};
// Must equal the number of entries in cColumns, which headerData and the width loop index by
// column.
constexpr int cColumnCount = 9;

// One font object for every cell: building one per cell costs a font lookup each time.
const QFont& GridFont()
{
    // Built once, on first use, and shared by every later call.
    static const QFont f = [] {
        QFont font(QString::fromUtf8("新細明體"));
        font.setPointSize(9);
        return font;
    }();
    return f;
}

// The changed item and the description are cut in the middle, so the file name at their end stays
// readable at the columns' widths; the cell's tooltip holds the whole text.
class TMiddleElideDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* Option, const QModelIndex& Index) const override
    {
        QStyledItemDelegate::initStyleOption(Option, Index);
        // Only the elide mode differs from the default drawing.
        Option->textElideMode = Qt::ElideMiddle;
    }
};

class TDesktopFolderOpener : public IFolderOpener {
public:
    // Passes the folder to the desktop's default handler as a local file URL.
    void OpenFolder(const std::string& Folder) override
    {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(Folder)));
    }
};

}  // namespace

TLogGridModel::TLogGridModel(TLogPage& Page, QObject* Parent) : QAbstractTableModel(Parent), FPage(Page) {}

int TLogGridModel::rowCount(const QModelIndex& Parent) const
{
    // A flat table: only the invisible root has rows, one per record FPage holds.
    return Parent.isValid() ? 0 : static_cast<int>(FPage.Records().size());
}

int TLogGridModel::columnCount(const QModelIndex& Parent) const
{
    return Parent.isValid() ? 0 : cColumnCount;
}

QVariant TLogGridModel::data(const QModelIndex& Index, int Role) const
{
    // A row past the record count gives an empty value.
    if (!Index.isValid() || Index.row() >= rowCount()) return {};
    const TMonitorLogRecord& r = FPage.Records()[static_cast<size_t>(Index.row())];
    switch (Role) {
    case Qt::DisplayRole:
    // The tooltip carries the same text, so a cell elided in the grid can still be read whole.
    case Qt::ToolTipRole: return QString::fromStdString(LogCellText(r, Index.column()));
    case Qt::BackgroundRole:
        // A failed restore paints the whole row red; other rows keep the default background.
        if (IsRestoreFailed(r)) return QBrush(QColor(255, 0, 0));
        return {};
    case Qt::FontRole: return GridFont();
    default: return {};
    }
}

QVariant TLogGridModel::headerData(int Section, Qt::Orientation Orientation, int Role) const
{
    if (Orientation != Qt::Horizontal || Section < 0 || Section >= cColumnCount) return {};
    if (Role == Qt::DisplayRole) return QString::fromUtf8(cColumns[Section].Caption);
    if (Role == Qt::FontRole) return GridFont();
    return {};
}

void TLogGridModel::RecordsShown()
{
    // The empty reset makes the view drop and reread every row; Shown then lets the widget refresh
    // the label and the current row.
    beginResetModel();
    endResetModel();
    emit Shown();
}

// ---------------------------------------------------------------------------------------------

class TLogPageWidget::THost : public ILogPageHost {
public:
    // Adapts TLogPage's host calls to the console: messages, dialogs, the program directory and
    // the global protection state.
    explicit THost(TfrmTRHMain& Window) : W(Window) {}
    void ShowInfo(const std::string& Text) override { W.Core().MessageBoxes().Information(Text); }
    void ShowError(const std::string& Text) override { W.Core().MessageBoxes().Error(Text); }
    bool ChooseExportFile(const std::string& StartDir, std::string& FileName) override
    {
        // False when there is no dialog service or the user cancels, which gives an empty name.
        IFileDialogs* d = W.Core().FileDialogs();
        if (!d) return false;
        FileName = d->ChooseSaveFile("匯出CSV檔", StartDir, "*.csv (*.csv)", "csv");
        return !FileName.empty();
    }
    std::string ProgramDir() const override { return W.Core().ProgramDir(); }
    TProtectLevel ProtectLevel() const override { return g_ProtectLevel; }
    std::vector<TLogProtectedDir> ProtectedDirs() const override
    {
        std::vector<TLogProtectedDir> dirs;
        // No monitor list gives an empty result, and null items are skipped.
        for (int i = 0; g_MonitorItems && i < g_MonitorItems->Count(); ++i)
            if (const TMonitorItem* mi = g_MonitorItems->Item(i)) dirs.push_back({mi->WatchPath(), mi->IsWatching()});
        return dirs;
    }
    bool AskYesNo(const std::string& Text) override
    {
        return W.Core().MessageBoxes().Confirm(Text, TMsgDlgButtons::mbYesNo) == TModalResult::mrYes;
    }
    void OpenFolder(const std::string& Folder) override { Opener->OpenFolder(Folder); }
    // Service mode reloads "Monitor.log", which the protection service writes, under the log
    // lock; local mode shows what is in memory.
    void BeforeLogRefresh() override { W.Core().BeforeLogRefresh(); }

    TfrmTRHMain& W;
    TDesktopFolderOpener Desktop;
    // Points to Desktop unless SetFolderOpener swaps it.
    IFolderOpener* Opener = &Desktop;
};

TLogPageWidget::TLogPageWidget(TfrmTRHMain& Window, QWidget* Parent)
    : QWidget(Parent), FWindow(Window), FHost(std::make_unique<THost>(Window))
{
    setObjectName("LogPage");
    TConsoleCore& core = Window.Core();
    // The console makes the log at FormCreate, after the pages are installed.
    FLog = std::make_unique<TLogPage>([] { return g_MonitorLog; }, *FHost, core.FNowLogEndIndex,
                                      core.FIsShowedMonitorLog);

    btnFirstLog = SpeedBarButton(this, "btnFirstLog", "第一筆", "第一頁", QStyle::SP_MediaSkipBackward);
    btnPreLog = SpeedBarButton(this, "btnPreLog", "前頁", "上一頁", QStyle::SP_MediaSeekBackward);
    btnNextLog = SpeedBarButton(this, "btnNextLog", "下頁", "下一頁", QStyle::SP_MediaSeekForward);
    btnLastLog = SpeedBarButton(this, "btnLastLog", "最末筆", "最後頁", QStyle::SP_MediaSkipForward);
    btnLogRefresh = SpeedBarButton(this, "btnLogRefresh", "重新整理", "重讀", QStyle::SP_BrowserReload);
    btnExportExcel = SpeedBarButton(this, "btnExportExcel", "匯出 Excel", "匯出CSV檔", QStyle::SP_DialogSaveButton);
    lblRecInfo = new QLabel(this);
    lblRecInfo->setObjectName("lblRecInfo");
    lblRecInfo->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lblRecInfo->setStyleSheet("color: rgb(0, 0, 255); font-weight: bold;");

    auto* bar = new QHBoxLayout;
    for (QToolButton* b : {btnFirstLog, btnPreLog, btnNextLog, btnLastLog, btnLogRefresh, btnExportExcel}) bar->addWidget(b);
    bar->addStretch(1);
    bar->addWidget(lblRecInfo);

    // The model is built on FLog and is then handed back to it, so FLog must exist first; the
    // model is a child of this widget.
    FModel = new TLogGridModel(*FLog, this);
    FLog->SetView(FModel);
    tvLogGrid = new QTableView(this);
    tvLogGrid->setObjectName("tvLogGrid");
    tvLogGrid->setModel(FModel);
    tvLogGrid->setWordWrap(false);  // rows of one line: long texts end in "…"
    tvLogGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tvLogGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    tvLogGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    tvLogGrid->setSortingEnabled(false);
    tvLogGrid->horizontalHeader()->setSectionsMovable(false);
    tvLogGrid->horizontalHeader()->setHighlightSections(false);
    tvLogGrid->verticalHeader()->setVisible(false);
    tvLogGrid->verticalHeader()->setDefaultSectionSize(20);
    for (int c = 0; c < cColumnCount; ++c) tvLogGrid->setColumnWidth(c, cColumns[c].Width);
    // Columns 2 and 7 are the changed item and the description.
    for (int c : {2, 7}) tvLogGrid->setItemDelegateForColumn(c, new TMiddleElideDelegate(tvLogGrid));
    // The grid's font falls back to another CJK face here, wider than the one the widths were
    // made for: the time must stay readable whole.
    const int timeWidth = QFontMetrics(GridFont()).horizontalAdvance("2026-12-16 00:00:00") + 12;
    // Uses the wider of the set width and a sample time's advance plus 12 pixels of padding.
    tvLogGrid->setColumnWidth(1, std::max(cColumns[1].Width, timeWidth));

    pmLog = new QMenu(this);
    pmLog->setObjectName("pmLog");
    miOpenAlterDir = pmLog->addAction(QString::fromUtf8("開啟-異動項目目錄"));
    miOpenAlterDir->setObjectName("miOpenAlterDir");
    miOpenQuarantineDir = pmLog->addAction(QString::fromUtf8("開啟-說明項目目錄"));
    miOpenQuarantineDir->setObjectName("miOpenQuarantineDir");
    // Both items act on the focused row: with none (an empty page) they are greyed out.
    connect(pmLog, &QMenu::aboutToShow, this, [this] {
        const bool row = FocusedRow() >= 0;
        miOpenAlterDir->setEnabled(row);
        miOpenQuarantineDir->setEnabled(row);
    });
    tvLogGrid->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tvLogGrid, &QWidget::customContextMenuRequested, this, [this](const QPoint& At) {
        const QModelIndex i = tvLogGrid->indexAt(At);
        // A right-click on a row first makes that row current, so the menu acts on it; a
        // right-click off the rows leaves the current row as it was.
        if (i.isValid()) tvLogGrid->setCurrentIndex(i);
        pmLog->popup(tvLogGrid->viewport()->mapToGlobal(At));
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addLayout(bar);
    layout->addWidget(tvLogGrid, 1);

    connect(FModel, &TLogGridModel::Shown, this, [this] {
        lblRecInfo->setText(QString::fromStdString(FLog->RecInfo()));
        // Each new page starts with its first row focused, which the context menu needs; an empty
        // page has no focused row.
        if (FModel->rowCount() > 0) tvLogGrid->setCurrentIndex(FModel->index(0, 0));
    });
    // Turns a TLogPage handler into a slot that runs it under the core's guard.
    auto guard = [this](void (TLogPage::*Fn)()) {
        return [this, Fn] { FWindow.Core().RunGuarded([&] { (FLog.get()->*Fn)(); }); };
    };
    connect(btnFirstLog, &QToolButton::clicked, this, guard(&TLogPage::btnFirstLogClick));
    connect(btnPreLog, &QToolButton::clicked, this, guard(&TLogPage::btnPreLogClick));
    connect(btnNextLog, &QToolButton::clicked, this, guard(&TLogPage::btnNextLogClick));
    connect(btnLastLog, &QToolButton::clicked, this, guard(&TLogPage::btnLastLogClick));
    connect(btnLogRefresh, &QToolButton::clicked, this, guard(&TLogPage::btnLogRefreshClick));
    connect(btnExportExcel, &QToolButton::clicked, this, guard(&TLogPage::btnExportExcelClick));
    connect(miOpenAlterDir, &QAction::triggered, this,
            [this] { FWindow.Core().RunGuarded([&] { FLog->miOpenAlterDirClick(FocusedRow()); }); });
    connect(miOpenQuarantineDir, &QAction::triggered, this,
            [this] { FWindow.Core().RunGuarded([&] { FLog->miOpenQuarantineDirClick(FocusedRow()); }); });

    // Showing the page lets TLogPage fill the grid.
    Window.SetPageFill(TConsolePage::tsLog, [this] { FLog->nbLogClick(); });
}

// Defined here, where THost is complete, as std::unique_ptr needs in order to destroy it.
TLogPageWidget::~TLogPageWidget() = default;

void TLogPageWidget::SetFolderOpener(IFolderOpener* Opener)
{
    // Null restores the desktop opener.
    FHost->Opener = Opener ? Opener : &FHost->Desktop;
}

int TLogPageWidget::FocusedRow() const
{
    const QModelIndex i = tvLogGrid->currentIndex();
    // -1 when nothing is current, as on an empty page.
    return i.isValid() ? i.row() : -1;
}

void InstallLogPage(TfrmTRHMain& Window)
{
    QWidget* page = Window.Page(TConsolePage::tsLog);
    // The widget is parented to the page, which owns and deletes it.
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(new TLogPageWidget(Window, page));
}
