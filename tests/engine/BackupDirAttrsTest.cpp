// The record of the protected folders' modes, owners and groups kept beside the backup, and the
// rule by which a restored folder gets them.

#include "engine/BackupDirAttrs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/TestSupport.h"

using platform::TBeneathPath;
using testsupport::MakeDirs;
using testsupport::ModeOf;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

struct TEntry {
    std::string Rel;
    TDirAttrs Attrs;
};

// Folder names hold any byte but '/' and NUL: each must keep to its own line and come back as it was.
const std::vector<TEntry> cOddNames = {
    {"", {0755, 0, 0}},
    {"plain", {0750, 33, 33}},
    {"with space", {0700, 12345, 12345}},
    {"line\nbreak", {02775, 0, 33}},
    {"line\n0755 0 0 /forged", {0711, 1, 2}},
    {"tab\tand\rreturn", {01777, 0, 0}},
    {"per%cent", {0700, 0, 0}},
    {"%41", {0700, 0, 0}},
    {"\x01" "control\x7f", {0700, 0, 0}},
    {"not utf-8 \xff\xfe", {0700, 0, 0}},
    {"網站/圖片", {0755, 4294967294u, 4294967294u}},
    {"a/b/c", {07777, 0, 0}},
    {"trailing space ", {0, 0, 0}},
};

}  // namespace

// Saves a record holding every odd name, counts the lines of the written file, then loads it back
// and compares each entry. It also checks that no name was split into a second entry, the file and
// folder modes, and that a second save replaces the first.
TEST(BackupDirAttrs, ARecordOfOddNamesComesBackAsItWasSaved)
{
    testsupport::TempDir tmp;
    TBackupDirAttrs record;
    // Every Rel in cOddNames is distinct, so the record holds thirteen entries, one for each, the
    // empty name included.
    for (const TEntry& e : cOddNames) record.Set(e.Rel, e.Attrs);
    // The item is "web" under tmp/Backup; as the read below shows, Save writes its record to
    // Backup/.tarnhold-folders/web.
    const TBeneathPath item(tmp / "Backup", "web");
    ASSERT_EQ(record.Save(item), 0);

    // One line of its own, then one a folder, whatever the names hold.
    const std::string text = ReadFile(tmp / "Backup/.tarnhold-folders/web");
    // Thirteen entries plus the header give fourteen newlines; any newline inside a name that was
    // written raw would raise the count.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(cOddNames.size()) + 1);
    const TBackupDirAttrs loaded = TBackupDirAttrs::Load(item);
    for (const TEntry& e : cOddNames) {
        const TDirAttrs* got = loaded.Find(e.Rel);
        ASSERT_TRUE(got) << e.Rel;
        EXPECT_EQ(got->Mode, e.Attrs.Mode) << e.Rel;
        EXPECT_EQ(got->Uid, e.Attrs.Uid) << e.Rel;
        EXPECT_EQ(got->Gid, e.Attrs.Gid) << e.Rel;
    }
    // "forged" would appear if the embedded "\n0755 0 0 /forged" had been read as a line of its
    // own, "A" if the literal "%41" came back decoded, and "line" if a newline had cut a name
    // short.
    EXPECT_FALSE(loaded.Find("forged"));
    EXPECT_FALSE(loaded.Find("A"));
    EXPECT_FALSE(loaded.Find("line"));
    // The record is the console user's alone, as the backup's folders are.
    EXPECT_EQ(ModeOf(tmp / "Backup/.tarnhold-folders"), 0700u);
    EXPECT_EQ(ModeOf(tmp / "Backup/.tarnhold-folders/web"), 0600u);

    // A second save replaces the first whole, and leaves nothing beside it.
    TBackupDirAttrs smaller;
    smaller.Set("plain", {0700, 1, 1});
    // The smaller record holds only "plain", so after this save the entries of the first save must
    // be gone, not merged.
    ASSERT_EQ(smaller.Save(item), 0);
    const TBackupDirAttrs again = TBackupDirAttrs::Load(item);
    ASSERT_TRUE(again.Find("plain"));
    EXPECT_EQ(again.Find("plain")->Mode, 0700u);
    EXPECT_FALSE(again.Find("with space"));
    std::vector<platform::TDirEntry> entries;
    // Only "web" may sit in the record folder: the save leaves no other file beside the record it
    // replaced.
    ASSERT_EQ(platform::ListDir({tmp / "Backup/.tarnhold-folders", ""}, entries), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Name, "web");
}

// Each case is text that Save never writes. FromText and Load must reject it whole, so even the
// valid lines before the bad one give nothing.
TEST(BackupDirAttrs, WhatSaveWouldNotHaveWrittenGivesNothing)
{
    // The header line every valid record starts with; each later line is mode, owner, group and a
    // slash-led, encoded name.
    const std::string first = "Tarnhold folder record 1\n";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no first line", "0755 0 0 /\n"},
        {"another first line", "Tarnhold folder record 2\n0755 0 0 /\n"},
        {"last line cut", first + "0755 0 0 /a"},
        {"mode beyond the permission bits", first + "10755 0 0 /a\n"},
        {"mode not octal", first + "0758 0 0 /a\n"},
        {"negative owner", first + "0755 -1 0 /a\n"},
        {"the owner chown leaves unchanged", first + "0755 4294967295 0 /a\n"},
        {"a name leaving the tree", first + "0755 0 0 /a/../b\n"},
        {"an empty component", first + "0755 0 0 /a//b\n"},
        {"no leading slash", first + "0755 0 0 a\n"},
        {"a space not encoded", first + "0755 0 0 /a b\n"},
        {"a cut escape", first + "0755 0 0 /a%4\n"},
        {"a NUL", first + "0755 0 0 /a%00b\n"},
        {"a byte encoded that needs none", first + "0755 0 0 /%61\n"},
        {"a folder twice", first + "0755 0 0 /a\n0700 0 0 /a\n"},
        {"out of order", first + "0755 0 0 /b\n0755 0 0 /a\n"},
        {"a field too many", first + "0755 0 0 0 /a\n"},
    };
    testsupport::TempDir tmp;
    const TBeneathPath item(tmp / "Backup", "web");
    MakeDirs(tmp / "Backup/.tarnhold-folders");
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        TBackupDirAttrs out;
        // FromText parses the text directly. Load reads the same text from the file, so both are
        // held to the same rule.
        EXPECT_FALSE(TBackupDirAttrs::FromText(text, out));
        WriteFile(tmp / "Backup/.tarnhold-folders/web", text);
        // Load reports a rejected record by returning an empty one, not an error code.
        EXPECT_TRUE(TBackupDirAttrs::Load(item).Empty());
    }
    // Nothing is read through a link, nor from a record that is not there.
    TBackupDirAttrs good;
    good.Set("a", {0700, 0, 0});
    // A good record under a different base, "elsewhere", which the link below points at.
    ASSERT_EQ(good.Save({tmp / "elsewhere", "web"}), 0);
    testsupport::RemoveTree(tmp / "Backup/.tarnhold-folders");
    // With the record folder removed there is no file to read, and Load gives an empty record.
    EXPECT_TRUE(TBackupDirAttrs::Load(item).Empty());
    // The record folder becomes a link to elsewhere's, which holds a valid record. Load must give
    // nothing here, while loading elsewhere directly still finds it.
    ASSERT_EQ(::symlink((tmp / "elsewhere/.tarnhold-folders").c_str(), (tmp / "Backup/.tarnhold-folders").c_str()), 0);
    EXPECT_TRUE(TBackupDirAttrs::Load(item).Empty());
    EXPECT_FALSE(TBackupDirAttrs::Load({tmp / "elsewhere", "web"}).Empty());
}

// IsBackupRecordName matches the record folder's name in any letter case, but only the whole name.
// Save and Load refuse it as an item, and Save also refuses an item name with a slash.
TEST(BackupDirAttrs, TheRecordFolderIsNoItemsName)
{
    for (const char* name : {".tarnhold-folders", ".Tarnhold-Folders", ".TARNHOLD-FOLDERS"})
        EXPECT_TRUE(IsBackupRecordName(name)) << name;
    for (const char* name : {"web", ".tarnhold-folders2", "tarnhold-folders", ".tarnhold"})
        EXPECT_FALSE(IsBackupRecordName(name)) << name;
    // Neither read nor written as an item's record.
    testsupport::TempDir tmp;
    TBackupDirAttrs record;
    record.Set("a", {0700, 0, 0});
    // A nonzero return is Save's refusal; nothing is written.
    EXPECT_NE(record.Save({tmp.Path(), ".tarnhold-folders"}), 0);
    EXPECT_NE(record.Save({tmp.Path(), "a/b"}), 0);
    EXPECT_TRUE(TBackupDirAttrs::Load({tmp.Path(), ".tarnhold-folders"}).Empty());
}

TEST(BackupDirAttrs, AFolderGetsWhatTheRecordSays)
{
    // Setting owners other than the caller's needs root.
    if (!testsupport::IsRoot()) GTEST_SKIP() << "folders of other owners need root";
    const std::vector<std::pair<const char*, TDirAttrs>> cases = {
        {"a site user's folder", {0750, 33, 33}},
        {"private to another uid", {0700, 12345, 12345}},
        {"shared with its group", {02775, 0, 33}},
        {"sticky and open", {01777, 0, 0}},
    };
    testsupport::TempDir tmp;
    {
        // A 022 umask holds for this block. The modes asked for include group-write and sticky
        // bits, which ApplyDirAttrs must set whatever the umask.
        const testsupport::UmaskGuard narrower(022);
        for (const auto& [what, attrs] : cases) {
            SCOPED_TRACE(what);
            // Gives each case a distinct folder name, taken from where its entry stands in the
            // vector.
            const std::string rel = std::string("d") + std::to_string(&what - &cases[0].first);
            MakeDirs(tmp / rel);
            struct stat st {};
            ASSERT_EQ(ApplyDirAttrs({tmp.Path(), rel}, attrs), 0);
            ASSERT_EQ(::lstat((tmp / rel).c_str(), &st), 0);
            // The 07777 mask keeps permission, set-id and sticky bits and drops the file-type
            // bits.
            EXPECT_EQ(st.st_mode & 07777, attrs.Mode);
            EXPECT_EQ(st.st_uid, attrs.Uid);
            EXPECT_EQ(st.st_gid, attrs.Gid);
        }
    }
    // A link in a folder's place is not followed: what it points at keeps its mode and owner.
    MakeDirs(tmp / "target");
    ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "link").c_str()), 0);
    // ApplyDirAttrs refuses the link with a nonzero result instead of changing the folder it
    // points at.
    EXPECT_NE(ApplyDirAttrs({tmp.Path(), "link"}, {0777, 12345, 12345}), 0);
    struct stat st {};
    ASSERT_EQ(::lstat((tmp / "target").c_str(), &st), 0);
    // The target was made by this root process, so it still belongs to uid 0 only if nothing was
    // applied through the link.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_NE(st.st_mode & 07777, 0777u);
    // A file is no folder: it keeps its mode.
    WriteFile(tmp / "file", "x");
    // A regular file in the folder's place gives ENOTDIR.
    EXPECT_EQ(ApplyDirAttrs({tmp.Path(), "file"}, {0777, 0, 0}), ENOTDIR);
    ASSERT_EQ(::lstat((tmp / "file").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 07777, 0777u);
}

// An engine that is not root cannot give a folder root's owner or group: the set-id bits and the
// group's rights are narrowed as for every copy.
TEST(BackupDirAttrs, AnotherUserNarrowsWhatItCannotGive)
{
    // Root is needed to switch to the nobody user.
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs a user to become";
    testsupport::TempDir tmp;
    // FolderClosedToOthers names a folder above the temporary directory that other users cannot
    // pass, or gives an empty string when every one is passable.
    if (const std::string closed = testsupport::FolderClosedToOthers(tmp.Path()); !closed.empty())
        GTEST_SKIP() << "other users cannot pass " << closed << ", above the temporary directory";
    // Opened to all so that nobody can make its folders inside.
    ASSERT_EQ(::chmod(tmp.Path().c_str(), 0777), 0);
    // Each pair is the attributes asked for and the mode expected. For example, 02775 with group 0
    // becomes 0755 and 0770 becomes 0700, because nobody cannot hand the folder to root's group.
    const std::vector<std::pair<TDirAttrs, mode_t>> cases = {
        {{04755, 0, 0}, 0755}, {{02775, 0, 0}, 0755}, {{0770, 0, 0}, 0700}, {{0750, 0, 0}, 0700}};
    // RunAsUser runs the lambda as nobody's uid and gid and returns its result. Each failing case
    // sets bit i, so a nonzero result shows which cases failed.
    const int failed = testsupport::RunAsUser(testsupport::cNobody, testsupport::cNobody, [&] {
        int bad = 0;
        for (size_t i = 0; i < cases.size(); ++i) {
            const std::string rel = "d" + std::to_string(i);
            if (::mkdir((tmp / rel).c_str(), 0700) != 0 || ApplyDirAttrs({tmp.Path(), rel}, cases[i].first) != 0)
                bad |= 1 << i;
        }
        return bad;
    });
    ASSERT_EQ(failed, 0);
    // Checked after returning as root: each folder still belongs to nobody, since nobody cannot
    // give it to uid 0.
    for (size_t i = 0; i < cases.size(); ++i) {
        struct stat st {};
        ASSERT_EQ(::lstat((tmp / ("d" + std::to_string(i))).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, cases[i].second) << i;
        EXPECT_EQ(st.st_uid, testsupport::cNobody) << i;
    }
}
