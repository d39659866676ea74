/*
 * Implements the Qt side of the console services. Message boxes and Qt file dialogs are built by
 * the New functions and run modally by TQtMessageBoxes and TQtFileDialogs, which own them and
 * delete them after exec. The tray icon forwards double-clicks to OnDoubleClick. TMainThreadPump
 * joins the main-thread queue to the Qt loop through an eventfd and a socket notifier. The icons
 * are painted at run time through DrawnPixmap.
 */
#include "console/gui/QtServices.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>

#include <memory>

#include "foundation/DebugLog.h"
#include "foundation/MainThread.h"
#include "platform/EventFd.h"
#include "platform/qt/QtTexts.h"

QMessageBox* NewMessageBox(const std::string& Text, TMsgDlgType Type, TMsgDlgButtons Buttons, QWidget* Parent)
{
    // A TMsgDlgType not listed keeps the Information icon, and any button set other than
    // mbOKCancel or mbYesNo gives a lone OK button.
    QMessageBox::Icon icon = QMessageBox::Information;
    switch (Type) {
    case TMsgDlgType::mtInformation: icon = QMessageBox::Information; break;
    case TMsgDlgType::mtConfirmation: icon = QMessageBox::Question; break;
    case TMsgDlgType::mtError: icon = QMessageBox::Critical; break;
    case TMsgDlgType::mtWarning: icon = QMessageBox::Warning; break;
    }
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    if (Buttons == TMsgDlgButtons::mbOKCancel) buttons = QMessageBox::Ok | QMessageBox::Cancel;
    if (Buttons == TMsgDlgButtons::mbYesNo) buttons = QMessageBox::Yes | QMessageBox::No;
    auto* box = new QMessageBox(icon, QString::fromUtf8(cApplicationTitle), QString::fromStdString(Text), buttons, Parent);
    FitMessageBox(*box);
    return box;
}

QFileDialog* NewDirectoryDialog(const std::string& Title, const std::string& StartDir, QWidget* Parent)
{
    auto* dlg = new QFileDialog(Parent, QString::fromStdString(Title), QString::fromStdString(StartDir));
    dlg->setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::ShowDirsOnly);
    dlg->setFileMode(QFileDialog::Directory);
    return dlg;
}

QFileDialog* NewSaveDialog(const std::string& Title, const std::string& StartPath, const std::string& Filter,
                           const std::string& DefaultSuffix, QWidget* Parent)
{
    auto* dlg = new QFileDialog(Parent, QString::fromStdString(Title), QString::fromStdString(StartPath),
                                QString::fromStdString(Filter));
    dlg->setOptions(QFileDialog::DontUseNativeDialog);
    dlg->setAcceptMode(QFileDialog::AcceptSave);
    // AnyFile accepts a name that does not exist yet, as a save needs.
    dlg->setFileMode(QFileDialog::AnyFile);
    dlg->setDefaultSuffix(QString::fromStdString(DefaultSuffix));
    return dlg;
}

TModalResult TQtMessageBoxes::MessageDlg(const std::string& Text, TMsgDlgType Type, TMsgDlgButtons Buttons)
{
    // FParent is a QPointer, so a destroyed parent reads as null; a hidden parent is not used
    // either, and the box then has no parent.
    QWidget* parent = FParent && FParent->isVisible() ? FParent.data() : nullptr;
    // The box is deleted when this returns, however exec ends.
    const std::unique_ptr<QMessageBox> box(NewMessageBox(Text, Type, Buttons, parent));
    switch (box->exec()) {
    case QMessageBox::Ok: return TModalResult::mrOK;
    case QMessageBox::Yes: return TModalResult::mrYes;
    case QMessageBox::No: return TModalResult::mrNo;
    default:
        // Closed without an answer (or the program is ending): the safe answer.
        return Buttons == TMsgDlgButtons::mbYesNo ? TModalResult::mrNo
               : Buttons == TMsgDlgButtons::mbOKCancel ? TModalResult::mrCancel
                                                         : TModalResult::mrOK;
    }
}

namespace {

// Takes ownership of Dialog and returns the first selected path, or an empty string when the
// dialog is cancelled or nothing is selected; callers read empty as no choice.
std::string RunFileDialog(QFileDialog* Dialog)
{
    const std::unique_ptr<QFileDialog> dlg(Dialog);
    if (dlg->exec() != QDialog::Accepted || dlg->selectedFiles().isEmpty()) return {};
    return dlg->selectedFiles().first().toStdString();
}

}  // namespace

std::string TQtFileDialogs::ChooseDirectory(const std::string& Title, const std::string& StartDir)
{
    return RunFileDialog(NewDirectoryDialog(Title, StartDir, FParent));
}

std::string TQtFileDialogs::ChooseSaveFile(const std::string& Title, const std::string& StartPath,
                                           const std::string& Filter, const std::string& DefaultSuffix)
{
    return RunFileDialog(NewSaveDialog(Title, StartPath, Filter, DefaultSuffix, FParent));
}

TQtTrayIcon::TQtTrayIcon()
{
    FIcon.setIcon(ApplicationIcon());
    FIcon.setToolTip(QString::fromUtf8(cApplicationTitle));
    // Only a double-click calls OnDoubleClick, and only when one is set; other activation reasons
    // do nothing.
    connect(&FIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::DoubleClick && OnDoubleClick) OnDoubleClick();
    });
}

TMainThreadPump::TMainThreadPump() : FWake(std::make_shared<platform::TEventFd>())
{
    FNotifier = std::make_unique<QSocketNotifier>(FWake->Fd(), QSocketNotifier::Read);
    // Drain runs before CheckSynchronize, so a call queued while the queue is being worked signals
    // the eventfd again and the notifier fires once more. Exceptions are logged rather than let
    // out of the Qt slot.
    connect(FNotifier.get(), &QSocketNotifier::activated, this, [this] {
        FWake->Drain();
        try {
            MainThread::CheckSynchronize();
        } catch (const std::exception& e) {
            DebugOutput(std::string("(err)") + e.what());
        }
    });
    // The wake handler holds its own shared reference to the eventfd, so the eventfd lives as long
    // as that handler does, not only as long as the pump.
    std::shared_ptr<platform::TEventFd> wake = FWake;
    MainThread::SetWakeHandler([wake] { wake->Signal(); });
    // Calls queued before the pump existed.
    FWake->Signal();
}

TMainThreadPump::~TMainThreadPump()
{
    // Clears the handler, so calls queued later no longer signal this pump's eventfd.
    MainThread::SetWakeHandler({});
}

QPixmap DrawnPixmap(int Width, int Height, const std::function<void(QPainter&)>& Paint)
{
    QPixmap pm(Width, Height);
    // A new QPixmap's contents are undefined; filling it with transparent keeps the unpainted
    // parts clear.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    Paint(p);
    return pm;
}

QIcon ApplicationIcon()
{
    return QIcon(DrawnPixmap(64, 64, [](QPainter& p) { PaintShield(p); }));
}

void PaintShield(QPainter& p)
{
    QPainterPath shield;
    shield.moveTo(32, 4);
    shield.lineTo(56, 12);
    shield.cubicTo(56, 36, 48, 52, 32, 60);
    shield.cubicTo(16, 52, 8, 36, 8, 12);
    shield.closeSubpath();
    QLinearGradient g(0, 0, 0, 64);
    g.setColorAt(0, QColor(0x2f, 0x6f, 0xb5));
    g.setColorAt(1, QColor(0x15, 0x3a, 0x66));
    p.fillPath(shield, g);
    p.setPen(QPen(QColor(0xe8, 0xf0, 0xfa), 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(20, 32), QPointF(29, 41), QPointF(45, 22)}));
}
