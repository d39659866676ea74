/*
 * Checks how the updater reads a signed update description: which lines count as entries, which
 * entries it refuses, how taken entries fill the settings table, and when the signature or the key
 * stops everything. Each case builds text with the shared Block and Entry helpers and parses it on
 * a fresh updater from MakeUpdater. Bodies are signed with the fixture's Key unless the signature
 * itself is under test. Results are read back through NewVersionList, UpdateFileSetting and
 * GetLastMessage. The last test makes its description with the openssl command-line tool and
 * sha256sum instead of the test helpers.
 */
#include "updater/uUpdateClass.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "UpdateTestSupport.h"
#include "support/TestSupport.h"

namespace {

using testsupport::WriteFile;
using updatertest::TSigningKey;

// A well-formed 64-character lower-case hex hash for entries that are written out by hand rather
// than through Entry.
const std::string H = updatertest::Sha256Of("content");

using DescriptionTest = updatertest::UpdaterTest;
using updatertest::Block;
using updatertest::Entry;

// The offered versions after parsing a description.
std::vector<std::string> Offered(TBrevikUpdater2& u, const std::string& Text)
{
    // Items come back as name=version strings: an entry with name a.txt and version 1.0 gives
    // "a.txt=1.0".
    u.ParseUpdateInfo(Text);
    return u.NewVersionList().Items();
}

TEST_F(DescriptionTest, MarkersBlocksAndEntryChecks)
{
    using V = std::vector<std::string>;
    // Each case is a description body and the exact offered items in order, where an empty list
    // means every line was skipped or refused. Fields are split on '#' as type, name, version,
    // local sub-directory, server sub-path, codes and hash. So "File#b#1###x" has only six fields,
    // lacks the hash and is skipped. A doubled quote inside quotes keeps one quote, but a quoted
    // '#' in the name or version is still refused.
    const struct {
        const char* Name;
        std::string Body;
        V Expected;
    } cases[] = {
        {"no block offers nothing", Entry("File", "a", "1"), V{}},
        {"one entry", Block(Entry("File", "a.txt", "1.0")), V{"a.txt=1.0"}},
        {"lower-case markers", "<file_list>\n" + Entry("File", "a", "1") + "\n</file_list>\n", V{"a=1"}},
        {"opener with a blank is no opener", " <FILE_LIST>\n" + Entry("File", "a", "1") + "\n</FILE_LIST>", V{}},
        {"blank opener inside a block is skipped",
         "<FILE_LIST>\n <FILE_LIST>\n" + Entry("File", "a", "1") + "\n</FILE_LIST>", V{"a=1"}},
        {"two blocks, the line between them is no entry",
         Block(Entry("File", "a", "1")) + Entry("File", "x", "9") + "\r\n" + Block(Entry("File", "b", "2")),
         V{"a=1", "b=2"}},
        {"an unclosed block runs to the end", "<FILE_LIST>\r\n" + Entry("File", "a", "1") + "\r\n" +
                                                  Entry("File", "b", "2"),
         V{"a=1", "b=2"}},
        {"a second opener and a stray closer change nothing",
         "</FILE_LIST>\n<FILE_LIST>\n<FILE_LIST>\n" + Entry("File", "a", "1") + "\n</FILE_LIST>\n</FILE_LIST>",
         V{"a=1"}},
        {"CR line breaks", "<FILE_LIST>\r" + Entry("File", "a", "1") + "\r</FILE_LIST>\r", V{"a=1"}},
        {"empty and short lines are skipped", Block("\r\nFile#a#1#\r\nFile#b#1###x"), V{}},
        {"six fields with the last three empty and a hash", Block("File#f#2####" + H), V{"f=2"}},
        {"fields past the seventh are ignored", Block(Entry("File", "a", "1") + "#more#x"), V{"a=1"}},
        {"codes do not matter", Block("File#a#1###TW,CN,XX#" + H), V{"a=1"}},
        {"blanks belong to the field", Block(Entry("File", "a", "1 ")), V{"a=1 "}},
        {"quoted version with a doubled quote", Block("File#q#\"1 \"\"x\"\"\"###c#" + H), V{"q=1 \"x\""}},
        {"valid entries around invalid ones still count",
         Block(Entry("File", "a", "1") + "\r\n" + Entry("File", "../x", "1") + "\r\n" + Entry("File", "b", "2")),
         V{"a=1", "b=2"}},
        // File names.
        {"empty name", Block(Entry("File", "", "1")), V{}},
        {"dot name", Block(Entry("File", ".", "1") + "\n" + Entry("File", "..", "1")), V{}},
        {"name with a slash", Block(Entry("File", "a/b", "1")), V{}},
        {"name with a backslash", Block(Entry("File", "a\\b", "1")), V{}},
        {"name with a colon", Block(Entry("File", "c:x", "1")), V{}},
        {"name with '=' or a quoted '#'", Block(Entry("File", "a=b", "1") + "\n" + "File#\"a#b\"#1###c#" + H), V{}},
        {"version with a quoted '#'", Block("File#a#\"1#2\"###c#" + H), V{}},
        // Local sub-directories.
        {"traversal in the local sub-directory", Block(Entry("File", "a", "1", "..\\up\\")), V{}},
        {"traversal in the middle", Block(Entry("File", "a", "1", "sub/../../x/")), V{}},
        {"absolute local sub-directory", Block(Entry("File", "a", "1", "/etc/")), V{}},
        {"absolute with a backslash", Block(Entry("File", "a", "1", "\\etc\\")), V{}},
        {"drive in the local sub-directory", Block(Entry("File", "a", "1", "C:\\x\\")), V{}},
        // Server sub-paths.
        {"traversal in the server sub-path", Block(Entry("File", "a", "1", "", "../x/")), V{}},
        {"absolute server sub-path", Block(Entry("File", "a", "1", "", "/x/")), V{}},
        {"another host as server sub-path", Block(Entry("File", "a", "1", "", "https://evil/")), V{}},
        {"backslash in the server sub-path", Block(Entry("File", "a", "1", "", "a\\b/")), V{}},
        // Services.
        {"service with a plain name", Block(Entry("Service", "TRHService.exe", "1")), V{"TRHService.exe=1"}},
        {"service type in any case", Block(Entry("sERVICE", "svc-1_a.b", "1")), V{"svc-1_a.b=1"}},
        {"service name with a blank", Block(Entry("Service", "bad name", "1")), V{}},
        {"service name with a semicolon", Block(Entry("Service", "svc;reboot", "1")), V{}},
        {"service name of only an extension", Block(Entry("Service", ".exe", "1")), V{}},
        {"service name too long for systemd", Block(Entry("Service", std::string(250, 's'), "1")), V{}},
        {"service name beginning with '-'", Block(Entry("Service", "--force.bin", "1")), V{}},
        {"service name beginning with '.'", Block(Entry("Service", ".svc.bin", "1")), V{}},
        {"a plain file may have any such name", Block(Entry("File", "bad name;x", "1")), V{"bad name;x=1"}},
        // Control characters, in any field.
        {"tab in the name", Block(Entry("File", "a\tb", "1")), V{}},
        {"control character in the version", Block(Entry("File", "a", "1\x01")), V{}},
        {"NUL in the server sub-path", Block(Entry("File", "a", "1", "", std::string("x\0y/", 4))), V{}},
        {"DEL in the codes", Block("File#a#1###\x7f#" + H), V{}},
        {"control character past the seventh field", Block(Entry("File", "a", "1") + "#\x1b"), V{}},
        // The hash field.
        {"no hash field", Block("File#a#1###codes"), V{}},
        {"empty hash", Block("File#a#1###codes#"), V{}},
        {"upper-case hash", Block(Entry("File", "a", "1", "", "", std::string(64, 'A'))), V{}},
        {"short hash", Block(Entry("File", "a", "1", "", "", std::string(63, 'a'))), V{}},
        {"hash that is not hex", Block(Entry("File", "a", "1", "", "", std::string(64, 'g'))), V{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case gets a new updater and a body signed with the fixture's key, so only the
        // body's lines decide what is offered.
        EXPECT_EQ(Offered(*MakeUpdater(), Key.Sign(c.Body)), c.Expected);
    }
}

TEST_F(DescriptionTest, TakenEntryFillsItsSlotAndSkippedLinesLeaveTheirsEmpty)
{
    auto u = MakeUpdater();
    // The first line is refused for the slash in its name but still takes row 0 with every column
    // empty, so rows keep the order of the entry lines, and the service entry lands in row 1.
    u->ParseUpdateInfo(Key.Sign(Block("File#bad/name#1###c#" + H + "\r\n" +
                                      Entry("Service", "svc.bin", "3.1", "bin\\tools\\", "linux/x64/"))));
    const TUpdateFileSettingArray& table = u->UpdateFileSetting();
    ASSERT_EQ(table.size(), 2u);
    for (const std::string& column : table[0]) EXPECT_EQ(column, "");
    EXPECT_EQ(table[1][tmType], "Service");
    EXPECT_EQ(table[1][tmFileID], "svc.bin");
    EXPECT_EQ(table[1][tmLocalName], "svc.bin");
    EXPECT_EQ(table[1][tmLocalSaveFileName], "svc.bin");
    EXPECT_EQ(table[1][tmLocalSaveFilePath], "bin/tools/");
    EXPECT_EQ(table[1][tmServerFilePath], "linux/x64/");
    EXPECT_EQ(table[1][tmServerFileName], "svc.binfile");
    EXPECT_EQ(table[1][tmSha256], H);
}

TEST_F(DescriptionTest, LocalSubDirectoryIsNormalisedAndPassesNoLink)
{
    // real/deeper is a folder, linked points out to /etc, real/inner is a relative link that stays
    // inside the tree, and afile is a plain file.
    testsupport::MakeDirs(Dir / "real/deeper");
    ASSERT_EQ(::symlink("/etc", (Dir / "linked").c_str()), 0);
    ASSERT_EQ(::symlink("deeper", (Dir / "real/inner").c_str()), 0);
    WriteFile(Dir / "afile", "x");
    // Normalised is what lands in tmLocalSaveFilePath, empty when the entry is refused.
    // ".\real\\deeper\" loses its leading dot, its doubled separator and its backslashes to become
    // real/deeper/, and "real" gains a trailing slash. A link on the way is refused, even one that
    // stays inside the tree, and so is a file used as a folder. Folders that do not exist yet are
    // taken.
    const struct {
        const char* Local;
        bool Taken;
        const char* Normalised;
    } cases[] = {
        {"", true, ""},
        {"real", true, "real/"},
        {".\\real\\\\deeper\\", true, "real/deeper/"},
        {"new/dirs/", true, "new/dirs/"},
        {"linked/", false, ""},
        {"linked/sub/", false, ""},
        {"real/inner/", false, ""},
        {"afile/", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Local);
        auto u = MakeUpdater();
        u->ParseUpdateInfo(Key.Sign(Block(Entry("File", "a", "1", c.Local))));
        // A refused entry still takes its one row, so the row count holds in every case.
        ASSERT_EQ(u->UpdateFileSetting().size(), 1u);
        EXPECT_EQ(u->NewVersionList().Count() == 1, c.Taken);
        EXPECT_EQ(u->UpdateFileSetting()[0][tmLocalSaveFilePath], c.Normalised);
    }
}

TEST_F(DescriptionTest, SignatureDecidesWhetherAnythingIsOffered)
{
    const std::string body = Block(Entry("File", "a", "1"));
    const std::string good = Key.Sign(body);
    TSigningKey other;
    std::string tampered = good;
    // Changes the signed version from 1 to 2 after signing; find hits the "#1#" of File#a#1#, the
    // first such run in the text.
    tampered.replace(tampered.find("#1#"), 3, "#2#");
    // The SIG line alone, so cases can place it, the body and a free first line by hand.
    const std::string sigLine = Key.SignatureLine(body);
    const struct {
        const char* Name;
        std::string Text;
        bool Offered;
    } cases[] = {
        {"good", good, true},
        {"good with LF breaks", "first\n" + sigLine + "\n" + body, true},
        {"line 1 is free", "<FILE_LIST>\r\n" + sigLine + "\r\n" + body, true},
        {"a changed entry", tampered, false},
        {"signed by another key", other.Sign(body), false},
        {"no signature line", "first\r\n" + body, false},
        {"signature on line 1", sigLine + "\r\nsecond\r\n" + body, false},
        {"lower-case marker", "first\r\nsig " + sigLine.substr(4) + "\r\n" + body, false},
        {"blank after the signature", "first\r\n" + sigLine + " \r\n" + body, false},
        {"signature cut short", "first\r\n" + sigLine.substr(0, sigLine.size() - 4) + "\r\n" + body, false},
        {"not base64", "first\r\nSIG " + std::string(88, '*') + "\r\n" + body, false},
        {"a line break more before the body", "first\r\n" + sigLine + "\r\n\r\n" + body, false},
        {"two lines only", "first\r\n" + sigLine, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto u = MakeUpdater();
        u->ParseUpdateInfo(c.Text);
        EXPECT_EQ(u->NewVersionList().Count() == 1, c.Offered);
        // A refused description must leave a message, and an accepted one must leave none.
        EXPECT_EQ(u->GetLastMessage().empty(), c.Offered) << u->GetLastMessage();
    }
}

// A valid public key that is not Ed25519.
const std::string& EcPublicPem()
{
    // Made once per process with EVP_PKEY_Q_keygen, so the c_str() of the string stays valid in
    // the case table below. The memory BIO's data has no terminating NUL, so the copy uses the
    // length that BIO_get_mem_data returns.
    static const std::string pem = [] {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string text(data, static_cast<size_t>(n));
        BIO_free(bio);
        EVP_PKEY_free(key);
        return text;
    }();
    return pem;
}

TEST_F(DescriptionTest, MissingOrBadKeyOffersNothingWithAClearMessage)
{
    const std::string text = Key.Sign(Block(Entry("File", "a", "1")));
    const struct {
        const char* Name;
        const char* KeyFile;  // null: none
        TSignatureCheck Check;
    } cases[] = {
        {"no key", nullptr, TSignatureCheck::scKeyMissing},
        {"not PEM", "garbage", TSignatureCheck::scKeyInvalid},
        {"empty", "", TSignatureCheck::scKeyInvalid},
        {"a key of another kind", EcPublicPem().c_str(), TSignatureCheck::scKeyInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ::unlink((Dir / "update.pub").c_str());
        // A null KeyFile leaves no key file, because the unlink above removed the one the previous
        // case wrote.
        if (c.KeyFile) WriteFile(Dir / "update.pub", c.KeyFile);
        // The standalone check and the updater must agree: the updater offers nothing and its
        // message is exactly SignatureCheckMessage for the same result, naming the key file.
        EXPECT_EQ(CheckDescriptionSignature(text, Dir / "update.pub"), c.Check);
        auto u = MakeUpdater();
        u->ParseUpdateInfo(text);
        EXPECT_EQ(u->NewVersionList().Count(), 0);
        EXPECT_EQ(u->GetLastMessage(), SignatureCheckMessage(c.Check));
        EXPECT_NE(u->GetLastMessage().find("update.pub"), std::string::npos);
    }
}

// The update server's side made with the standard tools alone: the recipe the report gives.
TEST_F(DescriptionTest, ADescriptionSignedWithTheOpensslToolIsTaken)
{
    WriteFile(Dir / "page.html", "<p>");
    WriteFile(Dir / "body", "<FILE_LIST>\r\nFile#page.html#1#web\\#web/#TW#HASH\r\n</FILE_LIST>\r\n");
    // The script makes an Ed25519 key and writes its public key to update.pub in Dir, replacing
    // any file there. It fills HASH with the first 64 characters of sha256sum's output and signs
    // the finished body raw with pkeyutl -rawin. It then writes a free first line, the SIG line as
    // one base64 line (-w0), and the body.
    WriteFile(Dir / "sign.sh",
              "set -e\n"
              "cd \"$1\"\n"
              "openssl genpkey -algorithm ed25519 -out update.key 2>/dev/null\n"
              "openssl pkey -in update.key -pubout -out update.pub\n"
              "hash=$(sha256sum page.html | cut -c1-64)\n"
              "sed \"s/HASH/$hash/\" body > body.signed\n"
              "sig=$(openssl pkeyutl -sign -rawin -inkey update.key -in body.signed | base64 -w0)\n"
              "printf 'Tarnhold update 2026-12-16\\r\\nSIG %s\\r\\n' \"$sig\" > update_info.txt\n"
              "cat body.signed >> update_info.txt\n");
    const std::string command = "/bin/sh " + (Dir / "sign.sh") + " " + Dir.Path();
    // set -e gives a non-zero status as soon as any tool fails, which stops the test here.
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto u = MakeUpdater();
    u->ParseUpdateInfo(testsupport::ReadFile(Dir / "update_info.txt"));
    EXPECT_EQ(u->NewVersionList().Items(), std::vector<std::string>{"page.html=1"}) << u->GetLastMessage();
    // The hash taken must be the one sha256sum gave for the three bytes of page.html.
    EXPECT_EQ(u->UpdateFileSetting()[0][tmSha256], updatertest::Sha256Of("<p>"));
}

}  // namespace
