/*
 * Converts between the stored mail, syslog and system settings and the values the three pages
 * show, checks those values, and carries out the pages' buttons. The fill functions read settings
 * into page values, the error functions return the first failing check's text or an empty string,
 * and the to-settings functions write back. TSettingsPages applies them to g_Config, shows every
 * refusal or result through the core's message boxes and saves through the core. The system page's
 * buttons refuse while g_ProtectLevel is not plNone.
 */
#include "console/SettingsPages.h"

#include <sys/stat.h>

#include "console/ConsoleCore.h"
#include "console/SystemDefaults.h"
#include "engine/EngineState.h"
#include "engine/MonitorItems.h"
#include "engine/TarnholdConfig.h"
#include "foundation/FileUtils.h"
#include "foundation/SysUtils.h"

const char* const cMakerName = "Korvane";
const char* const cMakerSite = "https://www.korvane.example/";
const char* const cMakerSupport = "support@korvane.example";
const char* const cDefaultMailSender = "no-reply@korvane.example";

const char* const cTestMailSubject = "Tarnhold 通知郵件測試";
const char* const cTestMailBody = "如果您收到此封郵件，且文字顯示正常，\r\n表示 Tarnhold 裡的告警郵件設定可正常運作。";
const char* const cSyslogTestText = "TRH: syslog test message";

namespace {

constexpr const char* cStopFirst = "請先停止監控與防護";
constexpr const char* cStopFirstToSave = "請先停止監控與防護，才能進行儲存";
constexpr const char* cSaved = "資料已儲存 !";

}  // namespace

// ---- alert mail ----

TMailPageValues MailPageFromSettings(const TEmailSettings& S, const TMailPageValues& Shown)
{
    TMailPageValues v;
    v.IsNotify = S.IsSendNotify();
    v.ServerName = S.ServerName();
    // A stored port of 0 counts as unset: e.g. stored 0 with 587 shown keeps 587, and stored 465
    // gives 465.
    v.Port = S.ServerPort() != 0 ? S.ServerPort() : Shown.Port;
    v.ToUser = S.ToUser();
    v.CCUser = S.CCUser();
    v.FromUser = S.FromUser().empty() ? cDefaultMailSender : S.FromUser();
    v.IsAuth = S.IsAuthentication();
    v.UserName = S.UserName();
    v.Password = S.Password();
    return v;
}

std::string MailPageError(const TMailPageValues& V)
{
    // Checks run in this order and whitespace-only counts as empty; one of To and CC is enough,
    // the user name is needed only with authentication, and the password is never checked.
    if (Trim(V.ServerName).empty()) return "請填入SMTP主機";
    if (Trim(V.ToUser).empty() && Trim(V.CCUser).empty()) return "請填入收件人/副本收件人位址";
    if (Trim(V.FromUser).empty()) return "請填入發送人位址";
    if (V.IsAuth && Trim(V.UserName).empty()) return "請填入認証使用者名稱";
    return {};
}

std::string TestMailFailureText(const TMailResult& R)
{
    std::string what;
    switch (R.Failure) {
    // No failure gives an empty string rather than a box text.
    case TMailFailure::None: return {};
    case TMailFailure::BadServerName: what = "SMTP主機名稱不正確"; break;
    case TMailFailure::NoRecipient: what = "沒有可用的收件人位址"; break;
    case TMailFailure::LineTooLong: what = "有位址超過 998 字元，郵件標頭放不下"; break;
    case TMailFailure::NotFound: what = "找不到SMTP主機"; break;
    case TMailFailure::Connect: what = "無法連線到SMTP主機"; break;
    case TMailFailure::Timeout: what = "SMTP主機沒有回應"; break;
    case TMailFailure::Certificate: what = "SMTP主機的憑證驗證失敗"; break;
    case TMailFailure::CAFile: what = "無法讀取 CA 憑證檔"; break;
    case TMailFailure::Tls: what = "無法與SMTP主機建立安全連線"; break;
    case TMailFailure::NoStartTls: what = "SMTP主機不支援 STARTTLS，密碼不會以未加密的連線傳送"; break;
    case TMailFailure::Login: what = "SMTP主機拒絕登入"; break;
    case TMailFailure::Refused: what = "SMTP主機拒絕這封郵件"; break;
    case TMailFailure::Other: what = "無法發送郵件"; break;
    }
    std::string text = "測試郵件發送失敗: " + what;
    // The server's reply is preferred; Detail is added only when there was no reply.
    if (!R.Reply.empty()) text += "\r\n伺服器回應: " + R.Reply;
    else if (!R.Detail.empty()) text += " (" + R.Detail + ")";
    return text;
}

void MailPageToSettings(const TMailPageValues& V, TEmailSettings& S)
{
    S.SetIsSendNotify(V.IsNotify);
    S.SetServerName(V.ServerName);
    S.SetServerPort(V.Port);
    S.SetToUser(V.ToUser);
    S.SetCCUser(V.CCUser);
    S.SetFromUser(V.FromUser);
    S.SetIsAuthentication(V.IsAuth);
    S.SetUserName(V.UserName);
    S.SetPassword(V.Password);
}

// ---- syslog ----

std::vector<std::string> SyslogLevelEntries()
{
    std::vector<std::string> out;
    for (const TSyslogLevelName& n : SyslogLevelNames) out.emplace_back(n.Name);
    return out;
}

TSyslogPageValues SyslogPageFromSettings(const TSyslogSettings& S, const TSyslogPageValues& Shown)
{
    TSyslogPageValues v = Shown;
    v.Server = S.Server();
    v.Port = S.Port();
    // Level stays empty unless the stored severity's name matches a list entry, so an unlisted
    // severity shows no selection and SyslogPageLevel then keeps it.
    v.Level.clear();
    const std::string name = SyslogLevelName(S.Level());
    for (const std::string& e : SyslogLevelEntries())
        if (e == name) v.Level = e;
    v.Enabled = S.Enabled();
    return v;
}

std::string SyslogPageError(const TSyslogPageValues& V)
{
    // A disabled syslog is saved without any checks.
    if (!V.Enabled) return {};
    if (Trim(V.Server).empty()) return "請填入 Syslog Server 位址";
    // E.g. 65536 is refused and 65535 passes.
    if (V.Port > 65535) return "Syslog Server 連接埠需小於 65535";
    return {};
}

TIdSyslogSeverity SyslogPageLevel(const TSyslogPageValues& V, TIdSyslogSeverity Stored)
{
    return V.Level.empty() ? Stored : SyslogLevelFromName(V.Level);
}

// ---- system ----

TSysConfigPageValues SysConfigPageFromConfig(const TTarnholdConfig& C, const std::string& ProgramDir)
{
    // With the delimiter ensured, the default folders sit inside ProgramDir.
    const std::string dir = IncludeTrailingPathDelimiter(ProgramDir);
    TSysConfigPageValues v;
    v.BackupPath = C.BackupPath();
    v.QuarantinePath = C.QuarantinePath();
    v.ReactTime = C.ReactTime();
    v.ErrorRetry = C.ErrorRetry();
    v.SystemID = C.SystemID();
    // The test is on the trimmed value, so a stored path of only spaces is replaced too.
    if (Trim(v.BackupPath).empty()) v.BackupPath = dir + "Backup";
    if (Trim(v.QuarantinePath).empty()) v.QuarantinePath = dir + "Quarantine";
    return v;
}

std::string SysConfigPageError(const TSysConfigPageValues& V, const std::vector<std::string>& ProtectedDirs)
{
    // Checked trimmed, as the save writes them trimmed.
    const std::string backup = Trim(V.BackupPath), quarantine = Trim(V.QuarantinePath);
    if (backup.empty()) return "請設定備份路徑";
    if (quarantine.empty()) return "請設定隔離路徑";
    // The passes refuse relative roots and roots that overlap a protected tree; a configuration
    // that would protect nothing is not saved.
    if (backup[0] != '/') return "備份路徑必須是完整路徑 (以 / 開頭)";
    if (quarantine[0] != '/') return "隔離路徑必須是完整路徑 (以 / 開頭)";
    // As the passes judge them: spelled plainly and through links.
    const TPathForms backupForms(backup), quarantineForms(quarantine);
    std::vector<TPathForms> dirs;
    for (const std::string& d : ProtectedDirs) dirs.emplace_back(d);
    // dirs was built one-to-one from ProtectedDirs, so index i names the same directory in both;
    // empty paths are skipped.
    for (size_t i = 0; i < dirs.size(); ++i)
        if (!ProtectedDirs[i].empty() && TreesOverlap(backupForms, dirs[i]))
            return "備份路徑不可位於防護目錄之內，也不可包含防護目錄: " + ProtectedDirs[i];
    for (size_t i = 0; i < dirs.size(); ++i)
        if (!ProtectedDirs[i].empty() && TreesOverlap(quarantineForms, dirs[i]))
            return "隔離路徑不可位於防護目錄之內，也不可包含防護目錄: " + ProtectedDirs[i];
    // The first backup deletes and refills BackupPath/WatchName: quarantined copies there would go.
    if (TreesOverlap(quarantineForms, backupForms)) return "隔離路徑不可位於備份路徑之內，也不可包含備份路徑: " + backup;
    return {};
}

// ---- the pages' buttons ----

TSettingsPages::TSettingsPages(TConsoleCore& Core) : NewIdentifier([] {
    try {
        return NewSystemID();
    } catch (const std::exception&) {
        return std::string();
    }
}), FCore(Core)
{
}

TMailPageValues TSettingsPages::nbMailFill(const TMailPageValues& Shown) const
{
    return MailPageFromSettings(g_Config->MailSettings(), Shown);
}

bool TSettingsPages::ValidateMailPage(const TMailPageValues& V)
{
    const std::string error = MailPageError(V);
    if (error.empty()) return true;
    FCore.MessageBoxes().Information(error);
    return false;
}

void TSettingsPages::btnSendClick(const TMailPageValues& V)
{
    // The test send checks the page even when notification is off.
    if (!ValidateMailPage(V)) return;
    const TMailResult sent = SendAlertMail(V.ServerName, V.UserName, V.Password, V.ToUser, V.CCUser, V.FromUser,
                                           cTestMailSubject, cTestMailBody, V.Port, V.IsAuth, MailTransport);
    // The server took it: whether it arrives the person confirms in the mailbox.
    if (sent.Sent())
        FCore.MessageBoxes().Information("已發送測試，請檢查您的電子郵件信箱確認 !");
    else
        FCore.MessageBoxes().Error(TestMailFailureText(sent));
}

void TSettingsPages::btnSaveMailSettingsClick(const TMailPageValues& V)
{
    // With notification off the checks are skipped, so incomplete values can be saved.
    if (V.IsNotify && !ValidateMailPage(V)) return;
    MailPageToSettings(V, g_Config->MailSettings());
    FCore.SaveConfigFile(false);
    FCore.MessageBoxes().Information("電子郵件資料已儲存 !");
}

TSyslogPageValues TSettingsPages::nbSyslogFill(const TSyslogPageValues& Shown) const
{
    return SyslogPageFromSettings(g_Config->SyslogSettings(), Shown);
}

void TSettingsPages::btnTestSyslogClick(const TSyslogPageValues& V)
{
    // A local settings object: the test uses the page's values without changing g_Config.
    TSyslogSettings s;
    s.SetServer(V.Server);
    s.SetPort(V.Port);
    s.SetLevel(SyslogPageLevel(V, g_Config->SyslogSettings().Level()));
    const std::string text = cSyslogTestText;
    // Split at the first colon into SendSyslog's two arguments: "TRH" and " syslog test message",
    // its leading space kept.
    const size_t colon = text.find(':');
    SendSyslog(s, text.substr(0, colon), text.substr(colon + 1));
    FCore.MessageBoxes().Information(std::string("Syslog 測試訊息 \u201C") + cSyslogTestText +
                                     "\u201D 已發送，請到 syslog 接收端確認訊息是否到達。");
}

bool TSettingsPages::btnSaveSyslogClick(const TSyslogPageValues& V)
{
    const std::string error = SyslogPageError(V);
    if (!error.empty()) {
        FCore.MessageBoxes().Information(error);
        return false;
    }
    TSyslogSettings& s = g_Config->SyslogSettings();
    s.SetServer(V.Server);
    s.SetPort(V.Port);
    // The page's selected level, or the stored one when nothing is selected.
    s.SetLevel(SyslogPageLevel(V, s.Level()));
    s.SetEnabled(V.Enabled);
    FCore.SaveConfigFile(false);
    FCore.MessageBoxes().Information(cSaved);
    return true;
}

TSysConfigPageValues TSettingsPages::nbSysConfigFill()
{
    TSysConfigPageValues v = SysConfigPageFromConfig(*g_Config, FCore.ProgramDir());
    // While protecting, this shows the stop-first box instead and the field stays empty.
    if (Trim(v.SystemID).empty()) btnGenSystemIDClick(v);
    return v;
}

void TSettingsPages::btnGenSystemIDClick(TSysConfigPageValues& V)
{
    if (g_ProtectLevel != plNone) {
        FCore.MessageBoxes().Information(cStopFirst);
        return;
    }
    // An unset NewIdentifier or an empty result leaves V.SystemID as it was.
    const std::string id = NewIdentifier ? NewIdentifier() : std::string();
    if (!id.empty()) V.SystemID = id;
}

bool TSettingsPages::btnSaveSystemConfigClick(const TSysConfigPageValues& V)
{
    if (g_ProtectLevel != plNone) {
        FCore.MessageBoxes().Information(cStopFirstToSave);
        return false;
    }
    std::vector<std::string> dirs;
    // Without a loaded item list only the path checks run.
    if (g_MonitorItems)
        for (int i = 0; i < g_MonitorItems->Count(); ++i) dirs.push_back(g_MonitorItems->Item(i)->WatchPath());
    const std::string error = SysConfigPageError(V, dirs);
    if (!error.empty()) {
        FCore.MessageBoxes().Information(error);
        return false;
    }
    g_Config->SetBackupPath(Trim(V.BackupPath));
    g_Config->SetQuarantinePath(Trim(V.QuarantinePath));
    g_Config->SetReactTime(V.ReactTime);
    g_Config->SetErrorRetry(V.ErrorRetry);
    g_Config->SetSystemID(V.SystemID);
    struct stat st {};
    // Checked before the save, so the saved box appears only when the file already existed; a save
    // that creates it shows no box.
    const bool existed = ::stat(g_ConfigFile.c_str(), &st) == 0;
    FCore.SaveConfigFile(false);
    if (existed) FCore.MessageBoxes().Information(cSaved);
    return true;
}
