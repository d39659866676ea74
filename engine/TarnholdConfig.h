#pragma once
// The configuration: backup and quarantine roots, timing, alert mail, syslog and the ignore rules,
// saved as "Tarnhold.cfg". Text is UTF-8 here and ANSI in the file.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/TObject.h"

class TSSRSection;
class TIgnoreSettings;

// The system state; one byte.
enum TProtectLevel : uint8_t {
    plNone = 0,     // stopped
    plLog = 1,      // monitoring
    plReverse = 2,  // protecting
};

// "停止", "監控", "防護"; any other ordinal raises Exception "TProtectLevel type is wrong".
std::string ProtectLevelToText(TProtectLevel Level);

// Syslog severities; the ordinals are the RFC 3164 codes.
enum TIdSyslogSeverity : uint8_t {
    slEmergency = 0,
    slAlert = 1,
    slCritical = 2,
    slError = 3,
    slWarning = 4,
    slNotice = 5,
    slInformational = 6,
    slDebug = 7,
};

// Whether Text is a GUID in braces, "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" with hex digits.
// The system identifier also names a marker file, so nothing else is accepted from a file.
bool IsBracedGuid(std::string_view Text);

class TEmailSettings : public TObject {
public:
    // Appends the mail values to DataSec; nothing when it is null.
    void SaveTo(TSSRSection* DataSec) const;
    // Sets each field whose value is present; nothing when DataSec is null.
    void LoadFrom(TSSRSection* DataSec);

    bool IsSendNotify() const { return FIsSendNotify; }
    void SetIsSendNotify(bool Value) { FIsSendNotify = Value; }
    const std::string& ServerName() const { return FServerName; }
    void SetServerName(std::string Value) { FServerName = std::move(Value); }
    int32_t ServerPort() const { return FServerPort; }
    void SetServerPort(int32_t Value) { FServerPort = Value; }
    bool IsAuthentication() const { return FIsAuthentication; }
    void SetIsAuthentication(bool Value) { FIsAuthentication = Value; }
    const std::string& UserName() const { return FUserName; }
    void SetUserName(std::string Value) { FUserName = std::move(Value); }
    // Never log this.
    const std::string& Password() const { return FPassword; }
    void SetPassword(std::string Value) { FPassword = std::move(Value); }
    const std::string& ToUser() const { return FToUser; }
    void SetToUser(std::string Value) { FToUser = std::move(Value); }
    const std::string& CCUser() const { return FCCUser; }
    void SetCCUser(std::string Value) { FCCUser = std::move(Value); }
    const std::string& FromUser() const { return FFromUser; }
    void SetFromUser(std::string Value) { FFromUser = std::move(Value); }

private:
    std::string FFromUser;
    bool FIsAuthentication = false;
    std::string FCCUser;
    int32_t FServerPort = 0;
    bool FIsSendNotify = false;
    std::string FPassword;
    std::string FToUser;
    std::string FUserName;
    std::string FServerName;
};

class TSyslogSettings : public TObject {
public:
    TSyslogSettings() = default;

    // Both do nothing when given no section.
    void SaveTo(TSSRSection* DataSec) const;
    void LoadFrom(TSSRSection* DataSec);

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool Value) { FEnabled = Value; }
    const std::string& Server() const { return FServer; }
    void SetServer(std::string Value) { FServer = std::move(Value); }
    int32_t Port() const { return FPort; }
    void SetPort(int32_t Value) { FPort = Value; }
    const std::string& Protocol() const { return FProtocol; }
    void SetProtocol(std::string Value) { FProtocol = std::move(Value); }
    TIdSyslogSeverity Level() const { return FLevel; }
    void SetLevel(TIdSyslogSeverity Value) { FLevel = Value; }

private:
    TIdSyslogSeverity FLevel = slCritical;
    std::string FProtocol = "UDP";
    int32_t FPort = 514;
    std::string FServer;
    bool FEnabled = false;
};

class TTarnholdConfig : public TObject {
public:
    TTarnholdConfig();
    ~TTarnholdConfig() override;
    TTarnholdConfig(const TTarnholdConfig&) = delete;
    TTarnholdConfig& operator=(const TTarnholdConfig&) = delete;

    // Reads the file into this object. A file that cannot be opened or parsed raises before any
    // setting changes; what the file lacks keeps its current value. Out-of-range values from a
    // hand-edited file: ReactTime and ErrorRetry are clamped to 1000-10000 and 0-999, a SystemID
    // that is not a braced GUID and a ProtectLevel other than 0-2 are taken as absent.
    void LoadFromFile(const std::string& FileName);
    // Replaces the file atomically, with mode 0600: it holds the mail password.
    void SaveToFile(const std::string& FileName) const;

    // A deep copy, made on the main thread, for a job or pass that reads the settings on a
    // worker thread while the console may change the live object. The rules are copied as
    // TIgnoreSettings::CopyFrom copies them (run-time stamps start at 0).
    std::unique_ptr<TTarnholdConfig> Clone() const;

    const std::string& BackupPath() const { return FBackupPath; }
    void SetBackupPath(std::string Value) { FBackupPath = std::move(Value); }
    const std::string& QuarantinePath() const { return FQuarantinePath; }
    void SetQuarantinePath(std::string Value) { FQuarantinePath = std::move(Value); }
    int32_t ReactTime() const { return FReactTime; }
    void SetReactTime(int32_t Value) { FReactTime = Value; }
    int32_t ErrorRetry() const { return FErrorRetry; }
    void SetErrorRetry(int32_t Value) { FErrorRetry = Value; }
    const std::string& SystemID() const { return FSystemID; }
    void SetSystemID(std::string Value) { FSystemID = std::move(Value); }
    TProtectLevel ProtectLevel() const { return FProtectLevel; }
    void SetProtectLevel(TProtectLevel Value) { FProtectLevel = Value; }

    TEmailSettings& MailSettings() { return *FMailSettings; }
    const TEmailSettings& MailSettings() const { return *FMailSettings; }
    TSyslogSettings& SyslogSettings() { return *FSyslogSettings; }
    const TSyslogSettings& SyslogSettings() const { return *FSyslogSettings; }
    TIgnoreSettings& IgnoreSettings() { return *FIgnoreSettings; }
    const TIgnoreSettings& IgnoreSettings() const { return *FIgnoreSettings; }

    static constexpr int32_t MinReactTime = 1000;
    static constexpr int32_t MaxReactTime = 10000;
    static constexpr int32_t MinErrorRetry = 0;
    static constexpr int32_t MaxErrorRetry = 999;

private:
    int32_t FReactTime = 3000;
    std::string FBackupPath;
    std::string FQuarantinePath;
    std::unique_ptr<TEmailSettings> FMailSettings;
    int32_t FErrorRetry = 3;
    std::string FSystemID;
    std::unique_ptr<TIgnoreSettings> FIgnoreSettings;
    TProtectLevel FProtectLevel = plNone;
    std::unique_ptr<TSyslogSettings> FSyslogSettings;
};
