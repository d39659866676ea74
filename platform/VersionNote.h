#pragma once
// The version information of our own binaries: an ELF note that the build writes
// (tarnhold_version_note in cmake/Version.cmake) and a reader that finds it in any file.
//
// The note: name "Tarnhold", type VersionNoteType, descriptor little-endian:
//   u16 layout (1), u16 file version[4] (major, minor, release, build),
//   u16 translation count, then per translation u16 language, u16 code page,
//   then string tables: key (8 hex digits, NUL-ended), pairs of NUL-ended name and value, an empty
//   name ending the table; an empty key ends the list.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

constexpr const char* VersionNoteName = "Tarnhold";
constexpr uint32_t VersionNoteType = 0x54524801;
constexpr const char* VersionNoteSection = ".note.tarnhold.version";

struct TVersionTranslation {
    uint16_t Language = 0;
    uint16_t CodePage = 0;
};

struct TVersionStringTable {
    std::string Key;  // language and code page as 8 hex digits, e.g. "040404B0"
    std::vector<std::pair<std::string, std::string>> Values;
};

struct TVersionNote {
    uint16_t FileVersion[4] = {0, 0, 0, 0};
    std::vector<TVersionTranslation> Translations;
    std::vector<TVersionStringTable> StringTables;

    // The value Name in the string table Key (both without regard to ASCII case); nullopt when
    // either is missing.
    std::optional<std::string> FindString(const std::string& Key, const std::string& Name) const;
};

// Reads the version note of a file without loading or running it. No file, no ELF, no note or a
// damaged one all give nullopt; it never raises.
std::optional<TVersionNote> ReadVersionNote(const std::string& fileName);

// Decodes a note's descriptor; nullopt when it is malformed.
std::optional<TVersionNote> ParseVersionNote(const void* data, size_t size);

// The "FileVersion" string of the first translation, else the fixed version "a.b.c.d"; "" without
// a note.
std::string FileVersionText(const std::string& fileName);

}  // namespace platform
