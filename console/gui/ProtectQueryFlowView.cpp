/*
 * Builds the fixed-size protect question dialog and forwards its buttons to TProtectQueryFlow,
 * which drives the dialog back through the IProtectQueryView methods. The flow sets the label,
 * swaps the check box for the progress bar, moves the bar and enables OK. CloseDialog ends the
 * dialog with the flow's result. Esc and the close box both go through reject, which asks the
 * flow's CloseQuery unless CloseDialog has already begun.
 */
#include "console/gui/ProtectQueryFlowView.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QStackedLayout>
#include <QVBoxLayout>

TfrmProtectQuery::TfrmProtectQuery(IMessageBoxes& Boxes, TMonitorItems& Items, const TTarnholdConfig& Config,
                                   QWidget* Parent)
    : QDialog(Parent), FBoxes(Boxes), FFlow(*this, Items, Config)
{
    setObjectName("frmProtectQuery");
    setWindowTitle("Tarnhold");
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(405, 200);
    QFont f = font();
    f.setFamily("Tahoma");
    f.setPixelSize(13);
    setFont(f);

    Label1 = new QLabel(QString::fromUtf8(protectquerytext::Question), this);
    Label1->setObjectName("Label1");
    Label1->setWordWrap(true);
    Label1->setFixedSize(292, 38);
    QFont bold = Label1->font();
    bold.setBold(true);
    Label1->setFont(bold);
    ProgressBar = new QProgressBar(this);
    ProgressBar->setObjectName("ProgressBar");
    ProgressBar->setFixedSize(292, 17);
    ProgressBar->setTextVisible(false);
    ProgressBar->setRange(0, 100);
    ProgressBar->setValue(0);
    ProgressBar->hide();
    cbDontBackup = new QCheckBox(QString::fromUtf8(protectquerytext::DontBackup), this);
    cbDontBackup->setObjectName("cbDontBackup");
    cbDontBackup->setFixedWidth(314);
    btnOK = new QPushButton(QString::fromUtf8(protectquerytext::Ok), this);
    btnOK->setObjectName("btnOK");
    btnOK->setDefault(true);
    btnCancel = new QPushButton(QString::fromUtf8(protectquerytext::Cancel), this);
    btnCancel->setObjectName("btnCancel");

    auto* place = new QWidget(this);  // the check box and the progress bar share one place
    auto* stack = new QStackedLayout(place);
    // StackAll shows both widgets at once; ShowProgress hides one of them, and the progress bar
    // starts hidden, so the check box is what shows first.
    stack->setStackingMode(QStackedLayout::StackAll);
    stack->addWidget(cbDontBackup);
    stack->addWidget(ProgressBar);
    place->setFixedSize(314, 22);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(44, 30, 24, 20);
    layout->addWidget(Label1);
    layout->addSpacing(8);
    layout->addWidget(place);
    layout->addStretch(1);
    layout->addLayout(buttons);

    // The check box state is read at the moment of the click and handed to the flow.
    connect(btnOK, &QPushButton::clicked, this, [this] { FFlow.btnOKClick(cbDontBackup->isChecked()); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { FFlow.btnCancelClick(); });
}

void TfrmProtectQuery::SetLabel(const std::string& Text)
{
    Label1->setText(QString::fromStdString(Text));
}

void TfrmProtectQuery::ShowProgress(bool Visible)
{
    ProgressBar->setVisible(Visible);
    cbDontBackup->setVisible(!Visible);
}

void TfrmProtectQuery::SetProgressRange(int Maximum)
{
    ProgressBar->setRange(0, Maximum);
}

void TfrmProtectQuery::SetProgressPosition(int Position)
{
    ProgressBar->setValue(Position);
}

void TfrmProtectQuery::EnableOK(bool Enabled)
{
    btnOK->setEnabled(Enabled);
}

void TfrmProtectQuery::ShowBackupError()
{
    FBoxes.Error(protectquerytext::BackupFailed);
}

// FClosing is set first: once it is true, reject closes without asking CloseQuery and closeEvent
// lets the close go through.
void TfrmProtectQuery::CloseDialog()
{
    FClosing = true;
    done(FFlow.MyResult());
}

void TfrmProtectQuery::reject()
{
    if (FClosing || FFlow.CloseQuery()) CloseDialog();
}

// A close from the window frame is ignored and sent through reject, so it meets the same
// CloseQuery check as Esc; only after FClosing is set does QDialog handle it.
void TfrmProtectQuery::closeEvent(QCloseEvent* Event)
{
    if (FClosing) {
        QDialog::closeEvent(Event);
        return;
    }
    Event->ignore();
    reject();
}
