#pragma once
// Alerts to the outside: one mail over SMTP, one syslog message over UDP, and the syslog
// severity names of the syslog page.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/TarnholdConfig.h"
#include "foundation/SysUtils.h"

// ---- syslog ----

// A syslog message could not be sent: no configuration, an empty or unknown host, a socket failure.
class ESyslogError : public Exception {
    using Exception::Exception;
};

struct TSyslogLevelName {
    const char* Name;
    TIdSyslogSeverity Level;
};
// In the order in which the syslog page lists them; "Warnning" is the system's own spelling.
extern const TSyslogLevelName SyslogLevelNames[5];

// The first name of the table equal to Name ignoring case; slCritical for any other text.
TIdSyslogSeverity SyslogLevelFromName(const std::string& Name);
// The table's name of Level; "" for a severity that has none.
std::string SyslogLevelName(TIdSyslogSeverity Level);

// Every syslog message of the system: security and authorisation messages.
constexpr int cSyslogFacility = 4;

// The RFC 3164 datagram "<PRI>Mmm dd hh:nn:ss HOST Tag:Text". Control characters of Tag and Text
// are written as "#" and three octal digits, so a file name cannot start a line of its own.
std::string BuildSyslogDatagram(TIdSyslogSeverity Severity, TDateTime Time, const std::string& HostName,
                                const std::string& Tag, const std::string& Text);

// Sends Tag + ":" + Text as one UDP datagram to g_Config's syslog server, with its severity.
// Raises ESyslogError when it cannot be sent; a datagram lost on the way goes unnoticed.
void SendSyslog(const std::string& Tag, const std::string& Text);
// The same to the server, port and severity of Settings (the syslog page's test sends what the
// page shows, saved or not).
void SendSyslog(const TSyslogSettings& Settings, const std::string& Tag, const std::string& Text);

// ---- mail ----

struct TMailTransport {
    // Bounds the connection, the TLS handshake and the server's greeting.
    int ConnectTimeoutMs = 30000;
    // Bounds each wait for a server reply, and a transfer that stalls.
    int ResponseTimeoutMs = 60000;
    // Trusted certificates in PEM; empty: the system's store.
    std::string CAFile;
};

// What goes over the wire: the envelope and the message text (CR LF line ends).
struct TAlertMailMessage {
    std::string MailFrom;
    std::vector<std::string> Recipients;  // every To address, then every Cc address
    std::string Text;
};

// The addresses of an address list such as "a@x, Name <b@y>".
std::vector<std::string> ParseAddressList(const std::string& List);

// Header lines fold between addresses at 78 characters, and inside one only where it alone is
// longer; bytes of the texts that are not UTF-8 become '?' as in the CSV export.
TAlertMailMessage BuildAlertMail(const std::string& ToUser, const std::string& CCUser,
                                 const std::string& FromUser, const std::string& Subject,
                                 const std::string& Body);

// Why a mail did not go out.
enum class TMailFailure {
    None,
    BadServerName,  // not a host name nor an IP address
    NoRecipient,
    LineTooLong,    // an address longer than a header line may be
    NotFound,       // the server's name does not resolve
    Connect,        // no connection
    Timeout,        // no answer in time
    Certificate,    // the certificate chain or the host name did not verify
    CAFile,         // the trusted certificates could not be read
    Tls,            // the TLS handshake failed otherwise
    NoStartTls,     // a login is asked for and the server offers no STARTTLS
    Login,          // the server refused the login
    Refused,        // the server refused the sender, a recipient or the message
    Other,
};

struct TMailResult {
    TMailFailure Failure = TMailFailure::None;
    // curl's words for what went wrong on our side; "" when there are none.
    std::string Detail;
    // The server's reply that refused, as it came (lines joined by CR LF); "" when none did.
    std::string Reply;

    bool Sent() const { return Failure == TMailFailure::None; }
    // The reason in English, with the reply, as the "(err)" line gives it.
    std::string Error() const;
};

// Sends one mail and never raises. With authentication the password goes only over TLS whose
// certificate chain and host name were verified (STARTTLS, or implicit TLS on port 465); without
// it no login is attempted. A mail that did not go out gives one level-1 "(err)" line, and the
// result says why.
TMailResult SendAlertMail(const std::string& ServerName, const std::string& UserName, const std::string& Password,
                          const std::string& ToUser, const std::string& CCUser, const std::string& FromUser,
                          const std::string& Subject, const std::string& Body, int Port, bool IsAuthentication,
                          const TMailTransport& Transport = {});
