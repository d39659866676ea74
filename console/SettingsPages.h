#pragma once
// The mail, syslog and system pages without widgets: what each page shows for a configuration,
// its checks in their order with their texts, and its buttons. The widgets (gui/SettingsPagesView)
// hand the values they show and show what comes back.

#include <functional>
#include <string>
#include <vector>

#include "engine/Alerts.h"

class TConsoleCore;
class TEmailSettings;
class TSyslogSettings;
class TTarnholdConfig;

// The maker of the product, as the side panel, the About box and the default sender show it.
extern const char* const cMakerName;       // "Korvane"
extern const char* const cMakerSite;       // its web site
extern const char* const cMakerSupport;    // its support address
extern const char* const cDefaultMailSender;

// ---- alert mail ----

struct TMailPageValues {
    bool IsNotify = false;
    std::string ServerName;
    int Port = 25;
    std::string ToUser;
    std::string CCUser;
    std::string FromUser;
    bool IsAuth = false;
    std::string UserName;
    std::string Password;
};

// The page filled from the settings; Shown is what the page shows now (its port stays when the
// stored port is 0).
TMailPageValues MailPageFromSettings(const TEmailSettings& Settings, const TMailPageValues& Shown);
// The first failed check's text, "" when the page passes.
std::string MailPageError(const TMailPageValues& V);
void MailPageToSettings(const TMailPageValues& V, TEmailSettings& Settings);

extern const char* const cTestMailSubject;
extern const char* const cTestMailBody;

// The test's box for a mail that did not go out: what failed, then the server's reply as it came
// (or curl's own words when no reply refused).
std::string TestMailFailureText(const TMailResult& Result);

// ---- syslog ----

// The entries of the level list, in their order.
std::vector<std::string> SyslogLevelEntries();

struct TSyslogPageValues {
    std::string Server;
    int Port = 514;
    std::string Level;  // the selected entry; "" when none is selected
    bool Enabled = false;
};

TSyslogPageValues SyslogPageFromSettings(const TSyslogSettings& Settings, const TSyslogPageValues& Shown);
std::string SyslogPageError(const TSyslogPageValues& V);
// Severity of the page: the selected entry's, or Stored when no entry is selected (a level that
// the list does not name is kept as it was loaded).
TIdSyslogSeverity SyslogPageLevel(const TSyslogPageValues& V, TIdSyslogSeverity Stored);

extern const char* const cSyslogTestText;  // "TRH: syslog test message"

// ---- system ----

struct TSysConfigPageValues {
    std::string BackupPath;
    std::string QuarantinePath;
    int ReactTime = 3000;
    int ErrorRetry = 3;
    std::string SystemID;
};

// The page filled from the configuration, an empty backup or quarantine path replaced by
// ProgramDir + "Backup" / "Quarantine" (the identifier is left as it is).
TSysConfigPageValues SysConfigPageFromConfig(const TTarnholdConfig& Config, const std::string& ProgramDir);
// The checks of a save, after the state test: both paths set, absolute, and neither of them
// inside or around a protected directory (ProtectedDirs: the items' paths).
std::string SysConfigPageError(const TSysConfigPageValues& V, const std::vector<std::string>& ProtectedDirs);

// The three pages' buttons over the core: boxes through its message boxes, saves through its
// SaveConfigFile. Errors of a send or a save are not caught here (the caller's RunGuarded shows
// them).
class TSettingsPages {
public:
    explicit TSettingsPages(TConsoleCore& Core);

    TMailPageValues nbMailFill(const TMailPageValues& Shown) const;
    bool ValidateMailPage(const TMailPageValues& V);
    void btnSendClick(const TMailPageValues& V);
    void btnSaveMailSettingsClick(const TMailPageValues& V);

    TSyslogPageValues nbSyslogFill(const TSyslogPageValues& Shown) const;
    void btnTestSyslogClick(const TSyslogPageValues& V);
    // True when saved.
    bool btnSaveSyslogClick(const TSyslogPageValues& V);

    // With the identifier made by btnGenSystemIDClick when it is empty.
    TSysConfigPageValues nbSysConfigFill();
    // A new identifier into V.SystemID while stopped; the refusal otherwise.
    void btnGenSystemIDClick(TSysConfigPageValues& V);
    bool btnSaveSystemConfigClick(const TSysConfigPageValues& V);

    // How the test mail reaches its server (tests shorten the waits).
    TMailTransport MailTransport;
    // A new identifier; "" when none could be made (the field then stays as it was).
    std::function<std::string()> NewIdentifier;

private:
    TConsoleCore& FCore;
};
