/*
 * Finds and decodes a version note in an ELF file without loading or running it. ReadVersionNote
 * opens the file read-only, refuses anything that is not a regular ELF object, then searches the
 * SHT_NOTE sections and, when none holds the note, the PT_NOTE segments. FindInNotes steps through
 * the note headers of one block and hands the first note with the expected name and type to
 * ParseVersionNote. ParseVersionNote reads the descriptor through TReader, a bounds-checked
 * little-endian cursor, and rejects the whole note on any short or missing field. FileVersionText
 * and TVersionNote::FindString sit on top and pick a string by key and name without regard to
 * ASCII case.
 */
#include "platform/VersionNote.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Version keys and names are matched without regard to ASCII case, as version queries always were.
bool SameAscii(const std::string& a, const std::string& b)
{
    // Lengths are compared first; strncasecmp over a.size() bytes alone would accept a as a prefix
    // of a longer b.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Cursor over the descriptor bytes. Each read checks what is left before touching the data, and a
// failed read leaves the position where it was, so a truncated descriptor yields false instead of
// reading past FSize.
class TReader {
public:
    TReader(const uint8_t* data, size_t size) : FData(data), FSize(size) {}
    bool U16(uint16_t& v)
    {
        // FPos never passes FSize, because both readers advance only by bytes they have just
        // checked, so this subtraction cannot wrap.
        if (FSize - FPos < 2) return false;
        // Little-endian whatever the host order: the bytes 0x34 0x12 give 0x1234.
        v = static_cast<uint16_t>(FData[FPos] | (FData[FPos + 1] << 8));
        FPos += 2;
        return true;
    }
    bool Str(std::string& s)
    {
        // A string must end with a NUL inside the remaining bytes. The NUL is consumed but not
        // stored, so an empty string (a lone NUL) advances by one byte; the parser reads that as
        // the end of a list.
        const void* nul = std::memchr(FData + FPos, '\0', FSize - FPos);
        if (!nul) return false;
        const size_t len = static_cast<size_t>(static_cast<const uint8_t*>(nul) - (FData + FPos));
        s.assign(reinterpret_cast<const char*>(FData + FPos), len);
        FPos += len + 1;
        return true;
    }

private:
    const uint8_t* FData;
    size_t FSize;
    size_t FPos = 0;
};

// Frees the libelf handle before closing the descriptor it reads from, on every return path of
// ReadVersionNote.
struct TElfFile {
    int Fd = -1;
    Elf* Handle = nullptr;
    ~TElfFile()
    {
        if (Handle) elf_end(Handle);
        if (Fd >= 0) ::close(Fd);
    }
};

bool IsOurNote(const GElf_Nhdr& nhdr, const char* name)
{
    const size_t len = std::strlen(VersionNoteName);
    // The name must match including its terminating NUL, so a longer name that merely starts with
    // the same letters is not ours.
    return nhdr.n_type == VersionNoteType && nhdr.n_namesz == len + 1 && std::memcmp(name, VersionNoteName, len + 1) == 0;
}

// Walks the notes of one block (a note section or segment).
std::optional<TVersionNote> FindInNotes(Elf_Data* data)
{
    if (!data || !data->d_buf) return std::nullopt;
    const auto* base = static_cast<const char*>(data->d_buf);
    size_t offset = 0;
    GElf_Nhdr nhdr;
    size_t nameOffset = 0;
    size_t descOffset = 0;
    while (offset < data->d_size) {
        const size_t next = gelf_getnote(data, offset, &nhdr, &nameOffset, &descOffset);
        // gelf_getnote returns 0 for a damaged header; also requiring the offset to grow keeps the
        // loop from running forever.
        if (next == 0 || next <= offset) break;
        // The first matching note of a block decides: if its descriptor is malformed, nullopt
        // comes back and no later note of this block is tried.
        if (IsOurNote(nhdr, base + nameOffset)) return ParseVersionNote(base + descOffset, nhdr.n_descsz);
        offset = next;
    }
    return std::nullopt;
}

}  // namespace

// Every table whose key matches is searched in order, so the first matching name across those
// tables wins.
std::optional<std::string> TVersionNote::FindString(const std::string& Key, const std::string& Name) const
{
    for (const auto& table : StringTables) {
        if (!SameAscii(table.Key, Key)) continue;
        for (const auto& [name, value] : table.Values)
            if (SameAscii(name, Name)) return value;
    }
    return std::nullopt;
}

std::optional<TVersionNote> ParseVersionNote(const void* data, size_t size)
{
    if (!data) return std::nullopt;
    TReader r(static_cast<const uint8_t*>(data), size);
    TVersionNote note;
    uint16_t layout = 0;
    // Only layout 1 is understood; any other value rejects the whole note.
    if (!r.U16(layout) || layout != 1) return std::nullopt;
    for (auto& part : note.FileVersion)
        if (!r.U16(part)) return std::nullopt;
    uint16_t count = 0;
    if (!r.U16(count)) return std::nullopt;
    // The count comes from the data, but each entry needs four more bytes, so a count larger than
    // the descriptor ends at the first short read.
    for (uint16_t i = 0; i < count; ++i) {
        TVersionTranslation t;
        if (!r.U16(t.Language) || !r.U16(t.CodePage)) return std::nullopt;
        note.Translations.push_back(t);
    }
    // Tables run until an empty key. A descriptor that ends before that empty key is malformed,
    // not silently cut short.
    for (;;) {
        TVersionStringTable table;
        if (!r.Str(table.Key)) return std::nullopt;
        if (table.Key.empty()) break;
        for (;;) {
            std::string name;
            if (!r.Str(name)) return std::nullopt;
            // An empty name ends the current table. Values may be empty, since only the name is
            // tested.
            if (name.empty()) break;
            std::string value;
            if (!r.Str(value)) return std::nullopt;
            table.Values.emplace_back(std::move(name), std::move(value));
        }
        note.StringTables.push_back(std::move(table));
    }
    return note;
}

std::optional<TVersionNote> ReadVersionNote(const std::string& fileName)
{
    static std::once_flag once;
    static bool usable = false;
    // libelf must be told the ELF version once per process before elf_begin. call_once keeps that
    // to one call when several threads read notes, and a refusal disables every later read.
    std::call_once(once, [] { usable = elf_version(EV_CURRENT) != EV_NONE; });
    if (!usable) return std::nullopt;

    TElfFile file;
    // Non-blocking, so that a FIFO in the way cannot hang the reader; only regular files are read.
    file.Fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (file.Fd < 0) return std::nullopt;
    struct stat st {};
    // fstat on the opened descriptor, not on the path, so the file checked is the file read.
    if (::fstat(file.Fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Read, not mapped: a file cut short while we read it must not raise SIGBUS.
    file.Handle = elf_begin(file.Fd, ELF_C_READ, nullptr);
    // elf_begin also opens archives; only a plain ELF object is searched.
    if (!file.Handle || elf_kind(file.Handle) != ELF_K_ELF) return std::nullopt;

    size_t sectionCount = 0;
    // Sections come first. A failed count, or a file with no sections, falls through to the
    // segments.
    if (elf_getshdrnum(file.Handle, &sectionCount) == 0 && sectionCount > 0) {
        Elf_Scn* scn = nullptr;
        while ((scn = elf_nextscn(file.Handle, scn)) != nullptr) {
            GElf_Shdr shdr;
            if (!gelf_getshdr(scn, &shdr) || shdr.sh_type != SHT_NOTE) continue;
            if (auto note = FindInNotes(elf_getdata(scn, nullptr))) return note;
        }
    }
    // Without section headers the note segments still tell.
    size_t segmentCount = 0;
    if (elf_getphdrnum(file.Handle, &segmentCount) == 0) {
        for (size_t i = 0; i < segmentCount; ++i) {
            GElf_Phdr phdr;
            if (!gelf_getphdr(file.Handle, static_cast<int>(i), &phdr) || phdr.p_type != PT_NOTE) continue;
            // Segments aligned to 8 use the note layout padded to 8 bytes; the type tells
            // gelf_getnote how to step over names and descriptors.
            const Elf_Type type = phdr.p_align == 8 ? ELF_T_NHDR8 : ELF_T_NHDR;
            // The chunk is read by file offset and size, so this path works with no section table
            // at all.
            Elf_Data* data = elf_getdata_rawchunk(file.Handle, static_cast<int64_t>(phdr.p_offset), phdr.p_filesz, type);
            if (auto note = FindInNotes(data)) return note;
        }
    }
    return std::nullopt;
}

std::string FileVersionText(const std::string& fileName)
{
    const auto note = ReadVersionNote(fileName);
    if (!note) return std::string();
    if (!note->Translations.empty()) {
        char key[9];
        // The key is the first translation as eight uppercase hex digits: language 0x0404 and code
        // page 0x04B0 give "040404B0". FindString ignores case, so a lowercase key in the note
        // matches too.
        std::snprintf(key, sizeof key, "%04X%04X", note->Translations[0].Language, note->Translations[0].CodePage);
        // An empty FileVersion string counts as missing and falls back to the numeric version.
        if (auto text = note->FindString(key, "FileVersion"); text && !text->empty()) return *text;
    }
    const uint16_t* v = note->FileVersion;
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

}  // namespace platform
