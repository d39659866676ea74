#pragma once
// The base of the system's lists that own their items.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/TObject.h"

class TComponent;

// Negative, zero or positive, as Item1 sorts before, with or after Item2.
using TListSortCompare = std::function<int(TObject* Item1, TObject* Item2)>;

// Owns its items: Clear and the destructor free them; Delete and SetItems do not.
// A subclass supplies NewItem and, where it needs them, the lookups and CopyObject; the ones it
// does not supply raise EAbstractError.
class TObjectList : public TObject {
public:
    // Owner is ignored.
    explicit TObjectList(TComponent* Owner = nullptr);
    // Calls this class's BeforeClear (a subclass's override has already been destroyed by then).
    ~TObjectList() override;
    TObjectList(const TObjectList&) = delete;
    TObjectList& operator=(const TObjectList&) = delete;

    virtual int32_t Count() const;
    virtual TObject* NewItem();
    virtual void BeforeClear();
    // BeforeClear, then frees every item and empties the list.
    virtual void Clear();
    virtual void CopyObject(TObject* Source, TObject* Destination);
    virtual TObject* FindItemByName(const std::string& Name);
    virtual int32_t IndexOf(const std::string& Name);

    // Index outside 0..Count-1 raises EListError.
    TObject* Items(int32_t Index) const;
    // Replaces the entry; the item that was there is not freed.
    void SetItems(int32_t Index, TObject* Item);

    // A new item from NewItem, appended.
    TObject* Add();
    // Appends Item (nullptr gives an empty entry); the list owns it from now on.
    int32_t Add(TObject* Item);
    // Removes the entry without freeing the item.
    void Delete(int32_t Index);
    // Frees every item, skipping empty entries, but leaves the entries: empty the list at once.
    void FreeListItem();
    // Appends a new item per item of Source, filled by CopyObject.
    void CopyFrom(const TObjectList& Source);
    void SortList(const TListSortCompare& Compare);

protected:
    // Empties the entries without freeing anything.
    void ClearEntries() { FList.clear(); }

private:
    void CheckIndex(int32_t Index) const;

    std::vector<TObject*> FList;
};
