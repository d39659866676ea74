/*
 * Builds the alert mail, syslog and system settings pages into the window's page widgets. Each
 * install function makes its widgets, a values lambda that reads them into the page's values
 * struct, and a fill callback handed to Window.SetPageFill that puts values from a TSettingsPages
 * into the widgets. The buttons pass values() to the matching TSettingsPages click method inside
 * core->RunGuarded. The TSettingsPages is held by shared_ptr in the lambdas, so it lives as long
 * as they do. The connections use the page as context, so Qt drops them when the page is
 * destroyed.
 */
#include "console/gui/SettingsPagesView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

#include "console/SettingsPages.h"
#include "console/gui/Main.h"
#include "console/gui/PageKit.h"

namespace {

// Sets the object name and hands back the same pointer with its own type, so a widget can be made,
// named and stored in one expression.
template <typename T>
T* Named(T* W, const char* Name)
{
    W->setObjectName(Name);
    return W;
}

// setValue comes after setRange, so Value is held within Min..Max; a value outside is clamped to
// the nearer end, e.g. 0 with range 1..65535 becomes 1.
QSpinBox* SpinEdit(QWidget* Parent, const char* Name, int Min, int Max, int Value)
{
    auto* s = Named(new QSpinBox(Parent), Name);
    s->setRange(Min, Max);
    s->setValue(Value);
    s->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    s->setMinimumWidth(110);
    return s;
}

// A typed value counts even before the field loses the focus.
int SpinValue(QSpinBox* S)
{
    S->interpretText();
    return S->value();
}

// Puts Field and a Unit label in a row with a trailing stretch, so in the form's expanding field
// column Field keeps its own width instead of filling the row; with an empty Unit it is used only
// for that.
QWidget* WithUnit(QWidget* Field, const char* Unit, QWidget* Parent)
{
    auto* w = new QWidget(Parent);
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(Field);
    h->addWidget(new QLabel(Q(Unit), w));
    h->addStretch(1);
    return w;
}

// Page layout: title, one framed section with a form, the buttons under it.
struct TPageFrame {
    // Form takes the label and field rows; Buttons is the row under it, which already starts with
    // a stretch, so buttons added later sit at the right.
    QFormLayout* Form;
    QHBoxLayout* Buttons;
};

TPageFrame BuildFrame(QWidget* Page, const char* Title, const char* Heading, const char* HeadingName)
{
    auto* l = new QVBoxLayout(Page);
    l->setContentsMargins(16, 12, 16, 16);
    l->setSpacing(12);
    l->addWidget(PageTitle(Title, Page));
    QFrame* section = PageSection(Heading, HeadingName, Page);
    section->setMaximumWidth(720);
    auto* form = new QFormLayout();
    form->setHorizontalSpacing(14);
    form->setVerticalSpacing(10);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    // The cast holds because PageSection gives the section a QVBoxLayout whose first item is the
    // heading; the form goes under it.
    static_cast<QVBoxLayout*>(section->layout())->addLayout(form);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    buttons->addStretch(1);
    static_cast<QVBoxLayout*>(section->layout())->addSpacing(6);
    static_cast<QVBoxLayout*>(section->layout())->addLayout(buttons);
    l->addWidget(section);
    // The trailing stretch keeps the section at the top when the page is taller.
    l->addStretch(1);
    return {form, buttons};
}

// Buttons are added after the stretch in call order, so the first one made stands leftmost in the
// group at the right.
QPushButton* Button(QWidget* Parent, const char* Name, const char* Text, QHBoxLayout* Into)
{
    auto* b = Named(new QPushButton(Q(Text), Parent), Name);
    StylePrimaryButton(b);
    Into->addWidget(b);
    return b;
}

}  // namespace

// ---- alert mail ----

void InstallMailPage(TfrmTRHMain& Window)
{
    QWidget* page = Window.Page(TConsolePage::tsMail);
    auto pages = std::make_shared<TSettingsPages>(Window.Core());
    TPageFrame fr = BuildFrame(page, "告警郵件設定", "發送通知郵件設定資料", "lblMailHeading");
    auto* cbIsNotify = Named(new QCheckBox(Q("發送通知郵件"), page), "cbIsNotify");
    auto* edtServerName = Named(new QLineEdit(page), "edtServerName");
    auto* edtPort = SpinEdit(page, "edtPort", 1, 65535, 25);
    auto* edtToUser = Named(new QLineEdit(page), "edtToUser");
    auto* edtCCUser = Named(new QLineEdit(page), "edtCCUser");
    auto* edtFromUser = Named(new QLineEdit(Q(cDefaultMailSender), page), "edtFromUser");
    auto* cbIsAuth = Named(new QCheckBox(Q("SMTP主機需要認証"), page), "cbIsAuth");
    auto* edtUserName = Named(new QLineEdit(page), "edtUserName");
    auto* edtPassword = Named(new QLineEdit(page), "edtPassword");
    edtPassword->setEchoMode(QLineEdit::Password);
    edtPassword->setStyleSheet("lineedit-password-character: 42;");  // '*'
    edtToUser->setPlaceholderText(Q("多個位址以逗號分隔"));
    edtCCUser->setPlaceholderText(Q("多個位址以逗號分隔"));
    fr.Form->addRow(QString(), cbIsNotify);
    fr.Form->addRow(Q("SMTP主機"), edtServerName);
    fr.Form->addRow(Q("連接埠"), WithUnit(edtPort, "", page));
    fr.Form->addRow(Q("收件人"), edtToUser);
    fr.Form->addRow(Q("副本收件人"), edtCCUser);
    fr.Form->addRow(Q("發送人位址"), edtFromUser);
    fr.Form->addRow(QString(), cbIsAuth);
    fr.Form->addRow(Q("使用者名稱"), edtUserName);
    fr.Form->addRow(Q("密碼"), edtPassword);
    auto* btnSend = Button(page, "btnSend", "發送測試郵件", fr.Buttons);
    auto* btnSave = Button(page, "btnSaveMailSettings", "儲存設定", fr.Buttons);

    // Reads the fields at the moment of the call, so the buttons and the fill see what is typed
    // now, including a spin value not yet committed.
    auto values = [=] {
        TMailPageValues v;
        v.IsNotify = cbIsNotify->isChecked();
        v.ServerName = S(edtServerName->text());
        v.Port = SpinValue(edtPort);
        v.ToUser = S(edtToUser->text());
        v.CCUser = S(edtCCUser->text());
        v.FromUser = S(edtFromUser->text());
        v.IsAuth = cbIsAuth->isChecked();
        v.UserName = S(edtUserName->text());
        v.Password = S(edtPassword->text());
        return v;
    };
    // The fill hands the current field values to nbMailFill and overwrites each field with what it
    // returns.
    Window.SetPageFill(TConsolePage::tsMail, [=] {
        const TMailPageValues v = pages->nbMailFill(values());
        cbIsNotify->setChecked(v.IsNotify);
        edtServerName->setText(Q(v.ServerName));
        edtPort->setValue(v.Port);
        edtToUser->setText(Q(v.ToUser));
        edtCCUser->setText(Q(v.CCUser));
        edtFromUser->setText(Q(v.FromUser));
        cbIsAuth->setChecked(v.IsAuth);
        edtUserName->setText(Q(v.UserName));
        edtPassword->setText(Q(v.Password));
    });
    // Taken as a pointer because a [=] capture of a reference would copy the core into each
    // lambda.
    TConsoleCore* core = &Window.Core();
    QObject::connect(btnSend, &QPushButton::clicked, page, [=] { core->RunGuarded([&] { pages->btnSendClick(values()); }); });
    QObject::connect(btnSave, &QPushButton::clicked, page,
                     [=] { core->RunGuarded([&] { pages->btnSaveMailSettingsClick(values()); }); });
}

// ---- syslog ----

void InstallSyslogPage(TfrmTRHMain& Window)
{
    QWidget* page = Window.Page(TConsolePage::tsSyslog);
    auto pages = std::make_shared<TSettingsPages>(Window.Core());
    TPageFrame fr = BuildFrame(page, "Syslog 設定", "Syslog 客戶端設定", "lblSyslogHeading");
    auto* edtSyslogServer = Named(new QLineEdit(page), "edtSyslogServer");
    auto* edtSyslogPort = SpinEdit(page, "edtSyslogPort", 1, 65535, 514);
    auto* comboSyslogProtocol = Named(new QComboBox(page), "comboSyslogProtocol");
    comboSyslogProtocol->addItem("UDP");
    comboSyslogProtocol->setCurrentIndex(0);
    // The protocol box holds only UDP and is disabled; values() does not read it, so it only shows
    // the protocol.
    comboSyslogProtocol->setEnabled(false);
    comboSyslogProtocol->setMinimumWidth(110);
    auto* comboSyslogLevel = Named(new QComboBox(page), "comboSyslogLevel");
    // The level items are SyslogLevelEntries in their order; the fill matches them by text.
    for (const std::string& e : SyslogLevelEntries()) comboSyslogLevel->addItem(Q(e));
    comboSyslogLevel->setCurrentIndex(0);
    comboSyslogLevel->setMinimumWidth(160);
    auto* cbEnableSyslog = Named(new QCheckBox(Q("傳送 Log 到 Syslog 伺服器"), page), "cbEnableSyslog");
    fr.Form->addRow(Q("Syslog 伺服器"), edtSyslogServer);
    fr.Form->addRow(Q("連接埠"), WithUnit(edtSyslogPort, "", page));
    fr.Form->addRow(Q("協定"), WithUnit(comboSyslogProtocol, "", page));
    fr.Form->addRow(Q("Level"), WithUnit(comboSyslogLevel, "", page));
    fr.Form->addRow(QString(), cbEnableSyslog);
    auto* btnTest = Button(page, "btnTestSyslog", "發送測試", fr.Buttons);
    auto* btnSave = Button(page, "btnSaveSyslog", "儲存設定", fr.Buttons);

    auto values = [=] {
        TSyslogPageValues v;
        v.Server = S(edtSyslogServer->text());
        v.Port = SpinValue(edtSyslogPort);
        // With no level selected, currentIndex is -1 and Level is empty.
        v.Level = comboSyslogLevel->currentIndex() >= 0 ? S(comboSyslogLevel->currentText()) : std::string();
        v.Enabled = cbEnableSyslog->isChecked();
        return v;
    };
    Window.SetPageFill(TConsolePage::tsSyslog, [=] {
        const TSyslogPageValues v = pages->nbSyslogFill(values());
        edtSyslogServer->setText(Q(v.Server));
        edtSyslogPort->setValue(v.Port);
        // findText gives -1 for a level not in the list, which clears the selection; an empty
        // Level is set to -1 explicitly, so values() reads it back as empty.
        comboSyslogLevel->setCurrentIndex(comboSyslogLevel->findText(Q(v.Level)));
        if (v.Level.empty()) comboSyslogLevel->setCurrentIndex(-1);
        cbEnableSyslog->setChecked(v.Enabled);
    });
    TConsoleCore* core = &Window.Core();
    QObject::connect(btnTest, &QPushButton::clicked, page,
                     [=] { core->RunGuarded([&] { pages->btnTestSyslogClick(values()); }); });
    QObject::connect(btnSave, &QPushButton::clicked, page,
                     [=] { core->RunGuarded([&] { pages->btnSaveSyslogClick(values()); }); });
}

// ---- system ----

void InstallSysConfigPage(TfrmTRHMain& Window)
{
    QWidget* page = Window.Page(TConsolePage::tsSysConfig);
    auto pages = std::make_shared<TSettingsPages>(Window.Core());
    TPageFrame fr = BuildFrame(page, "系統設定", "系統設定資料", "lblSysConfigHeading");
    TConsoleCore* core = &Window.Core();
    // Runs only while this function builds the page; the browse lambda inside captures core, the
    // edit and the title by value, since it runs later. Returns the row widget for the form and
    // its line edit.
    auto dirEdit = [&](const char* Name, const char* BrowseName, const char* Title) {
        auto* w = new QWidget(page);
        auto* h = new QHBoxLayout(w);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(4);
        auto* e = Named(new QLineEdit(w), Name);
        auto* b = Named(new QToolButton(w), BrowseName);
        b->setIcon(FolderIcon());
        b->setToolTip(Q("瀏覽..."));
        h->addWidget(e, 1);
        h->addWidget(b);
        // Title is copied into a std::string so the browse lambda holds its own text.
        const std::string title = Title;
        QObject::connect(b, &QToolButton::clicked, w, [=] {
            // Without file dialogs the button does nothing. The chooser starts at the path in the
            // field, and an empty answer (cancelled) leaves the field as it was.
            if (!core->FileDialogs()) return;
            const std::string dir = core->FileDialogs()->ChooseDirectory(title, S(e->text()));
            if (!dir.empty()) e->setText(Q(dir));
        });
        return std::make_pair(w, e);
    };
    auto [backupRow, edtBackupPath] = dirEdit("edtBackupPath", "btnBrowseBackupPath", "備份路徑");
    auto [quarantineRow, edtQuarantinePath] = dirEdit("edtQuarantinePath", "btnBrowseQuarantinePath", "隔離路徑");
    // Range 1000..10000 with start 3000, stepping by 100 per arrow click; the unit label is shown
    // beside it.
    auto* edtReactTime = SpinEdit(page, "edtReactTime", 1000, 10000, 3000);
    edtReactTime->setSingleStep(100);
    auto* edtErrorRetry = SpinEdit(page, "edtErrorRetry", 0, 999, 3);
    auto* idRow = new QWidget(page);
    auto* idl = new QHBoxLayout(idRow);
    idl->setContentsMargins(0, 0, 0, 0);
    auto* edtSystemID = Named(new QLineEdit(idRow), "edtSystemID");
    // The system ID cannot be typed; it changes only through the fill and btnGenSystemID.
    edtSystemID->setReadOnly(true);
    edtSystemID->setStyleSheet("QLineEdit { background: #f2f5f9; }");
    QFont mono = edtSystemID->font();
    mono.setFamilies({"DejaVu Sans Mono", "monospace"});
    edtSystemID->setFont(mono);
    auto* btnGenSystemID = Named(new QPushButton(Q("重新產生"), idRow), "btnGenSystemID");
    idl->addWidget(edtSystemID, 1);
    idl->addWidget(btnGenSystemID);
    fr.Form->addRow(Q("備份路徑"), backupRow);
    fr.Form->addRow(Q("隔離路徑"), quarantineRow);
    fr.Form->addRow(Q("反應時間"), WithUnit(edtReactTime, "毫秒", page));
    fr.Form->addRow(Q("還原失敗重試次數"), WithUnit(edtErrorRetry, "次", page));
    fr.Form->addRow(Q("系統ID"), idRow);
    auto* btnSave = Button(page, "btnSaveSystemConfig", "儲存設定", fr.Buttons);

    // The structured bindings are taken in by init-capture because C++17 lambdas cannot capture
    // structured bindings by name.
    auto values = [=, e1 = edtBackupPath, e2 = edtQuarantinePath] {
        TSysConfigPageValues v;
        v.BackupPath = S(e1->text());
        v.QuarantinePath = S(e2->text());
        v.ReactTime = SpinValue(edtReactTime);
        v.ErrorRetry = SpinValue(edtErrorRetry);
        v.SystemID = S(edtSystemID->text());
        return v;
    };
    auto show = [=, e1 = edtBackupPath, e2 = edtQuarantinePath](const TSysConfigPageValues& v) {
        e1->setText(Q(v.BackupPath));
        e2->setText(Q(v.QuarantinePath));
        edtReactTime->setValue(v.ReactTime);
        edtErrorRetry->setValue(v.ErrorRetry);
        edtSystemID->setText(Q(v.SystemID));
    };
    // Unlike the other pages, nbSysConfigFill takes no current values, so the fill replaces every
    // field.
    Window.SetPageFill(TConsolePage::tsSysConfig, [=] { show(pages->nbSysConfigFill()); });
    // btnGenSystemIDClick receives the current values in v, and only v.SystemID as it stands
    // afterwards is shown; the other fields keep what is typed.
    QObject::connect(btnGenSystemID, &QPushButton::clicked, page, [=] {
        core->RunGuarded([&] {
            TSysConfigPageValues v = values();
            pages->btnGenSystemIDClick(v);
            edtSystemID->setText(Q(v.SystemID));
        });
    });
    // The hook set below clicks this same button, so an automatic save takes the same path through
    // clicked and RunGuarded as a person's click.
    QObject::connect(btnSave, &QPushButton::clicked, page,
                     [=] { core->RunGuarded([&] { pages->btnSaveSystemConfigClick(values()); }); });
    // The first-start timer clicks this button.
    core->Hooks.SaveSystemConfigClick = [btnSave] { btnSave->click(); };
}
