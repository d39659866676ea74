#include "updater/gui/UpdateMain.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QFrame>
#include <QLabel>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTimer>

#include <climits>

#include "platform/qt/QtTexts.h"
#include "updater/gui/AskUpdateMsg.h"

namespace {

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// The welcome page: shown as rich text, nothing loaded from anywhere (no images, no style sheets,
// no local files), links not followed.
class TWelcomeBrowser : public QTextBrowser {
public:
    using QTextBrowser::QTextBrowser;
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

// The top band: white, two horizontal gradients over it.
class THeaderBand : public QFrame {
public:
    using QFrame::QFrame;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        const QColor grey(232, 232, 232);
        const int half = width() / 2;
        QLinearGradient left(0, 0, half, 0);
        left.setColorAt(0, Qt::white);
        left.setColorAt(1, grey);
        p.fillRect(0, 0, half, height(), left);
        QLinearGradient right(half, 0, width(), 0);
        right.setColorAt(0, grey);
        right.setColorAt(1, Qt::white);
        p.fillRect(half, 0, width() - half, height(), right);
    }
};

// Where the byte count stands (right of the file's name), and where a reason too long for that
// row is wrapped: below the bar, above the button.
const QRect kProgressRow(200, 70, 320, 20);
const QRect kReasonArea(24, 122, 496, 76);

// A control of the window: its name as the object name, its place in its parent.
template <typename T>
T* Placed(T* W, const char* Name, const QRect& At)
{
    W->setObjectName(Name);
    W->setGeometry(At);
    return W;
}

// Puts a window of its own in the middle of its screen (no window manager may do it).
void CentreOnScreen(QWidget& w)
{
    QScreen* screen = w.screen() ? w.screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    w.move(area.center() - QPoint(w.width() / 2, w.height() / 2));
}

int ScaledBar(int64_t value, int64_t max)
{
    if (max <= INT_MAX) return static_cast<int>(value);
    return static_cast<int>(value / (max / INT_MAX + 1));
}

}  // namespace

TfrmUpdateMain::TfrmUpdateMain(QWidget* parent) : QWidget(parent)
{
    setObjectName("frmUpdateMain");
    setWindowTitle(QString::fromUtf8(updater::ApplicationTitle));
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
    setFixedSize(544, 322);

    Panel1 = Placed(new THeaderBand(this), "Panel1", {0, 0, 544, 67});
    auto* maker = Placed(new QLabel("Korvane", Panel1), "lblMaker", {16, 8, 300, 30});
    QFont makerFont = maker->font();
    makerFont.setPixelSize(22);
    makerFont.setBold(true);
    maker->setFont(makerFont);
    // Shown, not opened: the updater runs as root and starts no browser.
    urlKorvane = Placed(new QLabel("https://www.korvane.example/", Panel1), "urlKorvane", {16, 40, 300, 18});
    urlKorvane->setStyleSheet("color: #0000c0; text-decoration: underline;");

    pcMain = Placed(new QStackedWidget(this), "pcMain", {0, 67, 544, 322 - 67 - 20});

    tsAdvertise = new QWidget;
    tsAdvertise->setObjectName("tsAdvertise");
    WB = Placed(new TWelcomeBrowser(tsAdvertise), "WB", {0, 0, 544, pcMain->height()});
    WB->setOpenLinks(false);
    WB->setOpenExternalLinks(false);

    tsDownload = new QWidget;
    tsDownload->setObjectName("tsDownload");
    lblTolStatus = Placed(new QLabel(tsDownload), "lblTolStatus", {24, 30, 496, 20});
    Downloadlbl = Placed(new QLabel(tsDownload), "Downloadlbl", {24, 70, 320, 20});
    lblProgress = Placed(new QLabel(tsDownload), "lblProgress", kProgressRow);
    lblProgress->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    pbProgress = Placed(new QProgressBar(tsDownload), "pbProgress", {24, 96, 496, 22});
    pbProgress->setTextVisible(false);
    CancelUpdateBtn =
        Placed(new QPushButton(QString::fromUtf8("取消"), tsDownload), "CancelUpdateBtn", {430, 198, 90, 28});

    tsReadyToUpdate = new QWidget;
    tsReadyToUpdate->setObjectName("tsReadyToUpdate");
    lblComplete = Placed(new QLabel(tsReadyToUpdate), "lblComplete", {24, 24, 496, 110});
    QFont ming;
    ming.setFamilies({QString::fromUtf8("新細明體"), "PMingLiU", "Noto Serif CJK TC", "Noto Sans CJK TC"});
    ming.setPixelSize(16);
    lblComplete->setFont(ming);
    lblComplete->setWordWrap(true);
    lblComplete->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    cbStartMain = Placed(new QCheckBox(tsReadyToUpdate), "cbStartMain", {24, 160, 300, 24});
    btnConfirmUpdate = Placed(new QPushButton(tsReadyToUpdate), "btnConfirmUpdate", {430, 158, 90, 28});

    pcMain->addWidget(tsAdvertise);
    pcMain->addWidget(tsDownload);
    pcMain->addWidget(tsReadyToUpdate);

    pnlBottom = Placed(new QFrame(this), "pnlBottom", {0, 322 - 20, 544, 20});
    pnlBottom->setAutoFillBackground(true);
    QPalette bp = pnlBottom->palette();
    bp.setColor(QPalette::Window, QColor(0, 0, 64));
    pnlBottom->setPalette(bp);
    lblDesc = Placed(new QLabel(pnlBottom), "lblDesc", {8, 0, 528, 20});
    lblDesc->setStyleSheet("color: white;");

    tmrUpdate = new QTimer(this);
    tmrUpdate->setObjectName("tmrUpdate");
    tmrUpdate->setInterval(1000);

    connect(tmrUpdate, &QTimer::timeout, this, [this] {
        if (FFlow) FFlow->TimerTick();
    });
    connect(CancelUpdateBtn, &QPushButton::clicked, this, [this] {
        if (FFlow) FFlow->CancelClicked();
    });
    connect(btnConfirmUpdate, &QPushButton::clicked, this, [this] {
        if (FFlow) FFlow->ConfirmClicked();
    });
    connect(cbStartMain, &QCheckBox::toggled, this, [this](bool on) {
        if (FFlow) FFlow->StartMainClicked(on);
    });

    ShowState(updater::TUpdateWindowState{});
}

TfrmUpdateMain::~TfrmUpdateMain()
{
    // The flow waits for its threads, which may still call into this window.
    FFlow.reset();
}

void TfrmUpdateMain::AttachFlow(std::unique_ptr<updater::TUpdateFlow> Flow)
{
    FFlow = std::move(Flow);
    Refresh();
}

void TfrmUpdateMain::ShowState(const updater::TUpdateWindowState& s)
{
    switch (s.Page) {
    case updater::TUpdatePage::tsAdvertise: pcMain->setCurrentWidget(tsAdvertise); break;
    case updater::TUpdatePage::tsDownload: pcMain->setCurrentWidget(tsDownload); break;
    case updater::TUpdatePage::tsReadyToUpdate: pcMain->setCurrentWidget(tsReadyToUpdate); break;
    }
    if (WB->property("shownHtml").toString() != Q(s.WelcomeHtml)) {
        WB->setHtml(Q(s.WelcomeHtml));
        WB->setProperty("shownHtml", Q(s.WelcomeHtml));
    }
    lblDesc->setText(Q(s.Desc));
    pnlBottom->setVisible(s.BottomVisible);
    lblTolStatus->setText(Q(s.TolStatus));
    Downloadlbl->setText(Q(s.Downloading));
    // A reason too long for the byte count's row is wrapped below the bar, whole.
    const QString progress = Q(s.Progress);
    const bool fits = lblProgress->fontMetrics().horizontalAdvance(progress) <= kProgressRow.width();
    lblProgress->setWordWrap(!fits);
    lblProgress->setAlignment(fits ? Qt::AlignRight | Qt::AlignVCenter : Qt::AlignLeft | Qt::AlignTop);
    lblProgress->setGeometry(fits ? kProgressRow : kReasonArea);
    lblProgress->setText(progress);
    lblProgress->setToolTip(progress);
    pbProgress->setRange(0, ScaledBar(s.ProgressMax, s.ProgressMax));
    pbProgress->setValue(ScaledBar(s.ProgressPosition, s.ProgressMax));
    lblComplete->setText(Q(s.Complete));
    btnConfirmUpdate->setText(Q(s.ConfirmCaption));
    btnConfirmUpdate->setEnabled(s.ConfirmEnabled);
    cbStartMain->setEnabled(s.ConfirmEnabled);
    cbStartMain->setText(Q(s.StartMainCaption));
    {
        const QSignalBlocker block(cbStartMain);
        cbStartMain->setChecked(s.StartMainChecked);
    }
    cbStartMain->setVisible(s.StartMainVisible);
    if (s.TimerEnabled && !tmrUpdate->isActive()) tmrUpdate->start();
    if (!s.TimerEnabled && tmrUpdate->isActive()) tmrUpdate->stop();
}

void TfrmUpdateMain::Refresh()
{
    if (FFlow) ShowState(FFlow->State());
    if (FFlow && FFlow->State().Hidden && isVisible()) hide();
    // Painted at once, not at the loop's next turn: the step that follows may hold the loop.
    if (isVisible()) repaint();
}

bool TfrmUpdateMain::AskUpdate()
{
    if (AskHandler) return AskHandler();
    TfrmAskUpdateMsg ask(this);
    return ask.exec() == QDialog::Accepted;
}

void TfrmUpdateMain::ShowError(const std::string& Text)
{
    if (ErrorHandler) {
        ErrorHandler(Q(Text));
        return;
    }
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(updater::ApplicationTitle), Q(Text), QMessageBox::Ok, this);
    FitMessageBox(box);
    box.exec();
}

void TfrmUpdateMain::CloseWindow()
{
    close();
    // A hidden window (/Silence) ends the loop too.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

void TfrmUpdateMain::setVisible(bool visible)
{
    if (visible && !FPlaced) {
        FPlaced = true;
        CentreOnScreen(*this);
    }
    QWidget::setVisible(visible);
}

void TfrmUpdateMain::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    if (FShown) return;
    FShown = true;
    // After the window is on screen, as the first activation comes after the show.
    QTimer::singleShot(0, this, [this] {
        if (FFlow) FFlow->FormActivate();
    });
}

void TfrmUpdateMain::closeEvent(QCloseEvent* e)
{
    // While files and services are being replaced the window stays until that has ended.
    if (FFlow && !FFlow->CloseQuery()) {
        e->ignore();
        return;
    }
    if (FFlow) FFlow->Closing();
    e->accept();
}
