/*
 * Tests TObjectList through two subclasses. TTestList makes numbered TTestItem objects through the
 * NewItem factory, counts factory and BeforeClear calls, and copies Name in CopyObject.
 * TFactoryOnlyList overrides only NewItem. Each TTestItem appends its Id to a shared vector when
 * destroyed, so a test can compare that vector with the ids it expects to have been freed, and in
 * what order. The tests show that the list frees its items on Clear and on destruction but not on
 * Delete or SetItems, and that operations a subclass leaves out raise EAbstractError.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/SysUtils.h"
#include "foundation/uObjectList.h"

namespace {

// Items report their own end, so the tests see exactly which ones were freed.
struct TTestItem : TObject {
    TTestItem(std::vector<int>* freed, int id) : Freed(freed), Id(id) {}
    ~TTestItem() override
    {
        // A null Freed records nothing, so an item can be made without a log.
        if (Freed) Freed->push_back(Id);
    }
    std::vector<int>* Freed;
    int Id;
    std::string Name;
};

class TTestList : public TObjectList {
public:
    explicit TTestList(std::vector<int>* freed) : FFreed(freed) {}
    TObject* NewItem() override
    {
        ++NewItemCalls;
        // Ids start at 1 and rise by one per factory call, so the first Add of a list gives id 1,
        // and Add with an explicit object uses up no id.
        return new TTestItem(FFreed, FNextId++);
    }
    void BeforeClear() override { ++BeforeClearCalls; }
    void CopyObject(TObject* Source, TObject* Destination) override
    {
        // Only Name is copied; the destination keeps the Id the factory gave it, which is how
        // copies stay distinct from their sources.
        static_cast<TTestItem*>(Destination)->Name = static_cast<TTestItem*>(Source)->Name;
    }
    // Goes through the base Items, so an out-of-range index raises EListError just as Items does.
    TTestItem* Item(int i) const { return static_cast<TTestItem*>(Items(i)); }

    int NewItemCalls = 0;
    int BeforeClearCalls = 0;

private:
    std::vector<int>* FFreed;
    int FNextId = 1;
};

// Supplies only the factory, as the protected-directory list does.
class TFactoryOnlyList : public TObjectList {
public:
    TObject* NewItem() override { return new TObject; }
};

}  // namespace

TEST(ObjectList, AddCreatesThroughTheFactory)
{
    std::vector<int> freed;
    TTestList list(&freed);
    TObject* item = list.Add();
    EXPECT_EQ(list.NewItemCalls, 1);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Items(0), item);
    // Add with an object appends it as given and returns its index: 1 here, after the factory item
    // at 0.
    EXPECT_EQ(list.Add(new TTestItem(&freed, 99)), 1);

    TObjectList base;
    // The base class has no factory, so Add raises and the list stays empty.
    EXPECT_THROW(base.Add(), EAbstractError);
    EXPECT_EQ(base.Count(), 0);
}

TEST(ObjectList, ClearAndDestructionFreeEveryItemOnceSkippingEmptyEntries)
{
    std::vector<int> freed;
    {
        TTestList list(&freed);
        // Clear calls BeforeClear even when the list is empty.
        list.Clear();
        EXPECT_EQ(list.BeforeClearCalls, 1);
        list.Add();
        // The null entry is skipped when items are freed: ids 1 and 2 go, in list order, and
        // nothing else is reported.
        list.Add(nullptr);
        list.Add();
        list.Clear();
        EXPECT_EQ(list.BeforeClearCalls, 2);
        EXPECT_EQ(list.Count(), 0);
        EXPECT_EQ(freed, (std::vector<int>{1, 2}));

        list.Add();
        list.Add(nullptr);
        list.Add();
    }
    // Destruction frees ids 3 and 4 the same way, again passing over the null entry.
    EXPECT_EQ(freed, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ObjectList, DeleteAndSetItemsLeaveTheItemToTheCaller)
{
    std::vector<int> freed;
    TTestList list(&freed);
    // Delete only drops the entry, so the unique_ptr owns the item and frees it at the end of the
    // test.
    std::unique_ptr<TObject> removed(list.Add());
    list.Delete(0);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_TRUE(freed.empty());

    std::unique_ptr<TObject> replaced(list.Add());
    auto* other = new TTestItem(&freed, 50);
    // SetItems overwrites the slot without freeing the old item, which replaced still owns.
    list.SetItems(0, other);
    EXPECT_EQ(list.Items(0), other);
    EXPECT_TRUE(freed.empty());
    list.Clear();
    // Clear frees only what the list holds now: item 50, not the item that was overwritten.
    EXPECT_EQ(freed, (std::vector<int>{50}));
}

TEST(ObjectList, IndexesOutsideTheListRaise)
{
    std::vector<int> freed;
    TTestList list(&freed);
    list.Add();
    // -1, one past the end and a far index are each refused by all three accessors, and the list
    // keeps its one item.
    for (int bad : {-1, 1, 1000}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(list.Items(bad), EListError);
        EXPECT_THROW(list.SetItems(bad, nullptr), EListError);
        EXPECT_THROW(list.Delete(bad), EListError);
    }
    EXPECT_EQ(list.Count(), 1);
    try {
        list.Items(1);
    } catch (const EListError& e) {
        // The message carries the offending index.
        EXPECT_EQ(e.Message(), "List index out of bounds (1)");
    }
}

TEST(ObjectList, CopyFromAppendsCopiesInSourceOrder)
{
    std::vector<int> freed;
    TTestList source(&freed), target(&freed);
    for (const char* name : {"a", "b", "c"}) static_cast<TTestItem*>(source.Add())->Name = name;
    target.Add();
    target.Add();
    // CopyFrom appends after the two existing items, making a new item per source item through the
    // factory and copying Name into it: 2 + 3 = 5.
    target.CopyFrom(source);
    ASSERT_EQ(target.Count(), 5);
    EXPECT_EQ(target.Item(2)->Name, "a");
    EXPECT_EQ(target.Item(3)->Name, "b");
    EXPECT_EQ(target.Item(4)->Name, "c");
    EXPECT_NE(target.Items(2), source.Items(0));

    target.CopyFrom(target);  // copies what it held when it started
    EXPECT_EQ(target.Count(), 10);
}

TEST(ObjectList, OperationsASubclassLacksRaiseAbstractError)
{
    TFactoryOnlyList list;
    list.Add();
    list.Add();
    // This subclass overrides neither name lookup nor copying, so each raises; the two factory
    // items give CopyObject real arguments.
    EXPECT_THROW(list.FindItemByName("x"), EAbstractError);
    EXPECT_THROW(list.IndexOf("x"), EAbstractError);
    EXPECT_THROW(list.CopyObject(list.Items(0), list.Items(1)), EAbstractError);
    TFactoryOnlyList other;
    // CopyFrom from a non-empty list raises as well, since this subclass cannot copy items.
    EXPECT_THROW(other.CopyFrom(list), EAbstractError);
}

TEST(ObjectList, SortListOrdersByTheComparison)
{
    std::vector<int> freed;
    TTestList list(&freed);
    for (const char* name : {"c", "a", "d", "b"}) static_cast<TTestItem*>(list.Add())->Name = name;
    // Returns negative, zero or positive, as string compare does.
    list.SortList([](TObject* x, TObject* y) {
        return static_cast<TTestItem*>(x)->Name.compare(static_cast<TTestItem*>(y)->Name);
    });
    std::string order;
    for (int i = 0; i < list.Count(); ++i) order += list.Item(i)->Name;
    EXPECT_EQ(order, "abcd");
    // An inconsistent comparison scrambles the order but stays inside the list.
    list.SortList([](TObject*, TObject*) { return -1; });
    EXPECT_EQ(list.Count(), 4);
    std::set<int> ids;
    for (int i = 0; i < list.Count(); ++i) ids.insert(list.Item(i)->Id);
    // Four distinct ids show the result is a permutation of the four items, with none lost or
    // repeated.
    EXPECT_EQ(ids.size(), 4u);
}
