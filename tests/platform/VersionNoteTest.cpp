/*
 * Tests reading the version note embedded in ELF files. It checks that both of the project's
 * programs carry the project version and expected strings, and that the note is still found after
 * objcopy stripping or with the section headers zeroed. Truncated, damaged, non-ELF and
 * non-regular files must yield nothing. The descriptor parser is also driven directly with
 * hand-built little-endian buffers.
 */
#include "platform/VersionNote.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <elf.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/ProcessInfo.h"
#include "support/TestSupport.h"

extern char** environ;

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

std::string Version()
{
    std::string v = TARNHOLD_PROJECT_VERSION;
    for (int dots = static_cast<int>(std::count(v.begin(), v.end(), '.')); dots < 3; ++dots) v += ".0";
    return v;
}

std::string FixedVersion(const platform::TVersionNote& note)
{
    return std::to_string(note.FileVersion[0]) + "." + std::to_string(note.FileVersion[1]) + "." +
           std::to_string(note.FileVersion[2]) + "." + std::to_string(note.FileVersion[3]);
}

// Runs a program found on PATH; true when it exits with 0.
bool RunProgram(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp looks argv[0] up on PATH. A spawn failure, such as a missing objcopy, counts as
    // the program failing.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    // waitpid is retried when a signal interrupts it, so status is only read after the child has
    // really been reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(VersionNoteTest, OurProgramsCarryTheProjectVersion)
{
    const struct {
        std::string File;
        const char* InternalName;
        const char* Description;
    } cases[] = {
        {platform::ExecutablePath(), "platform_tests", "Tarnhold"},
        {TARNHOLD_CRASH_PROBE, "crash_probe", "Crash probe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File);
        const auto note = platform::ReadVersionNote(c.File);
        ASSERT_TRUE(note.has_value());
        EXPECT_EQ(FixedVersion(*note), Version());
        ASSERT_EQ(note->Translations.size(), 1u);
        EXPECT_EQ(note->Translations[0].Language, 0x0404);
        EXPECT_EQ(note->Translations[0].CodePage, 0x04B0);
        // The table key is the language and code page above written as hex and joined: "0404" +
        // "04B0".
        EXPECT_EQ(note->FindString("040404B0", "ProductName"), "Tarnhold");
        EXPECT_EQ(note->FindString("040404B0", "FileVersion"), Version());
        EXPECT_EQ(note->FindString("040404B0", "ProductVersion"), Version());
        EXPECT_EQ(note->FindString("040404B0", "InternalName"), c.InternalName);
        EXPECT_EQ(note->FindString("040404B0", "OriginalFilename"), c.InternalName);
        EXPECT_EQ(note->FindString("040404B0", "FileDescription"), c.Description);
        // An empty value leaves no entry, so the lookup returns no value rather than an empty
        // string.
        EXPECT_FALSE(note->FindString("040404B0", "LegalTrademarks").has_value());  // empty ones are left out
        EXPECT_EQ(platform::FileVersionText(c.File), Version());
    }
}

TEST(VersionNoteTest, SurvivesStrippingAndTheLossOfSectionHeaders)
{
    TempDir dir;
    const std::string exe = TARNHOLD_CRASH_PROBE;
    const std::string stripped = dir / "stripped";
    ASSERT_TRUE(RunProgram({"objcopy", "--strip-all", exe, stripped}));
    EXPECT_LT(ReadFile(stripped).size(), ReadFile(exe).size());
    EXPECT_EQ(platform::FileVersionText(stripped), Version());

    // Without section headers only the note segment is left to find it by.
    std::string bytes = ReadFile(exe);
    ASSERT_GE(bytes.size(), sizeof(Elf64_Ehdr));
    // Only a 64-bit ELF has this header layout, so the class byte is checked before Elf64_Ehdr is
    // overlaid on the bytes.
    ASSERT_EQ(bytes[EI_CLASS], ELFCLASS64);
    Elf64_Ehdr ehdr;
    std::memcpy(&ehdr, bytes.data(), sizeof ehdr);
    // Zeroing the offset, count and name-table index of the section headers leaves only the
    // program headers to locate the note through.
    ehdr.e_shoff = 0;
    ehdr.e_shnum = 0;
    ehdr.e_shstrndx = 0;
    std::memcpy(bytes.data(), &ehdr, sizeof ehdr);
    WriteFile(dir / "noshdr", bytes);
    EXPECT_EQ(platform::FileVersionText(dir / "noshdr"), Version());
}

TEST(VersionNoteTest, NoneForFilesWithoutAGoodNote)
{
    TempDir dir;
    const std::string exe = ReadFile(TARNHOLD_CRASH_PROBE);
    // The note name includes its terminating NUL, 9 bytes in all. An ELF note header puts namesz,
    // descsz and type as three 4-byte words before the name, hence the offsets of 12, 8 and 4.
    const size_t name = exe.find(std::string("Tarnhold\0", 9));
    ASSERT_NE(name, std::string::npos);
    ASSERT_GE(name, 12u);
    uint32_t namesz = 0;
    uint32_t type = 0;
    std::memcpy(&namesz, exe.data() + name - 12, 4);
    std::memcpy(&type, exe.data() + name - 4, 4);
    ASSERT_EQ(namesz, 9u);
    ASSERT_EQ(type, platform::VersionNoteType);
    WriteFile(dir / "empty", "");
    WriteFile(dir / "text", "#!/bin/sh\necho hello\n");
    WriteFile(dir / "ident", exe.substr(0, 10));
    WriteFile(dir / "header", exe.substr(0, 64));
    // The 9-byte name is padded to 12, so this cut ends exactly where the descriptor would begin.
    WriteFile(dir / "cut-in-note", exe.substr(0, name + 12));
    // A descriptor size that runs far past the note.
    std::string damaged = exe;
    const uint32_t huge = 0x7FFFFFF0;
    // Overwrites descsz, the middle word of the note header.
    std::memcpy(damaged.data() + name - 8, &huge, sizeof huge);
    WriteFile(dir / "damaged", damaged);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    // The libc mapped into this test process is a real ELF file without such a note.
    std::string libc;
    for (const auto& m : platform::MappedModules())
        if (m.Path.size() > 10 && m.Path.compare(m.Path.size() - 10, 10, "/libc.so.6") == 0) libc = m.Path;
    ASSERT_FALSE(libc.empty());

    // The FIFO, the directory and the missing path check that only an existing regular file is
    // opened, and that none of them blocks.
    for (const std::string& file : {libc, dir / "empty", dir / "text", dir / "ident", dir / "header",
                                    dir / "cut-in-note", dir / "damaged", dir / "fifo", dir.Path(), dir / "missing"}) {
        SCOPED_TRACE(file);
        EXPECT_FALSE(platform::ReadVersionNote(file).has_value());
        EXPECT_EQ(platform::FileVersionText(file), "");
    }
}

// Little-endian, low byte first: 0x0409 becomes the bytes 09 04.
std::string U16(uint16_t v)
{
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

std::string Str(const std::string& s)
{
    return s + std::string(1, '\0');
}

TEST(VersionNoteTest, ParsesTheDescriptorAndRejectsDamage)
{
    // The first word is the layout number, which must be 1. The next four are the version, so this
    // reads as 2.3.4.5.
    const std::string fixed = U16(1) + U16(2) + U16(3) + U16(4) + U16(5);
    // After the translation count and its pairs come tables of a key followed by name and value
    // pairs. The first empty string ends the table's pairs and the second ends the list of tables.
    const std::string good = fixed + U16(1) + U16(0x0409) + U16(0x04B0) + Str("040904B0") + Str("FileVersion") +
                             Str("2.3.4.5") + Str("") + Str("");
    const auto note = platform::ParseVersionNote(good.data(), good.size());
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(FixedVersion(*note), "2.3.4.5");
    // The name is looked up without regard to case.
    EXPECT_EQ(note->FindString("040904B0", "fileversion"), "2.3.4.5");

    // With zero translations and no tables, a single empty string ends the list and the note is
    // still valid.
    const std::string noTables = fixed + U16(0) + Str("");
    ASSERT_TRUE(platform::ParseVersionNote(noTables.data(), noTables.size()).has_value());

    const std::string bad[] = {
        "",
        U16(2) + good.substr(2),                    // unknown layout
        fixed.substr(0, 7),                         // cut in the fixed version
        fixed + U16(3) + U16(0x0409),               // fewer translations than counted
        good.substr(0, good.size() - 1),            // list not ended
        fixed + U16(0) + Str("040904B0") + "FileV",  // name not ended
    };
    for (const auto& b : bad) EXPECT_FALSE(platform::ParseVersionNote(b.data(), b.size()).has_value()) << b.size();
}

}  // namespace
