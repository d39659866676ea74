/*
 * Turns the configuration into a file of nested sections and back. SaveToFile writes the top
 * values into one "TarnholdConfig" section, gives mail and syslog a subsection each and lets the
 * ignore rules append to that section; LoadFromFile reads the same layout, vetting each
 * hand-editable value. The two sub-settings classes save and load their own fields by name. Clone
 * gives a separate deep copy.
 */
#include "engine/TarnholdConfig.h"

#include <algorithm>
#include <cctype>

#include "engine/IgnoreSettings.h"
#include "engine/ReplacedText.h"
#include "engine/SettingValues.h"
#include "foundation/SSRBase.h"
#include "foundation/SysUtils.h"

using namespace settingvalues;

std::string ProtectLevelToText(TProtectLevel Level)
{
    // Casting to int lets a byte outside the enum reach the default, which raises rather than
    // giving text.
    switch (static_cast<int>(Level)) {
    case plNone: return "停止";
    case plLog: return "監控";
    case plReverse: return "防護";
    default: throw Exception("TProtectLevel type is wrong");
    }
}

bool IsBracedGuid(std::string_view Text)
{
    // Exactly 38 characters, two braces around 36: in "{01234567-89ab-cdef-0123-456789abcdef}" the
    // dashes sit at 9, 14, 19 and 24 counting the opening brace as 0, and hex digits fill every
    // other inner place.
    if (Text.size() != 38 || Text.front() != '{' || Text.back() != '}') return false;
    for (size_t I = 1; I < 37; ++I) {
        const bool Dash = I == 9 || I == 14 || I == 19 || I == 24;
        const unsigned char C = static_cast<unsigned char>(Text[I]);
        if (Dash ? C != '-' : !std::isxdigit(C)) return false;
    }
    return true;
}

void TEmailSettings::SaveTo(TSSRSection* DataSec) const
{
    if (!DataSec) return;
    TSSRValues* V = DataSec->Values();
    AppendBoolean(V, "IsSendNotify", FIsSendNotify);
    AppendString(V, "ServerName", FServerName);
    AppendInteger(V, "ServerPort", FServerPort);
    AppendBoolean(V, "IsAuthentication", FIsAuthentication);
    AppendString(V, "UserName", FUserName);
    AppendString(V, "Password", FPassword);
    AppendString(V, "ToUser", FToUser);
    AppendString(V, "CCUser", FCCUser);
    AppendString(V, "FromUser", FFromUser);
}

void TEmailSettings::LoadFrom(TSSRSection* DataSec)
{
    if (!DataSec) return;
    const TSSRValues* V = DataSec->Values();
    ReadBoolean(V, "IsSendNotify", FIsSendNotify);
    ReadString(V, "ServerName", FServerName);
    ReadInteger(V, "ServerPort", FServerPort);
    ReadBoolean(V, "IsAuthentication", FIsAuthentication);
    ReadString(V, "UserName", FUserName);
    ReadString(V, "Password", FPassword);
    ReadString(V, "ToUser", FToUser);
    ReadString(V, "CCUser", FCCUser);
    ReadString(V, "FromUser", FFromUser);
}

void TSyslogSettings::SaveTo(TSSRSection* DataSec) const
{
    if (!DataSec) return;
    TSSRValues* V = DataSec->Values();
    AppendString(V, "Server", FServer);
    AppendInteger(V, "Port", FPort);
    AppendString(V, "Protocol", FProtocol);
    AppendInteger(V, "Level", static_cast<int32_t>(FLevel));
    AppendBoolean(V, "Enabled", FEnabled);
}

void TSyslogSettings::LoadFrom(TSSRSection* DataSec)
{
    if (!DataSec) return;
    const TSSRValues* V = DataSec->Values();
    ReadString(V, "Server", FServer);
    ReadInteger(V, "Port", FPort);
    std::string Protocol;
    // Protocol changes only when the key is present, and then through SetProtocol.
    if (ReadString(V, "Protocol", Protocol)) SetProtocol(std::move(Protocol));
    int32_t Level = 0;
    // Only the low byte is kept, matching the one-byte enum: a stored 258 becomes 2, slCritical.
    if (ReadInteger(V, "Level", Level)) FLevel = static_cast<TIdSyslogSeverity>(Level & 0xFF);
    ReadBoolean(V, "Enabled", FEnabled);
}

// All three sub-objects exist from construction on, so the accessors can dereference them without
// a check.
TTarnholdConfig::TTarnholdConfig()
    : FMailSettings(std::make_unique<TEmailSettings>()),
      FIgnoreSettings(std::make_unique<TIgnoreSettings>(nullptr)),
      FSyslogSettings(std::make_unique<TSyslogSettings>())
{
}

TTarnholdConfig::~TTarnholdConfig()
{
    FSyslogSettings.reset();
    FMailSettings.reset();
    FIgnoreSettings.reset();
}

void TTarnholdConfig::SaveToFile(const std::string& FileName) const
{
    // Taken before any value is written and handed, with the file name, to
    // ReportReplacedCharacters once the file is saved.
    const platform::TReplacementCount Replaced;
    TSSRFile File;
    TSSRSection* Sec = File.Section()->AddSection("TarnholdConfig");
    TSSRValues* V = Sec->Values();
    AppendString(V, "BackupPath", FBackupPath);
    AppendString(V, "QuarantinePath", FQuarantinePath);
    AppendInteger(V, "ReactTime", FReactTime);
    AppendInteger(V, "ErrorRetry", FErrorRetry);
    AppendString(V, "SystemID", FSystemID);
    AppendInteger(V, "ProtectLevel", static_cast<int32_t>(FProtectLevel));
    FMailSettings->SaveTo(Sec->AddSection("MailSettings"));
    FSyslogSettings->SaveTo(Sec->AddSection("SyslogSettings"));
    // The ignore rules write into the TarnholdConfig section itself, not into a subsection of
    // their own; LoadFromFile reads them from the same place.
    FIgnoreSettings->SaveTo(Sec);
    // The mail password is in here: owner-only, and replaced whole.
    SaveTellingAnUnflushedFolder([&] { File.SaveToFile(FileName, 0600); });
    ReportReplacedCharacters(FileName, Replaced);
}

void TTarnholdConfig::LoadFromFile(const std::string& FileName)
{
    // Parsed whole before anything is applied, so a bad file changes no setting.
    TSSRFile File;
    File.LoadFromFile(FileName);

    TSSRSection* Sec = File.Section()->FindSection("TarnholdConfig");
    // Without the top section nothing is read: every setting keeps its value.
    if (!Sec) return;
    const TSSRValues* V = Sec->Values();
    ReadString(V, "BackupPath", FBackupPath);
    ReadString(V, "QuarantinePath", FQuarantinePath);
    int32_t Number = 0;
    // Out of range only by hand: a reaction time of 0 would spin the timer, a huge retry count
    // would stall every pass, so both are clamped to what the system page accepts.
    if (ReadInteger(V, "ReactTime", Number)) FReactTime = std::clamp(Number, MinReactTime, MaxReactTime);
    // A stored ReactTime of 0 becomes 1000 and an ErrorRetry of 5000 becomes 999.
    if (ReadInteger(V, "ErrorRetry", Number)) FErrorRetry = std::clamp(Number, MinErrorRetry, MaxErrorRetry);
    // The identifier names a file inside every protected tree; anything but a braced GUID is
    // dropped, and the console makes a new one.
    std::string Id;
    // A present but malformed identifier leaves the current FSystemID as it was.
    if (ReadString(V, "SystemID", Id) && IsBracedGuid(Id)) FSystemID = std::move(Id);
    // No nearest value for an unknown state: it is taken as absent.
    if (ReadInteger(V, "ProtectLevel", Number) && Number >= plNone && Number <= plReverse)
        FProtectLevel = static_cast<TProtectLevel>(Number);

    // A missing subsection gives null, and LoadFrom then changes nothing.
    FMailSettings->LoadFrom(Sec->FindSection("MailSettings"));
    FSyslogSettings->LoadFrom(Sec->FindSection("SyslogSettings"));
    FIgnoreSettings->LoadFrom(Sec);
}

// The copy constructor is deleted, so the fields are copied one by one into a newly constructed
// object; the mail and syslog objects are assigned into the ones it already owns.
std::unique_ptr<TTarnholdConfig> TTarnholdConfig::Clone() const
{
    auto Copy = std::make_unique<TTarnholdConfig>();
    Copy->FReactTime = FReactTime;
    Copy->FBackupPath = FBackupPath;
    Copy->FQuarantinePath = FQuarantinePath;
    *Copy->FMailSettings = *FMailSettings;
    Copy->FErrorRetry = FErrorRetry;
    Copy->FSystemID = FSystemID;
    Copy->FIgnoreSettings->CopyFrom(*FIgnoreSettings, true);
    Copy->FProtectLevel = FProtectLevel;
    *Copy->FSyslogSettings = *FSyslogSettings;
    return Copy;
}
