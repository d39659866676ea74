/*
 * Keeps raw item pointers in a vector and owns them: Clear and the destructor call BeforeClear,
 * delete every item, then empty the vector. NewItem, CopyObject and the name lookups raise at this
 * level, so Add() and CopyFrom work only in a subclass that supplies them.
 */
#include "foundation/uObjectList.h"

#include <algorithm>
#include <memory>

#include "foundation/SysUtils.h"

TObjectList::TObjectList(TComponent* /*Owner*/) {}

TObjectList::~TObjectList()
{
    TObjectList::BeforeClear();
    FreeListItem();
    FList.clear();
}

int32_t TObjectList::Count() const
{
    return static_cast<int32_t>(FList.size());
}

TObject* TObjectList::NewItem()
{
    RaiseAbstractError();
}

void TObjectList::BeforeClear() {}

void TObjectList::Clear()
{
    BeforeClear();
    FreeListItem();
    FList.clear();
}

void TObjectList::CopyObject(TObject* /*Source*/, TObject* /*Destination*/)
{
    RaiseAbstractError();
}

TObject* TObjectList::FindItemByName(const std::string& /*Name*/)
{
    RaiseAbstractError();
}

int32_t TObjectList::IndexOf(const std::string& /*Name*/)
{
    RaiseAbstractError();
}

void TObjectList::CheckIndex(int32_t Index) const
{
    // The negative check comes first, so -1 never reaches the unsigned comparison.
    if (Index < 0 || static_cast<size_t>(Index) >= FList.size()) RaiseListIndexError(Index);
}

TObject* TObjectList::Items(int32_t Index) const
{
    CheckIndex(Index);
    return FList[static_cast<size_t>(Index)];
}

void TObjectList::SetItems(int32_t Index, TObject* Item)
{
    CheckIndex(Index);
    FList[static_cast<size_t>(Index)] = Item;
}

TObject* TObjectList::Add()
{
    // Held by unique_ptr until the list stores it: if push_back throws, the new item is freed.
    std::unique_ptr<TObject> item(NewItem());
    FList.push_back(item.get());
    return item.release();
}

int32_t TObjectList::Add(TObject* Item)
{
    try {
        FList.push_back(Item);
    } catch (...) {
        delete Item;  // the list took it over
        throw;
    }
    // The new entry's index, e.g. 3 when the list held 3 items.
    return static_cast<int32_t>(FList.size()) - 1;
}

void TObjectList::Delete(int32_t Index)
{
    CheckIndex(Index);
    FList.erase(FList.begin() + Index);
}

void TObjectList::FreeListItem()
{
    for (TObject* item : FList) delete item;
}

void TObjectList::CopyFrom(const TObjectList& Source)
{
    // Read once, so copying a list into itself copies only its original items.
    const int32_t count = Source.Count();
    for (int32_t i = 0; i < count; ++i) {
        TObject* from = Source.Items(i);
        // Add appends the empty destination before CopyObject fills it.
        CopyObject(from, Add());
    }
}

void TObjectList::SortList(const TListSortCompare& Compare)
{
    // std::sort may run past the ends for a comparison that is not a strict order; this one does not.
    std::stable_sort(FList.begin(), FList.end(),
                     [&Compare](TObject* a, TObject* b) { return Compare(a, b) < 0; });
}
