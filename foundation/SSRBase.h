#pragma once
// SSR settings files: a tree of named sections holding named, length-prefixed values.
//
// Names and string values are ANSI bytes (the locale's code page, no terminator); nothing is
// converted when they are stored. Names compare ignoring case. A tree belongs to one thread.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Classes.h"
#include "foundation/SyncObjs.h"
#include "foundation/SysUtils.h"
#include "foundation/TObject.h"

class TSSRFile;
class TSSRValues;
class TSSRSection;

using TSSREvent = std::function<void(TSSRFile* SSRFile, TStream* Stream)>;

// Deepest nesting of sections that loading accepts below the section being loaded.
constexpr int SSRMaxSectionDepth = 256;

// "Yes" / "No".
std::string BoolToYesNo(bool Value);
// True only for "Yes" in any mix of case.
bool YesNoToBool(const std::string& Text);
// Read exactly Count bytes, else EStreamError "Error read from stream".
void ReadStreamExact(TStream& Stream, void* Buffer, int32_t Count);
// EStreamError "Error read from stream" unless 0 <= Length <= bytes left. Moves nothing.
void CheckStreamRemaining(TStream& Stream, int32_t Length);

// An object with an optional re-entrant lock.
class TRTLObject : public TObject {
public:
    explicit TRTLObject(bool UseRTL);
    ~TRTLObject() override = default;
    TRTLObject(const TRTLObject&) = delete;
    TRTLObject& operator=(const TRTLObject&) = delete;

    // Do nothing at all unless the object was created with UseRTL.
    void Lock() const;
    void Unlock() const;
    bool UseRTL() const { return FUseRTL; }

private:
    mutable std::optional<TCriticalSection> FRTL;
    const bool FUseRTL;
};

// Ordered list of child objects. The destructor frees the children still listed.
class TPointerList : public TRTLObject {
public:
    explicit TPointerList(bool UseRTL);
    ~TPointerList() override;

    int32_t Count() const;
    void Add(TObject* Item);
    // Removes every entry equal to Item; frees nothing.
    void Remove(TObject* Item);
    // The child at Index, or nullptr when Index >= Count; a negative Index raises EListError.
    TObject* GetItem(int32_t Index) const;
    // Empties the list without freeing the children.
    void Clear();

protected:
    std::vector<TObject*> FList;
};

// One named value. Created with a parent list, it joins the list and leaves it when freed.
class TSSRValue : public TObject {
public:
    explicit TSSRValue(TSSRValues* AParentValues = nullptr);
    TSSRValue(TSSRValues* AParentValues, TStream* TempDataStream);
    ~TSSRValue() override;
    TSSRValue(const TSSRValue&) = delete;
    TSSRValue& operator=(const TSSRValue&) = delete;

    const std::string& Name() const { return FName; }
    void SetName(const std::string& AName) { FName = AName; }
    // The value's bytes, or nullptr when it has none in memory.
    const void* Value() const { return FValue.empty() ? nullptr : FValue.data(); }
    int32_t Size() const { return FSize; }
    int64_t ValuePosition() const { return FValuePosition; }
    void SetValuePosition(int64_t Position) { FValuePosition = Position; }
    TSSRValues* ParentValues() const { return FParentValues; }
    TStream* TempDataStream() const { return FTempDataStream; }

    // Typed views; a read of a value of another size gives 0.
    std::string AsString() const;
    void SetAsString(const std::string& S);
    int32_t AsInteger() const;
    void SetAsInteger(int32_t I);
    uint32_t AsCardinal() const;
    void SetAsCardinal(uint32_t C);
    double AsDouble() const;
    void SetAsDouble(double D);
    TDateTime ASDatetime() const;
    void SetASDatetime(TDateTime D);
    bool AsBoolean() const;
    void SetAsBoolean(bool B);

    // Replaces the in-memory bytes; AValue nullptr releases them.
    void SetValue(const void* AValue, int32_t ASize);
    // Appends the bytes to the side stream and records where they begin.
    void SetValueToFileStream(const void* AValue, int32_t ASize);

private:
    friend class TSSRValues;
    void Store(const void* AValue, int32_t ASize);
    // Size bytes of the value, wherever they are kept.
    std::vector<uint8_t> Bytes() const;
    // Copies the bytes into Buffer when the value holds exactly Count of them.
    bool ReadFixed(void* Buffer, int32_t Count) const;

    std::string FName;
    std::vector<uint8_t> FValue;
    int32_t FSize = 0;
    TSSRValues* FParentValues = nullptr;
    TStream* FTempDataStream = nullptr;
    int64_t FValuePosition = -1;
};

// Ordered list of values, owning them.
class TSSRValues : public TPointerList {
    // Only values join and leave a value list.
    friend class TSSRValue;
    friend class TSSRSection;
    using TPointerList::Add;
    using TPointerList::Remove;

public:
    TSSRValues();
    explicit TSSRValues(TStream* TempDataStream);
    ~TSSRValues() override;

    TStream* TempDataStream() const { return FTempDataStream; }

    // Frees every value.
    void Clear();
    // The value at Index, or nullptr when Index >= Count.
    TSSRValue* GetValue(int32_t Index) const;
    // Appends a new unnamed, empty value.
    TSSRValue* AddValue();
    // Find or add: the first value of that name (else a new one) takes Name's spelling and, in
    // the forms with a value, that value.
    TSSRValue* AddValue(const std::string& Name);
    TSSRValue* AddValue(const std::string& Name, const std::string& Value);
    TSSRValue* AddValue(const std::string& Name, const char* Value);
    TSSRValue* AddValue(const std::string& Name, int32_t Value);
    TSSRValue* AddValue(const std::string& Name, uint32_t Value);
    TSSRValue* AddValue(const std::string& Name, bool Value);
    TSSRValue* AddValue(const std::string& Name, TDateTime Value);
    // The first value whose name matches ignoring case, or nullptr.
    TSSRValue* FindValue(const std::string& Name) const;

    // Default only when the name is absent; a value of the wrong size reads as 0.
    std::string ReadString(const std::string& ValueName, const std::string& Default) const;
    int32_t ReadInteger(const std::string& ValueName, int32_t Default) const;
    bool ReadBoolean(const std::string& ValueName, bool Default) const;
    TDateTime ReadDatetime(const std::string& ValueName, TDateTime Default) const;
    double ReadDouble(const std::string& ValueName, double Default) const;

    void SaveToStream(TStream& SaveStream) const;
    // Side-stream form: the values' bytes are copied from TempDataStream.
    void SaveToStream(TStream& SaveStream, TStream& TempDataStream) const;
    void LoadFromStream(TStream& Stream);
    void Assign(const TSSRValues& Source);

private:
    void Save(TStream& SaveStream, TStream* TempDataStream) const;
    TStream* FTempDataStream = nullptr;
};

// A named section with its own values and child sections, owning both.
class TSSRSection : public TPointerList {
    // Only sections join and leave a section's children.
    using TPointerList::Add;
    using TPointerList::Remove;

public:
    explicit TSSRSection(TSSRSection* AParentSection = nullptr);
    TSSRSection(TSSRSection* AParentSection, TStream* TempDataStream);
    ~TSSRSection() override;

    const std::string& Name() const { return FName; }
    void SetName(const std::string& AName) { FName = AName; }
    TSSRSection* ParentSection() const { return FParentSection; }
    TSSRValues* Values() const { return FValues.get(); }
    TStream* TempDataStream() const { return FTempDataStream; }

    // Clears the values, then frees every child section.
    void Clear();
    // The child at Index, or nullptr when Index >= Count.
    TSSRSection* GetSection(int32_t Index) const;
    // Always appends, even when a child of that name exists.
    TSSRSection* AddSection();
    TSSRSection* AddSection(const std::string& Name);
    // The first direct child whose name matches ignoring case, or nullptr.
    TSSRSection* FindSection(const std::string& Name) const;

    void SaveToStream(TStream& SaveStream) const;
    void SaveToStream(TStream& SaveStream, TStream& TempDataStream) const;
    // Replaces name, values and children with what the stream holds.
    void LoadFromStream(TStream& Stream);
    // Name, values and children become a copy of Source's; the parent stays.
    void Assign(const TSSRSection& Source);

private:
    void Save(TStream& SaveStream, TStream* TempDataStream) const;
    void Load(TStream& Stream, int Depth, int MaxDepth);
    void CopyTree(const TSSRSection& Source);

    std::string FName;
    TSSRSection* FParentSection = nullptr;
    std::unique_ptr<TSSRValues> FValues;
    TStream* FTempDataStream = nullptr;
};

// A settings file: root values and root section, an optional 2-byte header.
class TSSRFile : public TObject {
public:
    TSSRFile();
    ~TSSRFile() override;
    TSSRFile(const TSSRFile&) = delete;
    TSSRFile& operator=(const TSSRFile&) = delete;

    std::array<uint8_t, 2>& FileHeader() { return FFileHeader; }
    TSSRValues* Values() const { return FValues.get(); }
    TSSRSection* Section() const { return FSection.get(); }
    const TSSREvent& BeforeLoadStream() const { return FBeforeLoadStream; }
    void SetBeforeLoadStream(TSSREvent Event) { FBeforeLoadStream = std::move(Event); }

    // Root values, then root section; never a header.
    void SaveToStream(TStream& Stream) const;
    void LoadFromStream(TStream& Stream);
    // FileName is a path as the file system takes it. The file is replaced whole or not at all
    // (temporary file in the same folder, then renamed), with the given permissions.
    void SaveToFile(const std::string& FileName, unsigned Permissions = 0644, TModeRule Rule = TModeRule::Given) const;
    // A header that does not match raises Exception "無法開啟此版本的檔案" before anything is read.
    void LoadFromFile(const std::string& FileName);

private:
    // Declared in this order so that the root section is freed before the root values.
    std::unique_ptr<TSSRValues> FValues;
    std::unique_ptr<TSSRSection> FSection;
    std::array<uint8_t, 2> FFileHeader{0, 0};
    TSSREvent FBeforeLoadStream;
};
