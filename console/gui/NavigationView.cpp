/*
 * Builds the left navigation list that takes the place of the window's placeholder. The list marks
 * the item of the shown page with an arrow, bolds the item under the mouse and sends clicks to the
 * window's nb*Click handlers. An application-wide event filter also takes local folders dragged
 * anywhere into the window and hands them to DropFolders. The folders are added to the monitor
 * grid through a core hook on the overview page, or as ignore folders on other pages.
 * InstallNavigation creates the bar and sets the window's page-marking and about callbacks, the
 * core's page hooks and the drop filter.
 */
#include "console/gui/NavigationView.h"

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QPainter>
#include <QUrl>

#include "console/gui/About.h"
#include "console/gui/IgnoreRulePageView.h"
#include "console/gui/Main.h"
#include "console/gui/QtServices.h"
#include "engine/EngineState.h"

namespace {

// Captions are UTF-8 text.
QString Q(const char* Utf8) { return QString::fromUtf8(Utf8); }

// Image 0 of the bar: a small arrow beside the item whose page is shown.
QIcon MarkerIcon()
{
    return QIcon(DrawnPixmap(16, 16, [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x1d, 0x5a, 0x9c));
        QPolygonF a;
        a << QPointF(4, 2.5) << QPointF(13, 8) << QPointF(4, 13.5);
        p.drawPolygon(a);
    }));
}

// Nothing is drawn on it; unmarked items still carry a 16x16 icon, so every caption starts at the
// same indent.
QIcon NoIcon()
{
    return QIcon(DrawnPixmap(16, 16, [](QPainter&) {}));
}

// Pages with no navigation item, and any value outside the switch, give nullopt; updater, about
// and exit have no page.
std::optional<TNavItem> ItemOfPage(TConsolePage P)
{
    switch (P) {
    case TConsolePage::tsOverview: return TNavItem::nbOverview;
    case TConsolePage::tsLog: return TNavItem::nbLog;
    case TConsolePage::tsMail: return TNavItem::nbMail;
    case TConsolePage::tsSyslog: return TNavItem::nbSyslog;
    case TConsolePage::tsSysConfig: return TNavItem::nbSysConfig;
    case TConsolePage::tsFilter: return TNavItem::nbFilter;
    case TConsolePage::tsSystemMsg: return TNavItem::nbSystemMsg;
    }
    return std::nullopt;
}

// The local paths of a drag, whole; nothing when it carries anything but local files.
std::vector<std::string> LocalPaths(const QMimeData* Mime)
{
    std::vector<std::string> out;
    if (!Mime || !Mime->hasUrls()) return out;
    for (const QUrl& u : Mime->urls()) {
        if (!u.isLocalFile()) return {};
        out.push_back(u.toLocalFile().toStdString());
    }
    return out;
}

// Takes the window's folder drops wherever they land inside it, before a child that accepts
// drops of its own (a line edit would take the path as text).
class TDropFilter : public QObject {
public:
    // Parented to the window, so it is destroyed with it.
    TDropFilter(TfrmTRHMain& Window) : QObject(&Window), FWindow(Window) {}

    // Handles only drag enter, move and drop on widgets inside this window. A drag of local paths
    // is accepted as a copy and consumed, so the child under the mouse never sees it, and a drop
    // is handed to WMDropFiles. Anything else returns false and reaches the child as usual.
    bool eventFilter(QObject* Obj, QEvent* Event) override
    {
        const QEvent::Type t = Event->type();
        if (t != QEvent::DragEnter && t != QEvent::DragMove && t != QEvent::Drop) return false;
        auto* w = qobject_cast<QWidget*>(Obj);
        if (!w || w->window() != &FWindow) return false;
        auto* drop = static_cast<QDropEvent*>(Event);
        const std::vector<std::string> names = LocalPaths(drop->mimeData());
        if (names.empty()) return false;
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        if (t == QEvent::Drop) WMDropFiles(FWindow, names);
        return true;
    }

private:
    TfrmTRHMain& FWindow;
};

}  // namespace

// Each NavItems entry becomes a list item holding its enum value in UserRole and its name in
// UserRole + 1; NavItem finds items by UserRole. With no selection and no focus, the arrow alone
// shows the current page.
TNavigationBar::TNavigationBar(TfrmTRHMain& Window) : QListWidget(&Window), FWindow(Window)
{
    setObjectName("nbFunction");
    setMouseTracking(true);
    setIconSize(QSize(16, 16));
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setDragEnabled(false);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setStyleSheet("QListWidget#nbFunction { background: white; border: 1px solid #c9d3df; outline: 0; }"
                  "QListWidget#nbFunction::item { padding: 6px 4px; color: #1d2f44; border-bottom: 1px solid #eef2f6; }"
                  "QListWidget#nbFunction::item:hover { background: #e8f0fa; }");
    QFont f = font();
    f.setFamilies({"Tahoma", "Noto Sans CJK TC", "DejaVu Sans"});
    f.setPixelSize(16);
    setFont(f);
    for (const TNavItemInfo& info : NavItems()) {
        auto* it = new QListWidgetItem(NoIcon(), Q(info.Caption), this);
        it->setData(Qt::UserRole, static_cast<int>(info.Item));
        it->setData(Qt::UserRole + 1, QString::fromLatin1(info.Name));
    }
    MarkNavItem(TNavItem::nbOverview);
    connect(this, &QListWidget::itemClicked, this, [this](QListWidgetItem* it) {
        ClickItem(static_cast<TNavItem>(it->data(Qt::UserRole).toInt()));
    });
    connect(this, &QListWidget::itemEntered, this, [this](QListWidgetItem* it) { HoverItem(it); });
}

QListWidgetItem* TNavigationBar::NavItem(TNavItem Item) const
{
    for (int i = 0; i < count(); ++i)
        if (item(i)->data(Qt::UserRole).toInt() == static_cast<int>(Item)) return item(i);
    return nullptr;
}

// FMarker decides which item gets image 0. NavItem is not checked for null, as the constructor
// made one item for every NavItems entry.
void TNavigationBar::MarkNavItem(TNavItem Item)
{
    FMarker.Mark(Item);
    for (const TNavItemInfo& info : NavItems())
        NavItem(info.Item)->setIcon(FMarker.ImageIndex(info.Item) == 0 ? MarkerIcon() : NoIcon());
}

void TNavigationBar::ClickItem(TNavItem Item)
{
    switch (Item) {
    case TNavItem::nbOverview: FWindow.nbOverviewClick(); break;
    case TNavItem::nbLog: FWindow.nbLogClick(); break;
    case TNavItem::nbMail: FWindow.nbMailClick(); break;
    case TNavItem::nbFilter: FWindow.nbFilterClick(); break;
    case TNavItem::nbSyslog: FWindow.nbSyslogClick(); break;
    case TNavItem::nbSysConfig: FWindow.nbSysConfigClick(); break;
    case TNavItem::nbSystemMsg: FWindow.nbSystemMsgClick(); break;
    case TNavItem::nbUpdater: FWindow.nbUpdaterClick(); break;
    case TNavItem::nbAbout: FWindow.nbAboutClick(); break;
    case TNavItem::nbExit: FWindow.nbExitClick(); break;
    }
}

// Each item's font is rebuilt from the list's font, so passing nullptr leaves none bold.
void TNavigationBar::HoverItem(QListWidgetItem* Item)
{
    // The item under the mouse in bold.
    for (int i = 0; i < count(); ++i) {
        QFont f = font();
        f.setBold(item(i) == Item);
        item(i)->setFont(f);
    }
}

void TNavigationBar::leaveEvent(QEvent* Event)
{
    HoverItem(nullptr);
    QListWidget::leaveEvent(Event);
}

void WMDropFiles(TfrmTRHMain& Window, const std::vector<std::string>& Names)
{
    // Only the overview and filter pages are told apart; any other page is passed as Other.
    const TConsolePage active = Window.ActivePage();
    const TDropPage page = active == TConsolePage::tsOverview ? TDropPage::Overview
                           : active == TConsolePage::tsFilter ? TDropPage::Filter
                                                              : TDropPage::Other;
    TConsoleCore& core = Window.Core();
    core.RunGuarded([&] {
        // Drops count as allowed only while the protection level is plNone. Folders go to the grid
        // hook on the overview page when it is set, and to AddDroppedIgnoreDir otherwise.
        DropFolders(Names, page, g_ProtectLevel == plNone,
                    [&](const std::string& Dir) {
                        if (page == TDropPage::Overview) {
                            if (core.Hooks.AppendDroppedMonitorDir) core.Hooks.AppendDroppedMonitorDir(Dir);
                        } else {
                            AddDroppedIgnoreDir(Window, Dir);
                        }
                    },
                    core.MessageBoxes());
    });
}

void InstallNavigation(TfrmTRHMain& Window)
{
    // The window's placeholder list goes when the loop next runs: out of sight and out of finds now.
    if (auto* old = Window.findChild<QListWidget*>("nbFunction")) {
        old->hide();
        old->setObjectName(QString());
    }
    auto* bar = new TNavigationBar(Window);
    Window.SetNavigation(bar);
    Window.OnMarkNavItem = [bar](TConsolePage P) {
        if (auto item = ItemOfPage(P)) bar->MarkNavItem(*item);
    };
    Window.OnAbout = [&Window] { ShowAboutBox(&Window); };
    TConsolePageHooks& hooks = Window.Core().Hooks;
    hooks.OpenOverviewPage = [&Window] { Window.nbOverviewClick(); };
    hooks.OpenSysConfigPage = [&Window] { Window.nbSysConfigClick(); };
    // Folders dragged from a file manager; no message filter to open on Linux.
    Window.setAcceptDrops(true);
    // Installed on the application, the filter sees drag events for every widget before the
    // widget's own handlers do.
    qApp->installEventFilter(new TDropFilter(Window));
}
