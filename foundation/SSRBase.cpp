/*
 * Reads and writes a tree of named sections and named values in a little-endian binary format. A
 * value's bytes live either in memory or at an offset in a side stream (TempDataStream) that the
 * value shares with its list and section. A value list is written as a count, then for each value
 * its name (int32 length and bytes), an int32 size and the bytes. A section is its name, its value
 * list, a child count and the children in turn, and TSSRFile writes its top-level values and then
 * its root section. Values and sections add themselves to their parent when built and remove
 * themselves when destroyed, and the parent deletes them in Clear.
 */
#include "foundation/SSRBase.h"

#include <climits>
#include <cstring>

#include "platform/Text.h"

namespace {

const char* const ReadErrorText = "Error read from stream";

// Every read failure ends here: short reads, negative or oversized lengths, and side-stream bytes
// that cannot be reached.
[[noreturn]] void RaiseReadError()
{
    throw EStreamError(ReadErrorText);
}

// The format is little-endian whatever the machine is.
void PutLE(uint8_t* out, uint64_t v, int width)
{
    // The low byte comes first: 0x01020304 at width 4 becomes 04 03 02 01.
    for (int i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetLE(const uint8_t* in, int width)
{
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
    return v;
}

void WriteInt32(TStream& stream, int32_t value)
{
    uint8_t b[4];
    PutLE(b, static_cast<uint32_t>(value), 4);
    stream.WriteBuffer(b, 4);
}

int32_t ReadInt32(TStream& stream)
{
    uint8_t b[4];
    ReadStreamExact(stream, b, 4);
    return static_cast<int32_t>(static_cast<uint32_t>(GetLE(b, 4)));
}

void WriteName(TStream& stream, const std::string& name)
{
    // The length prefix and WriteBuffer both take int32, so a longer name cannot be written.
    if (name.size() > static_cast<size_t>(INT32_MAX)) throw EWriteError("Stream write error");
    WriteInt32(stream, static_cast<int32_t>(name.size()));
    stream.WriteBuffer(name.data(), static_cast<int32_t>(name.size()));
}

std::string ReadName(TStream& stream)
{
    const int32_t len = ReadInt32(stream);
    // The length is checked against what is left before the string is allocated, so a corrupt
    // length of 0x7FFFFFFF in a short stream raises instead of allocating about 2 GiB.
    CheckStreamRemaining(stream, len);
    std::string name(static_cast<size_t>(len), '\0');
    ReadStreamExact(stream, name.data(), len);
    return name;
}

// Locks for its scope; a no-op on objects built without the critical section.
class TLockGuard {
public:
    explicit TLockGuard(const TRTLObject& obj) : FObj(obj) { FObj.Lock(); }
    ~TLockGuard() { FObj.Unlock(); }
    TLockGuard(const TLockGuard&) = delete;
    TLockGuard& operator=(const TLockGuard&) = delete;

private:
    const TRTLObject& FObj;
};

}  // namespace

std::string BoolToYesNo(bool Value)
{
    return Value ? "Yes" : "No";
}

bool YesNoToBool(const std::string& Text)
{
    // Case-insensitive match with "Yes"; any other text, "True" and "1" included, reads as false.
    return platform::SameTextAnsi(Text, "Yes");
}

void ReadStreamExact(TStream& Stream, void* Buffer, int32_t Count)
{
    // A negative Count raises before Read is called; a short read raises as well.
    if (Count < 0 || Stream.Read(Buffer, Count) != Count) RaiseReadError();
}

void CheckStreamRemaining(TStream& Stream, int32_t Length)
{
    // The comparison is done in 64 bits, so size minus position cannot overflow an int32.
    if (Length < 0 || static_cast<int64_t>(Length) > Stream.GetSize() - Stream.GetPosition()) RaiseReadError();
}

// ---- TRTLObject

TRTLObject::TRTLObject(bool UseRTL) : FUseRTL(UseRTL)
{
    // The critical section exists only with UseRTL; Lock and Unlock test the same flag, so without
    // it nothing is locked.
    if (FUseRTL) FRTL.emplace();
}

void TRTLObject::Lock() const
{
    if (FUseRTL) FRTL->Enter();
}

void TRTLObject::Unlock() const
{
    if (FUseRTL) FRTL->Leave();
}

// ---- TPointerList

TPointerList::TPointerList(bool UseRTL) : TRTLObject(UseRTL) {}

// Deletes the items it still holds, last first; the derived lists clear themselves first, so this
// usually finds the list empty.
TPointerList::~TPointerList()
{
    while (!FList.empty()) {
        TObject* item = FList.back();
        FList.pop_back();
        delete item;
    }
}

int32_t TPointerList::Count() const
{
    TLockGuard guard(*this);
    return static_cast<int32_t>(FList.size());
}

void TPointerList::Add(TObject* Item)
{
    TLockGuard guard(*this);
    FList.push_back(Item);
}

void TPointerList::Remove(TObject* Item)
{
    TLockGuard guard(*this);
    // Scans from the back so that an erase shifts only entries already visited; every occurrence
    // of Item is removed.
    for (size_t i = FList.size(); i-- > 0;) {
        if (FList[i] == Item) FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

TObject* TPointerList::GetItem(int32_t Index) const
{
    TLockGuard guard(*this);
    // A negative index raises, but an index past the end returns nullptr.
    if (Index < 0) RaiseListIndexError(Index);
    if (static_cast<size_t>(Index) >= FList.size()) return nullptr;
    return FList[static_cast<size_t>(Index)];
}

void TPointerList::Clear()
{
    TLockGuard guard(*this);
    FList.clear();
}

// ---- TSSRValue

TSSRValue::TSSRValue(TSSRValues* AParentValues) : TSSRValue(AParentValues, nullptr) {}

TSSRValue::TSSRValue(TSSRValues* AParentValues, TStream* TempDataStream)
    : FParentValues(AParentValues), FTempDataStream(TempDataStream)
{
    // The parent list now owns this value and deletes it in Clear.
    if (FParentValues) FParentValues->Add(this);
}

TSSRValue::~TSSRValue()
{
    // Skipped when Clear has already set FParentValues to null.
    if (FParentValues) FParentValues->Remove(this);
}

void TSSRValue::SetValue(const void* AValue, int32_t ASize)
{
    std::vector<uint8_t> block;
    if (AValue && ASize > 0) {
        const auto* p = static_cast<const uint8_t*>(AValue);
        block.assign(p, p + ASize);  // a copy first: AValue may point into the old block
    }
    // The swap frees the old block only after the copy; FSize follows the vector, so a null
    // pointer or a size of 0 or less leaves an empty value of size 0.
    FValue.swap(block);
    FSize = static_cast<int32_t>(FValue.size());
}

void TSSRValue::SetValueToFileStream(const void* AValue, int32_t ASize)
{
    // An empty value is marked as having no side-stream position.
    if (!AValue || ASize <= 0) {
        std::vector<uint8_t>().swap(FValue);
        FSize = 0;
        FValuePosition = -1;
        return;
    }
    if (!FTempDataStream) throw EStreamError("Stream write error");
    // Every store appends at the end; bytes from earlier stores stay in the side stream and are
    // not reused. FValue is emptied so that Bytes reads from the side stream.
    const int64_t pos = FTempDataStream->Seek(0, TSeekOrigin::soEnd);
    FTempDataStream->WriteBuffer(AValue, ASize);
    std::vector<uint8_t>().swap(FValue);
    FSize = ASize;
    FValuePosition = pos;
}

void TSSRValue::Store(const void* AValue, int32_t ASize)
{
    // The choice depends only on whether the value was created with a side stream.
    if (FTempDataStream)
        SetValueToFileStream(AValue, ASize);
    else
        SetValue(AValue, ASize);
}

std::vector<uint8_t> TSSRValue::Bytes() const
{
    // Side-stream reads move that stream's position to the end of the value's bytes.
    if (!FValue.empty() || FSize <= 0) return FValue;
    // The bytes are in the side stream.
    if (!FTempDataStream || FValuePosition < 0) RaiseReadError();
    std::vector<uint8_t> out(static_cast<size_t>(FSize));
    FTempDataStream->SetPosition(FValuePosition);
    ReadStreamExact(*FTempDataStream, out.data(), FSize);
    return out;
}

bool TSSRValue::ReadFixed(void* Buffer, int32_t Count) const
{
    // The size must match exactly: a 4-byte integer value read through AsDouble returns 0.0.
    if (FSize != Count) return false;
    if (!FValue.empty()) {
        std::memcpy(Buffer, FValue.data(), static_cast<size_t>(Count));
        return true;
    }
    const std::vector<uint8_t> b = Bytes();
    std::memcpy(Buffer, b.data(), static_cast<size_t>(Count));
    return true;
}

std::string TSSRValue::AsString() const
{
    const std::vector<uint8_t> b = Bytes();
    return std::string(b.begin(), b.end());
}

void TSSRValue::SetAsString(const std::string& S)
{
    if (S.size() > static_cast<size_t>(INT32_MAX)) throw EWriteError("Stream write error");
    Store(S.data(), static_cast<int32_t>(S.size()));
}

int32_t TSSRValue::AsInteger() const
{
    // Reinterprets the bits: stored bytes FF FF FF FF read as -1.
    return static_cast<int32_t>(AsCardinal());
}

void TSSRValue::SetAsInteger(int32_t I)
{
    SetAsCardinal(static_cast<uint32_t>(I));
}

uint32_t TSSRValue::AsCardinal() const
{
    uint8_t b[4];
    // A value whose size is not 4 reads as 0.
    return ReadFixed(b, 4) ? static_cast<uint32_t>(GetLE(b, 4)) : 0;
}

void TSSRValue::SetAsCardinal(uint32_t C)
{
    uint8_t b[4];
    PutLE(b, C, 4);
    Store(b, 4);
}

double TSSRValue::AsDouble() const
{
    uint8_t b[8];
    if (!ReadFixed(b, 8)) return 0.0;
    // The double is stored as its 8 IEEE bytes, low byte first.
    const uint64_t bits = GetLE(b, 8);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

void TSSRValue::SetAsDouble(double D)
{
    uint64_t bits;
    std::memcpy(&bits, &D, 8);
    uint8_t b[8];
    PutLE(b, bits, 8);
    Store(b, 8);
}

TDateTime TSSRValue::ASDatetime() const
{
    return AsDouble();
}

void TSSRValue::SetASDatetime(TDateTime D)
{
    SetAsDouble(D);
}

bool TSSRValue::AsBoolean() const
{
    return YesNoToBool(AsString());
}

void TSSRValue::SetAsBoolean(bool B)
{
    // Stored as the text "Yes" or "No", so AsString of a boolean value returns that text.
    SetAsString(BoolToYesNo(B));
}

// ---- TSSRValues

TSSRValues::TSSRValues() : TSSRValues(nullptr) {}

// Value lists are built without the critical section.
TSSRValues::TSSRValues(TStream* TempDataStream) : TPointerList(false), FTempDataStream(TempDataStream) {}

TSSRValues::~TSSRValues()
{
    Clear();
}

void TSSRValues::Clear()
{
    // Detach all first: freeing the values one by one from the front would rescan the list each time.
    std::vector<TObject*> items;
    items.swap(FList);
    for (TObject* item : items) {
        auto* value = static_cast<TSSRValue*>(item);
        // With the parent cleared, the value's destructor does not call Remove on this list.
        value->FParentValues = nullptr;
        delete value;
    }
}

TSSRValue* TSSRValues::GetValue(int32_t Index) const
{
    return static_cast<TSSRValue*>(GetItem(Index));
}

TSSRValue* TSSRValues::AddValue()
{
    return new TSSRValue(this, FTempDataStream);
}

TSSRValue* TSSRValues::AddValue(const std::string& Name)
{
    // The lookup ignores case and reuses a match, so adding an existing name overwrites its value
    // instead of adding a second one; SetName then keeps the new spelling.
    TSSRValue* value = FindValue(Name);
    if (!value) value = AddValue();
    value->SetName(Name);
    return value;
}

TSSRValue* TSSRValues::AddValue(const std::string& Name, const std::string& Value)
{
    TSSRValue* value = AddValue(Name);
    value->SetAsString(Value);
    return value;
}

TSSRValue* TSSRValues::AddValue(const std::string& Name, const char* Value)
{
    // A null Value is stored as an empty string.
    return AddValue(Name, std::string(Value ? Value : ""));
}

TSSRValue* TSSRValues::AddValue(const std::string& Name, int32_t Value)
{
    TSSRValue* value = AddValue(Name);
    value->SetAsInteger(Value);
    return value;
}

TSSRValue* TSSRValues::AddValue(const std::string& Name, uint32_t Value)
{
    TSSRValue* value = AddValue(Name);
    value->SetAsCardinal(Value);
    return value;
}

TSSRValue* TSSRValues::AddValue(const std::string& Name, bool Value)
{
    TSSRValue* value = AddValue(Name);
    value->SetAsBoolean(Value);
    return value;
}

TSSRValue* TSSRValues::AddValue(const std::string& Name, TDateTime Value)
{
    TSSRValue* value = AddValue(Name);
    value->SetASDatetime(Value);
    return value;
}

TSSRValue* TSSRValues::FindValue(const std::string& Name) const
{
    // Unlocked, and returns the first match.
    for (TObject* item : FList) {
        auto* value = static_cast<TSSRValue*>(item);
        if (platform::SameTextAnsi(value->Name(), Name)) return value;
    }
    return nullptr;
}

std::string TSSRValues::ReadString(const std::string& ValueName, const std::string& Default) const
{
    const TSSRValue* value = FindValue(ValueName);
    return value ? value->AsString() : Default;
}

int32_t TSSRValues::ReadInteger(const std::string& ValueName, int32_t Default) const
{
    const TSSRValue* value = FindValue(ValueName);
    return value ? value->AsInteger() : Default;
}

bool TSSRValues::ReadBoolean(const std::string& ValueName, bool Default) const
{
    const TSSRValue* value = FindValue(ValueName);
    return value ? value->AsBoolean() : Default;
}

TDateTime TSSRValues::ReadDatetime(const std::string& ValueName, TDateTime Default) const
{
    const TSSRValue* value = FindValue(ValueName);
    return value ? value->ASDatetime() : Default;
}

double TSSRValues::ReadDouble(const std::string& ValueName, double Default) const
{
    const TSSRValue* value = FindValue(ValueName);
    return value ? value->AsDouble() : Default;
}

void TSSRValues::Save(TStream& SaveStream, TStream* TempDataStream) const
{
    // The count comes from Count, under the lock; the loop then walks FList without it.
    WriteInt32(SaveStream, Count());
    for (TObject* item : FList) {
        const auto* value = static_cast<const TSSRValue*>(item);
        WriteName(SaveStream, value->FName);
        WriteInt32(SaveStream, value->FSize);
        // Per value: name, size, then exactly FSize bytes, from memory or from the side stream.
        if (!value->FValue.empty()) {
            SaveStream.WriteBuffer(value->FValue.data(), value->FSize);
        } else if (value->FSize > 0) {
            // Side-stream bytes: from the stream the caller names, else from the value's own.
            TStream* source = TempDataStream ? TempDataStream : value->FTempDataStream;
            if (!source || value->FValuePosition < 0) RaiseReadError();
            // Moves the side stream's position; CopyFrom then reads FSize bytes from it.
            source->SetPosition(value->FValuePosition);
            SaveStream.CopyFrom(*source, value->FSize);
        }
    }
}

void TSSRValues::SaveToStream(TStream& SaveStream) const
{
    Save(SaveStream, nullptr);
}

void TSSRValues::SaveToStream(TStream& SaveStream, TStream& TempDataStream) const
{
    Save(SaveStream, &TempDataStream);
}

void TSSRValues::LoadFromStream(TStream& Stream)
{
    // A failure part-way leaves the values read up to that point in the list.
    Clear();
    const int32_t count = ReadInt32(Stream);
    for (int32_t i = 0; i < count; ++i) {
        TSSRValue* value = AddValue();
        value->FName = ReadName(Stream);
        const int32_t size = ReadInt32(Stream);
        CheckStreamRemaining(Stream, size);
        // With a side stream the bytes are skipped, not copied: the value records their offset in
        // Stream, and Bytes and Save later read that offset from the list's side stream.
        if (FTempDataStream) {
            value->FSize = size;
            value->FValuePosition = Stream.GetPosition();
            Stream.Seek(size, TSeekOrigin::soCurrent);
        } else {
            value->FValue.resize(static_cast<size_t>(size));
            value->FSize = size;
            ReadStreamExact(Stream, value->FValue.data(), size);
        }
    }
}

void TSSRValues::Assign(const TSSRValues& Source)
{
    // Going through a serialized copy lets Source be this same list.
    TMemoryStream copy;
    Source.SaveToStream(copy);
    copy.SetPosition(0);
    if (!FTempDataStream) {
        LoadFromStream(copy);
        return;
    }
    // A side-stream list must not point into the temporary copy: its values go to its own stream.
    TSSRValues loaded;
    loaded.LoadFromStream(copy);
    Clear();
    for (TObject* item : loaded.FList) {
        const auto* from = static_cast<const TSSRValue*>(item);
        TSSRValue* value = AddValue();
        value->FName = from->FName;
        // Store appends each value's bytes to this list's own side stream.
        value->Store(from->Value(), from->FSize);
    }
}

// ---- TSSRSection

TSSRSection::TSSRSection(TSSRSection* AParentSection) : TSSRSection(AParentSection, nullptr) {}

TSSRSection::TSSRSection(TSSRSection* AParentSection, TStream* TempDataStream)
    : TPointerList(false),
      FParentSection(AParentSection),
      FValues(std::make_unique<TSSRValues>(TempDataStream)),
      FTempDataStream(TempDataStream)
{
    // The parent section now owns this section and deletes it in its Clear.
    if (FParentSection) FParentSection->Add(this);
}

TSSRSection::~TSSRSection()
{
    // Values and children go first; the section then unregisters from its parent.
    Clear();
    if (FParentSection) FParentSection->Remove(this);
    FValues.reset();
}

void TSSRSection::Clear()
{
    FValues->Clear();
    std::vector<TObject*> children;
    children.swap(FList);
    for (TObject* item : children) {
        auto* child = static_cast<TSSRSection*>(item);
        // With the parent cleared, the child's destructor does not call Remove on this list, which
        // has already been swapped out.
        child->FParentSection = nullptr;
        delete child;
    }
}

TSSRSection* TSSRSection::GetSection(int32_t Index) const
{
    return static_cast<TSSRSection*>(GetItem(Index));
}

TSSRSection* TSSRSection::AddSection()
{
    return new TSSRSection(this, FTempDataStream);
}

TSSRSection* TSSRSection::AddSection(const std::string& Name)
{
    // No lookup by name here, unlike AddValue: two sections may share a name, and FindSection
    // returns the first.
    TSSRSection* section = AddSection();
    section->SetName(Name);
    return section;
}

TSSRSection* TSSRSection::FindSection(const std::string& Name) const
{
    for (TObject* item : FList) {
        auto* section = static_cast<TSSRSection*>(item);
        if (platform::SameTextAnsi(section->Name(), Name)) return section;
    }
    return nullptr;
}

void TSSRSection::Save(TStream& SaveStream, TStream* TempDataStream) const
{
    // Section layout: name, value list, child count, then each child recursively.
    WriteName(SaveStream, FName);
    FValues->Save(SaveStream, TempDataStream);
    WriteInt32(SaveStream, Count());
    for (TObject* item : FList) static_cast<const TSSRSection*>(item)->Save(SaveStream, TempDataStream);
}

void TSSRSection::SaveToStream(TStream& SaveStream) const
{
    Save(SaveStream, nullptr);
}

void TSSRSection::SaveToStream(TStream& SaveStream, TStream& TempDataStream) const
{
    Save(SaveStream, &TempDataStream);
}

void TSSRSection::Load(TStream& Stream, int Depth, int MaxDepth)
{
    Clear();
    FName = ReadName(Stream);
    FValues->LoadFromStream(Stream);
    const int32_t count = ReadInt32(Stream);
    // A count of zero or less means no children, and the depth is then not checked.
    if (count < 1) return;
    // Each level is one more level of recursion: a hostile file must not exhaust the stack.
    if (Depth >= MaxDepth) RaiseReadError();
    // With MaxDepth 3, the root loads at depth 0, and a section at depth 3 that has children
    // raises.
    for (int32_t i = 0; i < count; ++i) AddSection()->Load(Stream, Depth + 1, MaxDepth);
}

void TSSRSection::LoadFromStream(TStream& Stream)
{
    Load(Stream, 0, SSRMaxSectionDepth);
}

void TSSRSection::CopyTree(const TSSRSection& Source)
{
    // Children are appended to any already present; Assign clears first.
    FName = Source.FName;
    FValues->Assign(*Source.FValues);
    for (TObject* item : Source.FList) AddSection()->CopyTree(*static_cast<const TSSRSection*>(item));
}

void TSSRSection::Assign(const TSSRSection& Source)
{
    // Through a copy first: Source may be this section or lie inside it.
    TMemoryStream copy;
    Source.SaveToStream(copy);
    copy.SetPosition(0);
    if (!FTempDataStream) {
        // No depth limit here: the copy comes from a tree already in memory.
        Load(copy, 0, INT_MAX);
        return;
    }
    TSSRSection loaded;
    loaded.Load(copy, 0, INT_MAX);
    Clear();
    CopyTree(loaded);
}

// ---- TSSRFile

TSSRFile::TSSRFile() : FValues(std::make_unique<TSSRValues>()), FSection(std::make_unique<TSSRSection>()) {}

TSSRFile::~TSSRFile() = default;

void TSSRFile::SaveToStream(TStream& Stream) const
{
    // A file is its top-level values followed by its root section.
    FValues->SaveToStream(Stream);
    FSection->SaveToStream(Stream);
}

void TSSRFile::LoadFromStream(TStream& Stream)
{
    // The handler gets the stream before anything is read from it.
    if (FBeforeLoadStream) FBeforeLoadStream(this, &Stream);
    FValues->LoadFromStream(Stream);
    FSection->LoadFromStream(Stream);
}

void TSSRFile::SaveToFile(const std::string& FileName, unsigned Permissions, TModeRule Rule) const
{
    TMemoryStream data;
    // The two-byte header is written only when either byte is non-zero; LoadFromFile checks the
    // same condition.
    if (FFileHeader[0] != 0 || FFileHeader[1] != 0) data.WriteBuffer(FFileHeader.data(), 2);
    SaveToStream(data);
    // The whole image is built in memory first, then written in one go with the given permissions
    // and mode rule.
    WriteFileAtomic(FileName, data.Memory(), static_cast<size_t>(data.GetSize()), Permissions, Rule);
}

void TSSRFile::LoadFromFile(const std::string& FileName)
{
    TMemoryStream data;
    // The entire file is read into memory before it is parsed.
    data.LoadFromFile(FileName);
    if (FFileHeader[0] != 0 || FFileHeader[1] != 0) {
        uint8_t header[2];
        // On a missing or different header it raises before LoadFromStream, so the loaded content
        // is left as it was.
        if (data.Read(header, 2) != 2 || header[0] != FFileHeader[0] || header[1] != FFileHeader[1])
            throw Exception("無法開啟此版本的檔案");
    }
    LoadFromStream(data);
}
