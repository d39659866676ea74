/*
 * Builds a fixed-size white dialog holding a bold centred question and two buttons: "確定" accepts
 * and "取消" rejects, so exec() returns Accepted only for the first. Each time the dialog is shown,
 * setVisible first moves it to the middle of its screen's available area, or the primary screen's
 * when it has none, and only then lets Qt show it.
 */
#include "updater/gui/AskUpdateMsg.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "updater/UpdateFlow.h"

TfrmAskUpdateMsg::TfrmAskUpdateMsg(QWidget* parent) : QDialog(parent)
{
    setObjectName("frmAskUpdateMsg");
    setWindowTitle(QString::fromUtf8(updater::ApplicationTitle));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(359, 124);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    setPalette(p);

    auto* text = new QLabel(QString::fromUtf8("此軟體已經釋出新的版本，是否要立即下載更新 ?"), this);
    text->setObjectName("lblMessage");
    QFont bold = text->font();
    bold.setBold(true);
    text->setFont(bold);
    text->setAlignment(Qt::AlignCenter);
    auto* ok = new QPushButton(QString::fromUtf8("確定"), this);
    ok->setObjectName("btnOK");
    // Default, so Enter answers as "確定" does.
    ok->setDefault(true);
    auto* cancel = new QPushButton(QString::fromUtf8("取消"), this);
    cancel->setObjectName("btnCancel");
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    // Stretches on both sides keep the two buttons centred as a pair.
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    // Stretch factor 1 gives the label all the height the button row leaves.
    layout->addWidget(text, 1);
    layout->addLayout(buttons);
}

void TfrmAskUpdateMsg::setVisible(bool visible)
{
    if (visible) {
        QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
        if (screen) move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
    }
    QDialog::setVisible(visible);
}
