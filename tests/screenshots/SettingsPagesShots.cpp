// The mail, syslog and system pages, the ignore-rule page, the navigation and the About box.

#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QToolButton>

#include "Screenshots.h"
#include "console/SettingsPages.h"
#include "console/gui/About.h"
#include "console/gui/QtServices.h"
#include "engine/IgnoreSettings.h"
#include "engine/TarnholdConfig.h"

// Each shot builds an installation in Stage.Dir, writes its configuration through the callback of
// WriteConfig, then opens the main window with Stage.Open and clicks the navigation entry of the
// page to show. The pages therefore show values loaded from the saved configuration, except
// page_ignore_rules_unsaved, which types into the widgets after opening. The message-box and About
// shots also hand the window they show to Stage.Dialog. page_system_first_start makes no
// installation and clicks nothing.
TARNHOLD_SCREENSHOT(page_mail)
{
    Stage.Dir.MakeInstallation({"site"});
    Stage.Dir.WriteConfig([](TTarnholdConfig& c) {
        TEmailSettings& m = c.MailSettings();
        m.SetIsSendNotify(true);
        m.SetServerName("mail.example.org");
        m.SetServerPort(587);
        m.SetToUser("webmaster@example.org");
        m.SetCCUser("security@example.org");
        m.SetIsAuthentication(true);
        m.SetUserName("alerts");
        m.SetPassword("secret-password");
    });
    // The configuration is written before Stage.Open, so the window reads these values when it
    // starts.
    Stage.Open().nbMailClick();
}

// The test mail's box when the server refused the message, with its reply.
TARNHOLD_SCREENSHOT(test_mail_failed_box)
{
    Stage.Dir.MakeInstallation({"site"});
    TfrmTRHMain& w = Stage.Open();
    w.nbMailClick();
    // The result is made by hand, so no mail server is contacted; TestMailFailureText turns it
    // into the text of the box.
    TMailResult refused;
    refused.Failure = TMailFailure::Refused;
    refused.Reply = "550 5.7.1 Message rejected: the sender's domain has no SPF record permitting 192.0.2.10";
    QMessageBox* box = NewMessageBox(TestMailFailureText(refused), TMsgDlgType::mtError, TMsgDlgButtons::mbOK, &w);
    box->show();
    // The box is recorded in Stage.Dialog besides being shown, parented to the main window.
    Stage.Dialog = box;
}

TARNHOLD_SCREENSHOT(page_syslog)
{
    Stage.Dir.MakeInstallation({"site"});
    Stage.Dir.WriteConfig([](TTarnholdConfig& c) {
        c.SyslogSettings().SetServer("127.0.0.1");
        c.SyslogSettings().SetPort(514);
        c.SyslogSettings().SetLevel(slWarning);
        c.SyslogSettings().SetEnabled(true);
    });
    Stage.Open().nbSyslogClick();
}

TARNHOLD_SCREENSHOT(page_system)
{
    Stage.Dir.MakeInstallation({"site"});
    Stage.Open().nbSysConfigClick();
}

TARNHOLD_SCREENSHOT(page_system_first_start)
{
    // No configuration yet: the defaults of the program directory and a new identifier.
    Stage.Open();
}

TARNHOLD_SCREENSHOT(page_ignore_rules)
{
    Stage.Dir.MakeInstallation({"site"});
    // The path is resolved before the callback, which captures it by reference, so both rules
    // carry absolute folder names under the installation's data.
    const std::string site = Stage.Dir.Data("web/site");
    Stage.Dir.WriteConfig([&](TTarnholdConfig& c) {
        TIgnoreSettingItem* r = c.IgnoreSettings().Add();
        r->SetDirName(site + "/upload");
        r->SetIgnoreFileNotExistInBackup(true);
        r->SetAutoProtectNewFile(true);
        // Two hours, zero minutes, seconds and milliseconds, as the rule's auto-protect time.
        r->SetAutoProtectTime(EncodeTime(2, 0, 0, 0));
        r->SetIncludeSubDir(true);
        r->IgnoreFiles().Add("*.jpg");
        r->IgnoreFiles().Add("*.png");
        r->IgnoreFiles().Add("thumbs.db");
        // A second rule of the other kind, ignoring its whole folder, so the list shows two
        // different rules.
        TIgnoreSettingItem* cache = c.IgnoreSettings().Add();
        cache->SetDirName(site + "/cache");
        cache->SetIgnoreAll(true);
    });
    TfrmTRHMain& w = Stage.Open();
    w.nbFilterClick();
}

TARNHOLD_SCREENSHOT(page_ignore_rules_unsaved)
{
    Stage.Dir.MakeInstallation({"site"});
    TfrmTRHMain& w = Stage.Open();
    w.nbFilterClick();
    // Each widget is found by its object name, so renaming one in the form breaks this shot;
    // nothing is saved, so the page shows pending edits.
    auto* edit = w.findChild<QLineEdit*>("edtIgnoreDir");
    edit->setText(QString::fromStdString(Stage.Dir.Data("web/site/tmp")));
    w.findChild<QCheckBox*>("cbAllowNewFile")->click();
    w.findChild<QToolButton*>("btnAddExcludePattern")->click();
    w.findChild<QLineEdit*>("edtIgnoreFile")->setText("*.log");
    w.findChild<QToolButton*>("btnAddIgnoreFile")->click();
}

TARNHOLD_SCREENSHOT(about_box)
{
    Stage.Dir.MakeInstallation({"site"});
    TfrmTRHMain& w = Stage.Open();
    w.nbLogClick();
    auto* box = new TfrmAbout(&w);
    // With WA_DeleteOnClose, Qt deletes the box when it is closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
    Stage.Dialog = box;
}
