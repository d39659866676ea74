/*
 * Tests the SSR storage format: a TSSRFile holds a list of root values and a root TSSRSection,
 * each section holding a name, a TSSRValues list and child sections, saved as 32-bit counts and
 * length-prefixed names and data. ExampleBytes spells out the exact bytes that BuildExample's tree
 * must produce, and ToBytes and Fill move bytes between strings and memory streams so the saved
 * and loaded forms can be compared. Further tests cover truncated and corrupt input, the nesting
 * bound, file headers, replacing an existing file, the typed views of a value, case-insensitive
 * lookups, copying trees, values kept in a side stream, and TRTLObject's lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <thread>

#include "foundation/Classes.h"
#include "foundation/SSRBase.h"
#include "support/TestSupport.h"

using testsupport::I32;
using testsupport::LStr;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {



// Layout: root value count 0, root section name length 0, root value count 0, one child; then the
// child's name, its value count 2, each value as a name followed by a data size and data, and the
// child's own child count 0.
std::string ExampleBytes()
{
    // Byte count: 16 for the four leading numbers, 16 for MailSettings, 4 for the value count, 16
    // for IsSendNotify, 7 for Yes, 14 for ServerPort, 4 for the size, 4 for 25, 4 for the child
    // count: 85 in all.
    return I32(0) + I32(0) + I32(0) + I32(1) + LStr("MailSettings") + I32(2) + LStr("IsSendNotify") + LStr("Yes") +
           LStr("ServerPort") + I32(4) + I32(25) + I32(0);
}

void BuildExample(TSSRFile& file)
{
    TSSRSection* mail = file.Section()->AddSection("MailSettings");
    TSSRValue* notify = mail->Values()->AddValue();
    notify->SetName("IsSendNotify");
    // A boolean is stored as the text Yes, which is why the example carries three data bytes for
    // this value.
    notify->SetAsBoolean(true);
    TSSRValue* port = mail->Values()->AddValue();
    port->SetName("ServerPort");
    port->SetAsInteger(25);
}

std::string ToBytes(const TSSRFile& file)
{
    TMemoryStream ms;
    file.SaveToStream(ms);
    // Copies the whole buffer, wherever the stream's position stands after saving.
    return std::string(ms.Bytes().begin(), ms.Bytes().end());
}

void Fill(TMemoryStream& ms, const std::string& bytes)
{
    ms.Clear();
    // Replaces the stream's contents and rewinds, so loading starts at the first byte.
    ms.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    ms.SetPosition(0);
}

template <class E, class F>
std::string MessageOf(F&& f)
{
    // Returns the message of an exception of type E, or a marker text when f returns normally;
    // other exception types pass through to the test.
    try {
        f();
    } catch (const E& e) {
        return e.Message();
    }
    return "(nothing raised)";
}

// Accepts only the first Capacity bytes, as a full disk does.
class TShortStream : public TMemoryStream {
public:
    explicit TShortStream(int64_t capacity) : FCapacity(capacity) {}
    int32_t Write(const void* buffer, int32_t count) override
    {
        // Room is what remains below the capacity, so a write that would pass it is cut short: 10
        // bytes at size 38 with capacity 40 store 2 and report 2.
        const int64_t room = std::max<int64_t>(0, FCapacity - GetSize());
        return TMemoryStream::Write(buffer, static_cast<int32_t>(std::min<int64_t>(count, room)));
    }

private:
    int64_t FCapacity;
};

int CountEntries(const std::string& dir)
{
    int n = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
    }
    closedir(d);
    return n;
}

}  // namespace

TEST(SSRFile, FreshFileIsSixteenZeroBytesAndLoadsEmpty)
{
    TempDir dir;
    const std::string path = dir / "fresh.dat";
    {
        TSSRFile file;
        file.SaveToFile(path);
    }
    // An empty file is four zero counts: root values, root name length, root section values and
    // root children.
    EXPECT_EQ(ReadFile(path), std::string(16, '\0'));
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The test expects 0644 when SaveToFile is given no mode.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    TSSRFile loaded;
    // Loading must replace whatever the object held beforehand, including the root's name and its
    // children.
    loaded.Section()->SetName("old");
    loaded.Section()->AddSection("old child");
    loaded.LoadFromFile(path);
    EXPECT_EQ(loaded.Values()->Count(), 0);
    EXPECT_EQ(loaded.Section()->Name(), "");
    EXPECT_EQ(loaded.Section()->Values()->Count(), 0);
    EXPECT_EQ(loaded.Section()->Count(), 0);
    EXPECT_EQ(loaded.Section()->ParentSection(), nullptr);
}

TEST(SSRFile, ExampleIsProducedByteForByteAndReadBack)
{
    TempDir dir;
    const std::string path = dir / "Tarnhold.cfg";
    TSSRFile file;
    BuildExample(file);
    // Checks the hand-written bytes themselves before comparing anything against them.
    ASSERT_EQ(ExampleBytes().size(), 85u);
    EXPECT_EQ(ToBytes(file), ExampleBytes());
    // The mode argument sets the saved file's permissions.
    file.SaveToFile(path, 0600);
    EXPECT_EQ(ReadFile(path), ExampleBytes());
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    TSSRFile loaded;
    loaded.LoadFromFile(path);
    ASSERT_EQ(loaded.Section()->Count(), 1);
    TSSRSection* mail = loaded.Section()->GetSection(0);
    EXPECT_EQ(mail->Name(), "MailSettings");
    // Loaded children are linked back to their parent section.
    EXPECT_EQ(mail->ParentSection(), loaded.Section());
    ASSERT_EQ(mail->Values()->Count(), 2);
    EXPECT_EQ(mail->Values()->GetValue(0)->Name(), "IsSendNotify");
    EXPECT_TRUE(mail->Values()->GetValue(0)->AsBoolean());
    EXPECT_EQ(mail->Values()->GetValue(1)->Name(), "ServerPort");
    EXPECT_EQ(mail->Values()->GetValue(1)->AsInteger(), 25);
    // Saving the loaded tree gives the same bytes again.
    EXPECT_EQ(ToBytes(loaded), ExampleBytes());
}

TEST(SSRFile, EveryTruncationOfTheExampleIsRefused)
{
    TempDir dir;
    const std::string full = ExampleBytes();
    // Every prefix, from empty to one byte short, fails with the same stream error, both from a
    // stream and from a file.
    for (size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        TMemoryStream ms;
        Fill(ms, full.substr(0, n));
        TSSRFile file;
        EXPECT_EQ(MessageOf<EStreamError>([&] { file.LoadFromStream(ms); }), "Error read from stream");

        const std::string path = dir / ("cut" + std::to_string(n));
        WriteFile(path, full.substr(0, n));
        TSSRFile fromFile;
        EXPECT_EQ(MessageOf<EStreamError>([&] { fromFile.LoadFromFile(path); }), "Error read from stream");
    }
}

TEST(SSRFile, CorruptLengthsAndCountsFailCleanly)
{
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
    };
    // Lengths and sizes that are negative or larger than the bytes left are refused, and a count
    // beyond the data fails once reading runs out; negative counts, by contrast, load as an empty
    // tree, as the last case shows.
    const Case cases[] = {
        {"huge name length", I32(1) + I32(INT32_MAX) + "abc", false},
        {"negative name length", I32(1) + I32(-1) + "abcdefgh", false},
        {"huge data size", I32(1) + LStr("n") + I32(INT32_MAX) + "abc", false},
        {"negative data size", I32(1) + LStr("n") + I32(-4) + "abcdefgh", false},
        {"count beyond the data", I32(1000000) + LStr("n") + LStr("v"), false},
        {"huge child count", I32(0) + I32(0) + I32(0) + I32(INT32_MAX), false},
        {"huge section name", I32(0) + I32(INT32_MAX) + I32(0), false},
        {"zero counts", I32(0) + I32(0) + I32(0) + I32(0), true},
        {"negative counts", I32(-1) + I32(0) + I32(INT32_MIN) + I32(-7), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TMemoryStream ms;
        Fill(ms, c.bytes);
        TSSRFile file;
        if (c.ok) {
            EXPECT_NO_THROW(file.LoadFromStream(ms));
            EXPECT_EQ(file.Values()->Count(), 0);
            EXPECT_EQ(file.Section()->Values()->Count(), 0);
            EXPECT_EQ(file.Section()->Count(), 0);
        } else {
            EXPECT_EQ(MessageOf<EStreamError>([&] { file.LoadFromStream(ms); }), "Error read from stream");
        }
    }
}

TEST(SSRFile, NestingDeeperThanTheBoundIsRefused)
{
    auto nested = [](int depth) {
        // depth sections below the root, one child each.
        std::string s = I32(0);
        // Each level is a section named s with no values and one child, the last with none, giving
        // depth + 1 sections with the root first: depth 2 gives root, child and grandchild.
        for (int i = 0; i <= depth; ++i) s += LStr("s") + I32(0) + I32(i < depth ? 1 : 0);
        return s;
    };
    TMemoryStream ms;
    Fill(ms, nested(SSRMaxSectionDepth));
    TSSRFile ok;
    ASSERT_NO_THROW(ok.LoadFromStream(ms));
    int depth = 0;
    for (TSSRSection* s = ok.Section(); s->Count() > 0; s = s->GetSection(0)) ++depth;
    // Stepping down through first children finds exactly the bound.
    EXPECT_EQ(depth, SSRMaxSectionDepth);

    Fill(ms, nested(SSRMaxSectionDepth + 1));
    TSSRFile tooDeep;
    // One level past the bound is refused with the same error as truncated input.
    EXPECT_EQ(MessageOf<EStreamError>([&] { tooDeep.LoadFromStream(ms); }), "Error read from stream");

    // A hostile file that nests until the stream runs out must not exhaust the stack either.
    std::string endless = I32(0);
    // Each repeat is an unnamed section with no values and one child, so the data never closes and
    // would nest 100000 deep.
    for (int i = 0; i < 100000; ++i) endless += I32(0) + I32(0) + I32(1);
    Fill(ms, endless);
    TSSRFile hostile;
    EXPECT_EQ(MessageOf<EStreamError>([&] { hostile.LoadFromStream(ms); }), "Error read from stream");
}

TEST(SSRFile, OrderAndNonAsciiBytesSurviveSaveAndLoad)
{
    TSSRFile file;
    const std::string big5 = "\xA4\xA4\xA4\xE5";  // stored as given, never converted
    file.Values()->AddValue("root", 1);
    for (const char* name : {"b", "a", "c"}) {
        TSSRSection* s = file.Section()->AddSection(name);
        s->Values()->AddValue()->SetName("z");
        s->Values()->AddValue()->SetName("y");
        s->Values()->GetValue(1)->SetAsString(big5);
        s->AddSection(std::string(name) + "1");
        s->AddSection(big5);
    }
    TMemoryStream ms;
    file.SaveToStream(ms);
    ms.SetPosition(0);
    TSSRFile loaded;
    loaded.LoadFromStream(ms);
    // Loading consumes exactly the bytes that were saved.
    EXPECT_EQ(ms.GetPosition(), ms.GetSize());
    EXPECT_EQ(loaded.Values()->ReadInteger("root", 0), 1);
    ASSERT_EQ(loaded.Section()->Count(), 3);
    const char* names[] = {"b", "a", "c"};
    for (int i = 0; i < 3; ++i) {
        TSSRSection* s = loaded.Section()->GetSection(i);
        EXPECT_EQ(s->Name(), names[i]);
        EXPECT_EQ(s->Values()->GetValue(0)->Name(), "z");
        // These bytes come back unchanged, both in values and in section names.
        EXPECT_EQ(s->Values()->GetValue(1)->AsString(), big5);
        ASSERT_EQ(s->Count(), 2);
        EXPECT_EQ(s->GetSection(0)->Name(), std::string(names[i]) + "1");
        EXPECT_EQ(s->GetSection(1)->Name(), big5);
    }
    // The order of values and children is kept, so saving the loaded tree reproduces the original
    // bytes.
    EXPECT_EQ(ToBytes(loaded), ToBytes(file));
}

TEST(SSRFile, FileHeaderIsWrittenAndChecked)
{
    TempDir dir;
    TSSRFile file;
    // The header is a byte prefix that only SaveToFile writes and LoadFromFile checks.
    file.FileHeader() = {0x01, 0x02};
    BuildExample(file);
    const std::string path = dir / "h.dat";
    file.SaveToFile(path);
    EXPECT_EQ(ReadFile(path), std::string("\x01\x02") + ExampleBytes());
    EXPECT_EQ(ToBytes(file), ExampleBytes());  // streams carry no header

    TSSRFile loaded;
    loaded.FileHeader() = {0x01, 0x02};
    loaded.LoadFromFile(path);
    EXPECT_EQ(loaded.Section()->Count(), 1);

    // A wrong second byte, a header cut short and an empty file are each refused with the header
    // message, before BeforeLoadStream runs and without touching the tree already held.
    for (const std::string& bad : {std::string("\x01\x03") + ExampleBytes(), std::string("\x01"), std::string()}) {
        WriteFile(path, bad);
        TSSRFile refused;
        refused.FileHeader() = {0x01, 0x02};
        refused.Section()->AddSection("kept");
        bool called = false;
        refused.SetBeforeLoadStream([&](TSSRFile*, TStream*) { called = true; });
        EXPECT_EQ(MessageOf<Exception>([&] { refused.LoadFromFile(path); }), "無法開啟此版本的檔案");
        EXPECT_FALSE(called);
        ASSERT_EQ(refused.Section()->Count(), 1);
        EXPECT_EQ(refused.Section()->GetSection(0)->Name(), "kept");
    }
}

TEST(SSRFile, BeforeLoadStreamSeesTheUnparsedStream)
{
    TMemoryStream ms;
    Fill(ms, ExampleBytes());
    TSSRFile file;
    TSSRFile* seenFile = nullptr;
    TStream* seenStream = nullptr;
    int64_t seenPos = -1;
    int seenChildren = -1;
    // The callback runs before parsing: the stream is still at 0 and the tree is still empty.
    file.SetBeforeLoadStream([&](TSSRFile* f, TStream* s) {
        seenFile = f;
        seenStream = s;
        seenPos = s->GetPosition();
        seenChildren = f->Section()->Count();
    });
    file.LoadFromStream(ms);
    EXPECT_EQ(seenFile, &file);
    EXPECT_EQ(seenStream, &ms);
    EXPECT_EQ(seenPos, 0);
    EXPECT_EQ(seenChildren, 0);
    EXPECT_EQ(file.Section()->Count(), 1);
}

TEST(SSRFile, FileErrorsAndAtomicReplace)
{
    TempDir dir;
    TSSRFile file;
    // A missing file raises EFOpenError; saving into a missing folder raises EFCreateError.
    EXPECT_THROW(file.LoadFromFile(dir / "missing.dat"), EFOpenError);
    EXPECT_THROW(file.SaveToFile(dir / "no/such/dir/x.dat"), EFCreateError);

    const std::string path = dir / "MonitorData.dat";
    WriteFile(path, "old contents");
    BuildExample(file);
    // Saving over an existing file replaces its contents whole, and only that file is left in the
    // folder.
    file.SaveToFile(path);
    EXPECT_EQ(ReadFile(path), ExampleBytes());
    EXPECT_EQ(CountEntries(dir.Path()), 1);  // no temporary file left behind
}

TEST(SSRFile, ShortWritesRaise)
{
    TSSRFile file;
    BuildExample(file);
    // Each capacity below the 85-byte example cuts some write short, and SaveToStream raises
    // instead of returning; at exactly 85 nothing is cut.
    for (int64_t room : {0, 3, 40, 84}) {
        SCOPED_TRACE(room);
        TShortStream out(room);
        EXPECT_THROW(file.SaveToStream(out), EWriteError);
    }
    TShortStream enough(85);
    EXPECT_NO_THROW(file.SaveToStream(enough));
}

TEST(SSRValue, TypedViewsFollowTheSizeRules)
{
    TSSRValues values;
    TSSRValue* v = values.AddValue();

    // An empty string stores no block, so Size is 0, Value is null and every typed view reads as
    // its zero.
    v->SetAsString("");
    EXPECT_EQ(v->Size(), 0);
    EXPECT_EQ(v->Value(), nullptr);
    EXPECT_EQ(v->AsString(), "");
    EXPECT_EQ(v->AsInteger(), 0);
    EXPECT_FALSE(v->AsBoolean());

    // Three bytes are too few for the 4-byte integer and cardinal views, so both read 0, while the
    // boolean view reads the Yes text.
    v->SetAsString("Yes");
    EXPECT_EQ(v->Size(), 3);
    EXPECT_EQ(v->AsInteger(), 0);
    EXPECT_EQ(v->AsCardinal(), 0u);
    EXPECT_TRUE(v->AsBoolean());

    v->SetAsInteger(-2);
    ASSERT_EQ(v->Size(), 4);
    // The 4-byte views store the low byte first, as the 0x01020304 case below shows.
    EXPECT_EQ(std::memcmp(v->Value(), "\xFE\xFF\xFF\xFF", 4), 0);
    EXPECT_EQ(v->AsInteger(), -2);
    EXPECT_EQ(v->AsCardinal(), 0xFFFFFFFEu);
    EXPECT_FALSE(v->AsBoolean());
    // A 4-byte value does not fit the 8-byte double and date-time views, which read 0.
    EXPECT_EQ(v->AsDouble(), 0.0);
    EXPECT_EQ(v->ASDatetime(), 0.0);

    v->SetAsCardinal(0x01020304u);
    EXPECT_EQ(std::memcmp(v->Value(), "\x04\x03\x02\x01", 4), 0);

    v->SetAsDouble(1.0);
    ASSERT_EQ(v->Size(), 8);
    EXPECT_EQ(std::memcmp(v->Value(), "\x00\x00\x00\x00\x00\x00\xF0\x3F", 8), 0);
    // An 8-byte value has the wrong size for the integer view, which reads 0 rather than part of
    // the double.
    EXPECT_EQ(v->AsInteger(), 0);
    const TDateTime when = EncodeDateTime(2024, 2, 29, 13, 14, 15, 0);
    v->SetASDatetime(when);
    EXPECT_EQ(v->ASDatetime(), when);
    // Date-time and double read the same 8 bytes.
    EXPECT_EQ(v->AsDouble(), when);

    v->SetAsBoolean(false);
    EXPECT_EQ(v->AsString(), "No");
    v->SetAsBoolean(true);
    EXPECT_EQ(v->AsString(), "Yes");

    // A null source stores nothing, whatever count is passed.
    v->SetValue(nullptr, 12);
    EXPECT_EQ(v->Size(), 0);
    EXPECT_EQ(v->Value(), nullptr);
    v->SetValue("abcdef", 3);
    EXPECT_EQ(v->AsString(), "abc");
    v->SetValue(static_cast<const char*>(v->Value()) + 1, 2);  // from its own block
    // Copying from inside the value's current block still gives bc.
    EXPECT_EQ(v->AsString(), "bc");
}

TEST(SSRValue, YesNoTextIgnoresCaseOnly)
{
    const struct {
        const char* text;
        bool expected;
    } cases[] = {{"Yes", true}, {"yes", true}, {"YES", true}, {"yEs", true}, {"No", false}, {"", false},
                 {"true", false}, {"1", false}, {"Yes ", false}, {" Yes", false}, {"Ye", false}};
    // Only the three letters of Yes, in any case, read as true; spaces, shorter prefixes and other
    // words read false.
    for (const auto& c : cases) EXPECT_EQ(YesNoToBool(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(BoolToYesNo(true), "Yes");
    EXPECT_EQ(BoolToYesNo(false), "No");
}

TEST(SSRValues, LookupsIgnoreCaseAndTheFirstMatchWins)
{
    TSSRValues values;
    values.AddValue()->SetName("BackupPath");
    values.GetValue(0)->SetAsString("/first");
    TSSRValue* second = values.AddValue();
    second->SetName("BACKUPPATH");
    second->SetAsString("/second");
    // Lookups ignore case and the first match in list order wins, so /first shadows the later
    // /second.
    EXPECT_EQ(values.FindValue("backuppath"), values.GetValue(0));
    EXPECT_EQ(values.ReadString("backupPATH", "x"), "/first");
    EXPECT_EQ(values.FindValue("Backup"), nullptr);

    values.AddValue("ServerPort", 25);
    ASSERT_EQ(values.Count(), 3);
    // Adding under a name already present, in any case, rewrites that entry in place with the new
    // spelling and value and returns it, instead of appending.
    TSSRValue* port = values.AddValue("SERVERPORT", 30);
    EXPECT_EQ(values.Count(), 3);
    EXPECT_EQ(port, values.GetValue(2));
    EXPECT_EQ(port->Name(), "SERVERPORT");
    EXPECT_EQ(port->AsInteger(), 30);

    // Each typed form stores through its own view.
    EXPECT_EQ(values.AddValue("s", "text")->AsString(), "text");
    EXPECT_EQ(values.AddValue("u", 7u)->Size(), 4);
    EXPECT_EQ(values.AddValue("b", true)->AsString(), "Yes");
    EXPECT_EQ(values.AddValue("d", 2.5)->Size(), 8);
    EXPECT_EQ(values.AddValue("plain")->Size(), 0);

    // The unnamed form always appends.
    const int before = values.Count();
    values.AddValue();
    values.AddValue();
    EXPECT_EQ(values.Count(), before + 2);
    // GetValue returns null one past the end but raises EListError for a negative index.
    EXPECT_EQ(values.GetValue(values.Count()), nullptr);
    EXPECT_THROW(values.GetValue(-1), EListError);
}

TEST(SSRValues, ReadsGiveTheDefaultOnlyForAbsentNames)
{
    TSSRValues values;
    values.AddValue("text", "abc");
    values.AddValue("short")->SetValue("\x01\x02", 2);
    values.AddValue("when", 45000.5);
    EXPECT_TRUE(values.ReadBoolean("absent", true));
    EXPECT_FALSE(values.ReadBoolean("text", true));
    // A value too short for the integer view gives 0, not the default; the default applies only to
    // a missing name.
    EXPECT_EQ(values.ReadInteger("short", 7), 0);
    EXPECT_EQ(values.ReadInteger("absent", 7), 7);
    EXPECT_EQ(values.ReadString("absent", "def"), "def");
    EXPECT_EQ(values.ReadString("short", "def"), "\x01\x02");
    // Three bytes of text under the double view give 0.
    EXPECT_EQ(values.ReadDouble("text", 1.5), 0.0);
    EXPECT_EQ(values.ReadDouble("absent", 1.5), 1.5);
    EXPECT_EQ(values.ReadDatetime("when", 1.0), 45000.5);
    EXPECT_EQ(values.ReadDatetime("short", 1.0), 0.0);
}

TEST(SSRSection, ChildrenAppendAndFindFirstDirectChild)
{
    TSSRSection root;
    TSSRSection* a = root.AddSection("Item");
    TSSRSection* b = root.AddSection("ITEM");
    a->AddSection("Grandchild");
    TSSRSection* unnamed = root.AddSection();
    EXPECT_EQ(root.Count(), 3);
    EXPECT_EQ(unnamed->Name(), "");
    // FindSection looks only at direct children, ignores case and returns the first match.
    EXPECT_EQ(root.FindSection("item"), a);
    EXPECT_NE(root.FindSection("item"), b);
    EXPECT_EQ(root.FindSection("Grandchild"), nullptr);
    EXPECT_EQ(root.GetSection(root.Count()), nullptr);
    EXPECT_THROW(root.GetSection(-1), EListError);
    EXPECT_EQ(b->ParentSection(), &root);
}

TEST(SSRSection, FreeingLeavesTheParentList)
{
    TSSRFile file;
    TSSRSection* root = file.Section();
    TSSRSection* keep = root->AddSection("keep");
    TSSRSection* gone = root->AddSection("gone");
    gone->AddSection("child")->Values()->AddValue("v", 1);
    TSSRValue* v1 = keep->Values()->AddValue("a", 1);
    keep->Values()->AddValue("b", 2);

    // Deleting a value or a section takes it out of its owning list, so the list holds no freed
    // pointer.
    delete v1;
    ASSERT_EQ(keep->Values()->Count(), 1);
    EXPECT_EQ(keep->Values()->GetValue(0)->Name(), "b");
    // The freed section takes its children and their values with it.
    delete gone;
    ASSERT_EQ(root->Count(), 1);
    EXPECT_EQ(root->GetSection(0), keep);

    // A standalone value belongs to no list.
    delete new TSSRValue(nullptr);

    // Clear frees every child; the sections added afterwards are freed with the file.
    root->Clear();
    EXPECT_EQ(root->Count(), 0);
    // The rest goes with the file: the sanitizer run checks that nothing leaks.
    keep = root->AddSection("again");
    keep->AddSection("deeper")->AddSection("deepest")->Values()->AddValue("x", "y");
}

TEST(SSRSection, AssignCopiesNameValuesAndChildren)
{
    TSSRFile source;
    BuildExample(source);
    TSSRSection* mail = source.Section()->GetSection(0);
    mail->AddSection("Sub")->Values()->AddValue("k", 9);

    TSSRSection parent;
    TSSRSection* target = parent.AddSection("target");
    target->Values()->AddValue("old", 1);
    // Assign takes name, values and children from the source but keeps the target's own parent;
    // the old value is dropped, not merged.
    target->Assign(*mail);
    EXPECT_EQ(target->Name(), "MailSettings");
    EXPECT_EQ(target->ParentSection(), &parent);
    EXPECT_EQ(target->Values()->Count(), 2);
    EXPECT_EQ(target->Values()->FindValue("old"), nullptr);
    EXPECT_EQ(target->Values()->ReadInteger("ServerPort", 0), 25);
    ASSERT_EQ(target->Count(), 1);
    EXPECT_EQ(target->GetSection(0)->Values()->ReadInteger("k", 0), 9);

    // From a section inside the target itself.
    target->Assign(*target->GetSection(0));
    // The result takes Sub's name and value and Sub's empty child list.
    EXPECT_EQ(target->Name(), "Sub");
    EXPECT_EQ(target->Count(), 0);
    EXPECT_EQ(target->Values()->ReadInteger("k", 0), 9);

    TSSRValues copy;
    copy.AddValue("x", 1);
    // TSSRValues::Assign likewise drops the existing x before copying the two values.
    copy.Assign(*mail->Values());
    EXPECT_EQ(copy.Count(), 2);
    EXPECT_TRUE(copy.ReadBoolean("IsSendNotify", false));
}

TEST(SSRSideStream, ValuesKeepTheirBytesInTheSideStream)
{
    TMemoryStream side;
    // With a side stream, value data is appended there and each value keeps only its position in
    // it.
    TSSRValues values(&side);
    TSSRValue* first = values.AddValue("first", "abc");
    EXPECT_EQ(first->Value(), nullptr);
    EXPECT_EQ(first->ValuePosition(), 0);
    EXPECT_EQ(first->AsString(), "abc");  // moves the side stream's position
    TSSRValue* second = values.AddValue("second", 25);
    // The second value starts after the 3 bytes of abc; its 4-byte integer brings the stream to 7.
    EXPECT_EQ(second->ValuePosition(), 3);
    EXPECT_EQ(first->AsString(), "abc");
    EXPECT_EQ(second->AsInteger(), 25);
    EXPECT_EQ(side.GetSize(), 7);
    values.AddValue("empty", "");
    // An empty value stores nothing and gets position -1, so the stream stays at 7.
    EXPECT_EQ(values.GetValue(2)->ValuePosition(), -1);
    EXPECT_EQ(side.GetSize(), 7);

    TSSRValues memory;
    memory.AddValue("first", "abc");
    memory.AddValue("second", 25);
    memory.AddValue("empty", "");
    TMemoryStream a, b, c;
    memory.SaveToStream(a);
    values.SaveToStream(b, side);
    values.SaveToStream(c);
    // The saved bytes are the same whether the data sits in memory or in the side stream, with the
    // side stream passed or not.
    EXPECT_EQ(a.Bytes(), b.Bytes());
    EXPECT_EQ(a.Bytes(), c.Bytes());
}

TEST(SSRSideStream, LoadingRecordsPositionsInTheLoadedStream)
{
    TMemoryStream side;
    Fill(side, ExampleBytes());
    // The tree loads from the same stream that keeps its data, so values record positions there
    // instead of reading their bytes into memory.
    TSSRSection root(nullptr, &side);
    TSSRValues rootValues(&side);
    rootValues.LoadFromStream(side);
    root.LoadFromStream(side);
    EXPECT_EQ(side.GetPosition(), side.GetSize());
    TSSRSection* mail = root.FindSection("mailsettings");
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(mail->TempDataStream(), &side);
    TSSRValue* notify = mail->Values()->FindValue("IsSendNotify");
    EXPECT_EQ(notify->Value(), nullptr);
    // 56 is where Yes starts in the example: 16 leading bytes, 16 for MailSettings, 4 for the
    // value count, 16 for IsSendNotify and 4 for the size field.
    EXPECT_EQ(notify->ValuePosition(), 56);
    EXPECT_TRUE(notify->AsBoolean());
    EXPECT_EQ(mail->Values()->ReadInteger("ServerPort", 0), 25);

    TMemoryStream out;
    rootValues.SaveToStream(out, side);
    root.SaveToStream(out, side);
    // Saving with side passed reads each value's bytes back from it and reproduces the example.
    EXPECT_EQ(std::string(out.Bytes().begin(), out.Bytes().end()), ExampleBytes());

    // A copy into a side-stream tree appends its bytes to that tree's own stream.
    TMemoryStream otherSide;
    TSSRSection copy(nullptr, &otherSide);
    copy.Assign(*mail);
    EXPECT_EQ(copy.Values()->ReadInteger("ServerPort", 0), 25);
    EXPECT_TRUE(copy.Values()->ReadBoolean("IsSendNotify", false));
    // The 3 bytes of Yes and the 4 of the port make 7 in the copy's own stream.
    EXPECT_EQ(otherSide.GetSize(), 7);
}

TEST(SSRLocking, LockIsReentrantAndExcludesOtherThreads)
{
    // A lock made with true is reentrant: its owner's two Lock calls need two Unlock calls before
    // another thread gets in.
    TRTLObject locked(true);
    locked.Lock();
    locked.Lock();
    std::atomic<bool> entered{false};
    std::thread other([&] {
        locked.Lock();
        entered = true;
        locked.Unlock();
    });
    // The pause gives the other thread time to block; after the first Unlock it must still wait
    // for the second.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered);
    locked.Unlock();
    EXPECT_FALSE(entered);
    locked.Unlock();
    other.join();
    EXPECT_TRUE(entered);

    TRTLObject unlocked(false);
    unlocked.Unlock();  // does nothing at all, even unpaired
    unlocked.Lock();
}
