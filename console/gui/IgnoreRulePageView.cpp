/*
 * Builds the ignore-rule page and binds it to a TIgnoreRulePage model. Widget events either copy
 * what the user did into Model.View or call a model handler through Run. After each call, Show
 * repaints every widget from Model.View with that widget's signals blocked, so repainting never
 * feeds back into the model. Folder drops find the page object by its object name.
 * InstallFilterPage hooks the page to page fill and to the core's save command.
 */
#include "console/gui/IgnoreRulePageView.h"

#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimeEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "console/IgnoreRulePage.h"
#include "console/gui/Main.h"
#include "console/gui/PageKit.h"

namespace {

// Sets the object name and returns the same pointer, so a widget is made, named and stored in one
// expression; findChild lookups depend on these names.
template <typename T>
T* Named(T* W, const char* Name)
{
    W->setObjectName(Name);
    return W;
}

// Makes a flat tool button with an icon and a UTF-8 tooltip.
QToolButton* SpeedButton(QWidget* Parent, const char* Name, const QIcon& Icon, const char* Tip)
{
    auto* b = Named(new QToolButton(Parent), Name);
    b->setIcon(Icon);
    b->setToolTip(Q(Tip));
    b->setAutoRaise(true);
    return b;
}

// A key or mouse-button press on a flag box marks the page unsaved, whether or not the box then
// changes.
class TPressFilter : public QObject {
public:
    TPressFilter(TIgnoreRulePage& Page, QObject* Parent) : QObject(Parent), FPage(Page) {}
    // Returns false so the press still reaches the box; the model hears of the press before the
    // clicked signal that may follow it.
    bool eventFilter(QObject*, QEvent* Event) override
    {
        if (Event->type() == QEvent::MouseButtonPress || Event->type() == QEvent::KeyPress) FPage.FlagPressed();
        return false;
    }

private:
    TIgnoreRulePage& FPage;
};

// Only the time of day is kept, to whole seconds; the date and milliseconds are dropped.
QTime TimeOf(TDateTime Value)
{
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(Value, y, mo, d, h, mi, s, ms);
    return QTime(h, mi, s);
}

}  // namespace

// The page widget, found by AddDroppedIgnoreDir.
class TFilterPageWidgets : public QObject {
public:
    TFilterPageWidgets(TfrmTRHMain& Window, QWidget* Page);
    void Show();
    void AddDropped(const std::string& Dir);

    // Holds the page's state; its View member is what Show paints.
    TIgnoreRulePage Model;

private:
    // Every model handler goes through here: the core runs it guarded, and Show then repaints the
    // widgets from the model.
    void Run(const std::function<void()>& Fn)
    {
        FCore.RunGuarded(Fn);
        Show();
    }
    void ReadList(QListWidget* W, TListBoxState& State);
    void ShowList(QListWidget* W, const TListBoxState& State);

    TConsoleCore& FCore;
    QLineEdit* edtIgnoreDir;
    QListWidget* lbIgnoreDir;
    QCheckBox* cbIgnoreAll;
    QCheckBox* cbAllowNewDir;
    QCheckBox* cbAllowNewFile;
    QCheckBox* cbAutoProtectNewFile;
    QTimeEdit* edtAutoProtectTime;
    QListWidget* lbIgnoreFile;
    QLineEdit* edtIgnoreFile;
    QCheckBox* cbIncludeSubDir;
    QToolButton* btnAddExcludePattern;
};

TFilterPageWidgets::TFilterPageWidgets(TfrmTRHMain& Window, QWidget* Page)
    : QObject(Page), Model(Window.Core()), FCore(Window.Core())
{
    setObjectName("FilterPage");
    auto* root = new QVBoxLayout(Page);
    root->setContentsMargins(16, 12, 16, 16);
    root->setSpacing(12);
    auto* top = new QHBoxLayout();
    top->addWidget(PageTitle("進階防護設定", Page));
    top->addStretch(1);
    auto* tip = Named(new QLabel(Page), "lblIgnoreSettingsSaveTip");
    tip->setStyleSheet("color: #d01c1c; font-weight: bold; font-size: 14px;");
    tip->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Set once here from the core's unsaved flag; Show does not touch this label.
    tip->setText(FCore.NeedSaveIgnoreSettings ? Q(cUnsavedMark) : QString());
    top->addWidget(tip);
    root->addLayout(top);

    auto* columns = new QHBoxLayout();
    columns->setSpacing(12);

    // The directories and their flags.
    QFrame* dirs = PageSection("進階目錄設定", "lblDirectorySetting", Page);
    // The cast relies on PageSection's frame carrying a vertical layout.
    auto* dl = static_cast<QVBoxLayout*>(dirs->layout());
    auto* dirRow = new QHBoxLayout();
    dirRow->setSpacing(4);
    edtIgnoreDir = Named(new QLineEdit(dirs), "edtIgnoreDir");
    edtIgnoreDir->setPlaceholderText(Q("輸入或選擇目錄，按 Enter 新增"));
    auto* btnBrowse = SpeedButton(dirs, "btnBrowseIgnoreDir", FolderIcon(), "瀏覽...");
    btnAddExcludePattern = SpeedButton(dirs, "btnAddExcludePattern", PlusIcon(), "新增目錄設定");
    auto* btnDelExcludePattern = SpeedButton(dirs, "btnDelExcludePattern", MinusIcon(), "刪除選取的目錄設定");
    dirRow->addWidget(edtIgnoreDir, 1);
    dirRow->addWidget(btnBrowse);
    dirRow->addWidget(btnAddExcludePattern);
    dirRow->addWidget(btnDelExcludePattern);
    dl->addLayout(dirRow);
    lbIgnoreDir = Named(new QListWidget(dirs), "lbIgnoreDir");
    lbIgnoreDir->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lbIgnoreDir->setStyleSheet("QListWidget::item { padding: 2px 4px; }");
    dl->addWidget(lbIgnoreDir, 1);
    cbIgnoreAll = Named(new QCheckBox(Q("不防護此目錄"), dirs), "cbIgnoreAll");
    cbAllowNewDir = Named(new QCheckBox(Q("允許新目錄異動"), dirs), "cbAllowNewDir");
    cbAllowNewFile = Named(new QCheckBox(Q("允許新檔案異動"), dirs), "cbAllowNewFile");
    cbAutoProtectNewFile =
        Named(new QCheckBox(Q("自動防護新目錄/檔案，在以下時間執行:"), dirs), "cbAutoProtectNewFile");
    edtAutoProtectTime = Named(new QTimeEdit(dirs), "edtAutoProtectTime");
    edtAutoProtectTime->setDisplayFormat("HH:mm");
    // Stays disabled until Show applies View.AutoProtectTimeEnabled.
    edtAutoProtectTime->setEnabled(false);
    edtAutoProtectTime->setMinimumWidth(90);
    dl->addWidget(cbIgnoreAll);
    dl->addWidget(cbAllowNewDir);
    dl->addWidget(cbAllowNewFile);
    auto* autoRow = new QHBoxLayout();
    autoRow->addWidget(cbAutoProtectNewFile);
    autoRow->addWidget(edtAutoProtectTime);
    autoRow->addStretch(1);
    dl->addLayout(autoRow);
    columns->addWidget(dirs, 1);

    // The patterns of the shown rule.
    QFrame* files = PageSection("不防護檔案類型", "lblIgnoreFileSetting", Page);
    auto* fl = static_cast<QVBoxLayout*>(files->layout());
    auto* fileRow = new QHBoxLayout();
    fileRow->setSpacing(4);
    edtIgnoreFile = Named(new QLineEdit(files), "edtIgnoreFile");
    edtIgnoreFile->setPlaceholderText(Q("例如 *.jpg，按 Enter 新增"));
    auto* btnAddIgnoreFile = SpeedButton(files, "btnAddIgnoreFile", PlusIcon(), "新增檔案類型");
    auto* btnDelIgnoreFile = SpeedButton(files, "btnDelIgnoreFile", MinusIcon(), "刪除選取的檔案類型");
    fileRow->addWidget(edtIgnoreFile, 1);
    fileRow->addWidget(btnAddIgnoreFile);
    fileRow->addWidget(btnDelIgnoreFile);
    fl->addLayout(fileRow);
    lbIgnoreFile = Named(new QListWidget(files), "lbIgnoreFile");
    lbIgnoreFile->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lbIgnoreFile->setStyleSheet("QListWidget::item { padding: 2px 4px; }");
    fl->addWidget(lbIgnoreFile, 1);
    cbIncludeSubDir = Named(new QCheckBox(Q("套用不防護檔案類型設定至子目錄"), files), "cbIncludeSubDir");
    fl->addWidget(cbIncludeSubDir);
    auto* example = new QFrame(files);
    example->setObjectName("pnlExample");
    example->setStyleSheet("#pnlExample { background: #f6f8fb; border: 1px solid #dde3ea; border-radius: 3px; }"
                           "QLabel { border: none; color: #4a5868; }");
    auto* el = new QVBoxLayout(example);
    el->setContentsMargins(10, 6, 10, 8);
    el->setSpacing(2);
    const std::pair<const char*, const char*> texts[] = {{"lblExample", "範例與說明:"},
                                                         {"lblExampleDesc1", "* : 所有檔案"},
                                                         {"lblExampleDesc2", "*.jpg : 有副檔名且為jpg的檔案"},
                                                         {"lblExampleDesc3", "abc.* : 檔名為abc且副檔名不限的檔案"}};
    for (const auto& [name, text] : texts) el->addWidget(Named(new QLabel(Q(text), example), name));
    fl->addWidget(example);
    columns->addWidget(files, 1);
    root->addLayout(columns, 1);

    auto* bottom = new QHBoxLayout();
    bottom->addStretch(1);
    auto* btnSaveFilter = Named(new QPushButton(Q("儲存設定"), Page), "btnSaveFilter");
    StylePrimaryButton(btnSaveFilter);
    bottom->addWidget(btnSaveFilter);
    root->addLayout(bottom);

    // The state commands leave cbIgnoreAll disabled while protecting.
    cbIgnoreAll->setEnabled(FCore.IgnoreAllEnabled());

    // Every keystroke goes to the model, and Show then repaints the page from the model's answer.
    connect(edtIgnoreDir, &QLineEdit::textChanged, this,
            [this](const QString& t) { Run([&] { Model.edtIgnoreDirChange(S(t)); }); });
    connect(edtIgnoreDir, &QLineEdit::returnPressed, btnAddExcludePattern, &QToolButton::click);
    connect(btnBrowse, &QToolButton::clicked, this, [this] {
        // With no dialog service the button does nothing. An empty answer, as from a cancelled
        // dialog, leaves the edit as it was. A chosen folder reaches the model through
        // textChanged.
        if (!FCore.FileDialogs()) return;
        const std::string dir = FCore.FileDialogs()->ChooseDirectory("進階目錄設定", S(edtIgnoreDir->text()));
        if (!dir.empty()) edtIgnoreDir->setText(Q(dir));
    });
    connect(btnAddExcludePattern, &QToolButton::clicked, this, [this] { Run([&] { Model.btnAddExcludePatternClick(); }); });
    connect(btnDelExcludePattern, &QToolButton::clicked, this, [this] { Run([&] { Model.btnDelExcludePatternClick(); }); });
    // Copies the widget's selection into the model before the handler runs, since the model knows
    // only what ReadList gives it. Both signals are connected, so one click may run this twice.
    auto dirsChanged = [this] {
        ReadList(lbIgnoreDir, Model.View.Dirs);
        Run([&] { Model.lbIgnoreDirClick(); });
    };
    connect(lbIgnoreDir, &QListWidget::itemSelectionChanged, this, dirsChanged);
    connect(lbIgnoreDir, &QListWidget::currentRowChanged, this, dirsChanged);
    auto filesChanged = [this] {
        ReadList(lbIgnoreFile, Model.View.Files);
        Run([&] { Model.lbIgnoreFileClick(); });
    };
    connect(lbIgnoreFile, &QListWidget::itemSelectionChanged, this, filesChanged);
    connect(lbIgnoreFile, &QListWidget::currentRowChanged, this, filesChanged);
    // Only stored, with no Run and no Show, so typing a pattern does not repaint the page.
    connect(edtIgnoreFile, &QLineEdit::textChanged, this, [this](const QString& t) { Model.View.IgnoreFile = S(t); });
    connect(edtIgnoreFile, &QLineEdit::returnPressed, btnAddIgnoreFile, &QToolButton::click);
    connect(btnAddIgnoreFile, &QToolButton::clicked, this, [this] { Run([&] { Model.btnAddIgnoreFileClick(); }); });
    connect(btnDelIgnoreFile, &QToolButton::clicked, this, [this] {
        // The selection is read again here, so the delete acts on what is selected at that moment.
        ReadList(lbIgnoreFile, Model.View.Files);
        Run([&] { Model.btnDelIgnoreFileClick(); });
    });
    // One filter serves all five boxes; as a child of this object, it is deleted with it.
    auto* press = new TPressFilter(Model, this);
    const std::pair<QCheckBox*, TIgnoreFlag> flags[] = {{cbIgnoreAll, TIgnoreFlag::IgnoreAll},
                                                        {cbAllowNewDir, TIgnoreFlag::AllowNewDir},
                                                        {cbAllowNewFile, TIgnoreFlag::AllowNewFile},
                                                        {cbAutoProtectNewFile, TIgnoreFlag::AutoProtectNewFile},
                                                        {cbIncludeSubDir, TIgnoreFlag::IncludeSubDir}};
    for (const auto& [box, flag] : flags) {
        box->installEventFilter(press);
        // An init-capture is used because a C++17 lambda cannot capture a structured binding;
        // clicked carries the new checked state.
        connect(box, &QCheckBox::clicked, this, [this, f = flag](bool on) { Run([&] { Model.FlagClick(f, on); }); });
    }
    connect(edtAutoProtectTime, &QTimeEdit::timeChanged, this, [this](const QTime& t) {
        // The picker holds a date and a time; only its time of day is edited here.
        const TDateTime date = static_cast<double>(static_cast<long long>(Model.View.AutoProtectTime));
        Run([&] { Model.edtAutoProtectTimeChange(date + EncodeTime(t.hour(), t.minute(), 0, 0)); });
    });
    connect(btnSaveFilter, &QPushButton::clicked, this, [this] { Run([&] { Model.btnSaveFilterClick(); }); });
}

void TFilterPageWidgets::ReadList(QListWidget* W, TListBoxState& State)
{
    // -1 when no row is current.
    State.Current = W->currentRow();
    // Selected is sized to the model's lines, and the loop stops at the shorter of the widget and
    // the model, so neither is indexed past its end when they are out of step.
    State.Selected.assign(State.Lines.size(), false);
    for (int i = 0; i < W->count() && i < State.Count(); ++i) State.Selected[i] = W->item(i)->isSelected();
}

void TFilterPageWidgets::ShowList(QListWidget* W, const TListBoxState& State)
{
    // Blocked so that rebuilding and selecting do not run dirsChanged or filesChanged and call
    // back into the model.
    QSignalBlocker block(W);
    bool same = W->count() == State.Count();
    for (int i = 0; same && i < W->count(); ++i) same = W->item(i)->text() == Q(State.Lines[i]);
    // The list is rebuilt only when a line differs, so an unchanged list keeps its items and
    // scroll position.
    if (!same) {
        W->clear();
        for (const std::string& l : State.Lines) W->addItem(Q(l));
    }
    // NoUpdate moves the current row without touching the selection, which the loop below sets
    // from State line by line.
    W->setCurrentRow(State.Current, QItemSelectionModel::NoUpdate);
    for (int i = 0; i < W->count(); ++i) {
        W->item(i)->setSelected(State.IsSelected(i));
        // The current line shows in bold also while the list has no focus.
        QFont f = W->font();
        f.setBold(i == State.Current);
        W->item(i)->setFont(f);
    }
}

void TFilterPageWidgets::Show()
{
    const TIgnoreRuleView& v = Model.View;
    ShowList(lbIgnoreDir, v.Dirs);
    ShowList(lbIgnoreFile, v.Files);
    auto text = [](QLineEdit* e, const std::string& t) {
        // Skipped when the text is equal, so the cursor is not reset while the user types.
        // Otherwise the text is set with signals blocked, so textChanged does not go back to the
        // model.
        if (e->text() == Q(t)) return;
        QSignalBlocker block(e);
        e->setText(Q(t));
    };
    text(edtIgnoreDir, v.IgnoreDir);
    text(edtIgnoreFile, v.IgnoreFile);
    const std::pair<QCheckBox*, bool> boxes[] = {{cbIgnoreAll, v.IgnoreAll},
                                                 {cbAllowNewDir, v.AllowNewDir},
                                                 {cbAllowNewFile, v.AllowNewFile},
                                                 {cbAutoProtectNewFile, v.AutoProtectNewFile},
                                                 {cbIncludeSubDir, v.IncludeSubDir}};
    for (const auto& [box, on] : boxes) {
        QSignalBlocker block(box);
        box->setChecked(on);
    }
    // Blocked so that setting the time does not send timeChanged back to the model.
    QSignalBlocker block(edtAutoProtectTime);
    edtAutoProtectTime->setTime(TimeOf(v.AutoProtectTime));
    edtAutoProtectTime->setEnabled(v.AutoProtectTimeEnabled);
}

void TFilterPageWidgets::AddDropped(const std::string& Dir)
{
    // Into the edit as a typed or browsed name goes, through its change handler: the rule of that
    // name is shown, or the flags are cleared for a new one, before the add takes them.
    edtIgnoreDir->setText(Q(Dir));
    btnAddExcludePattern->click();
}

void InstallFilterPage(TfrmTRHMain& Window)
{
    // The widgets object is a child of the page and lives as long as the page does.
    QWidget* page = Window.Page(TConsolePage::tsFilter);
    auto* w = new TFilterPageWidgets(Window, page);
    // Each time the page is shown, the model is filled anew and then painted.
    Window.SetPageFill(TConsolePage::tsFilter, [w] {
        w->Model.nbFilterFill();
        w->Show();
    });
    // Lets the core trigger this page's save and repaint through its hook.
    Window.Core().Hooks.SaveIgnoreSettingsClick = [w] {
        w->Model.btnSaveFilterClick();
        w->Show();
    };
}

void AddDroppedIgnoreDir(TfrmTRHMain& Window, const std::string& Dir)
{
    // Searches direct children only, by the name the constructor set; without the page object, the
    // drop is ignored.
    if (auto* w = Window.Page(TConsolePage::tsFilter)->findChild<TFilterPageWidgets*>("FilterPage", Qt::FindDirectChildrenOnly))
        w->AddDropped(Dir);
}
