#pragma once
// The update description: its lines, its signature, its file-list entries and their checks, and
// the SHA-256 of a staged file.
//
// Line 1 is free text. Line 2 is "SIG " followed by the standard base64 (with padding) of the
// Ed25519 signature of every byte after line 2's line break, to the end of the text, unchanged.
// Lines end at CR LF, CR or LF. Each file-list entry carries a seventh field: the SHA-256 of the
// file in 64 lower-case hex digits.

#include <array>
#include <string>
#include <string_view>
#include <vector>

// The columns of one parsed entry.
enum TMapDef {
    tmType,
    tmFileID,
    tmLocalName,
    tmLocalSaveFilePath,
    tmLocalSaveFileName,
    tmServerFilePath,
    tmServerFileName,
    tmSha256,
};
constexpr size_t TMapDefCount = tmSha256 + 1;
using TDownloadMap = std::array<std::string, TMapDefCount>;
using TUpdateFileSettingArray = std::vector<TDownloadMap>;

// The description split at CR LF, CR or LF; a final line break adds no empty line.
std::vector<std::string> SplitDescriptionLines(std::string_view Text);
// Where the signed bytes begin: just after the second line break (Text.size() when there is none).
size_t SignedPartOffset(std::string_view Text);

enum class TSignatureCheck {
    scValid,
    scKeyMissing,        // no "update.pub"
    scKeyInvalid,        // not a PEM Ed25519 public key
    scSignatureMissing,  // line 2 is not "SIG " + base64 of 64 bytes
    scSignatureInvalid,  // the signature does not verify
};
// Checks the signature on line 2 with the public key in PublicKeyFile. Never raises.
TSignatureCheck CheckDescriptionSignature(std::string_view Text, const std::string& PublicKeyFile);
// The text for the result page and the debug log.
std::string SignatureCheckMessage(TSignatureCheck Check);

// The '#'-separated fields of an entry line: taken as they stand, a field beginning with '"' runs
// to its closing quote ("" inside stands for one quote; text after the closing quote up to the next
// '#' is kept), a '#' at the end adds one empty field.
std::vector<std::string> SplitEntryFields(std::string_view Line);

// Checks one entry's fields and fills Map when it is taken: at least seven fields, no control
// characters, a plain file name without '#' or '=', a version without '#', a local sub-directory
// ('\' read as '/') below BaseDir that passes no symbolic link there, a server sub-path without
// ':' '\' or "..", not beginning with '/', a valid service name for "Service", a well-formed hash.
// Map's local sub-directory is normalised: "" or "a/b/". Reason (when given) says why not.
bool TakeUpdateEntry(const std::vector<std::string>& Fields, const std::string& BaseDir, TDownloadMap& Map,
                     std::string* Reason = nullptr);

bool IsWellFormedSha256(std::string_view Hex);
// The SHA-256 of what is left to read from an open descriptor, lower-case hex. Raises EReadError.
std::string Sha256FdHex(int Fd);
