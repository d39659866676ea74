#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/ListDump.h"
#include "engine/MonitorItems.h"
#include "engine/PendingChange.h"

namespace {

template <typename List, typename Render>
std::string Fresh(const List& list, size_t limit, Render render)
{
    std::string s;
    size_t n = 0;
    for (auto it = list.begin(); it != list.end() && n < limit; ++it, ++n) s += render(*it) + "\r\n";
    if (list.size() > n) s += "... " + std::to_string(list.size() - n) + " more\r\n";
    return s;
}

TPendingChange Change(uint64_t id, const std::string& name)
{
    TPendingChange c;
    c.Id = id;
    c.Time = "2026-01-01 00:00:00";
    c.Directory = "/web";
    c.Name = name;
    c.Action = 3;
    return c;
}

}  // namespace

// A dump that keeps what it rendered before must read as a dump made afresh, however the list
// changed between two notifications: entries leaving at the front, in the middle, all at once,
// a path entered twice, more entries than are shown.
TEST(ListDumpTest, AKeptDumpReadsAsAFreshOneAfterEveryChangeOfTheList)
{
    const size_t limit = 4;
    TReversingList list;
    auto dump = NewReversingDump(limit);
    auto render = [](const std::string& p) { return p; };
    struct TStep {
        const char* What;
        std::function<void()> Change;
    };
    int next = 0;
    auto add = [&](int n) {
        for (int i = 0; i < n; ++i) list.push_back("/web/p" + std::to_string(next++));
    };
    const std::vector<TStep> steps = {
        {"first entries", [&] { add(2); }},
        {"unchanged", [] {}},
        {"more than are shown", [&] { add(5); }},
        {"one left at the front", [&] { list.pop_front(); }},
        {"three left at the front", [&] { list.pop_front(), list.pop_front(), list.pop_front(); }},
        {"a path entered twice", [&] { list.push_back("/web/x"), list.push_back("/web/x"); }},
        {"emptied", [&] { list.clear(); }},
        {"the same paths again after emptying", [&] { next = 0, add(3); }},
        {"the front of a repeated path left", [&] { list.clear(), list.push_back("/web/x"), list.push_back("/web/x"); }},
        {"one of the repeats left", [&] { list.pop_front(); }},
    };
    for (const TStep& step : steps) {
        step.Change();
        dump.Take(list);
        EXPECT_EQ(dump.Text(), Fresh(list, limit, render)) << step.What;
    }
}

// The pending list loses lines anywhere (a pass removes those it handled) and a retry comes back
// with its first line's identity under another name: a random history against a fresh dump.
TEST(ListDumpTest, APendingDumpFollowsLinesRemovedAnywhereAndRetriesWithAnEarlierIdentity)
{
    const size_t limit = 8;
    TPendingList list;
    auto dump = NewPendingDump(limit);
    auto render = [](const TPendingChange& c) { return c.Line(); };
    std::mt19937 random(20261217);
    uint64_t id = 0;
    for (int round = 0; round < 2000; ++round) {
        switch (random() % 5) {
        case 0:
        case 1:
            ++id;
            list.push_back(Change(id, "p" + std::to_string(id)));
            break;
        case 2:
            if (!list.empty()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(random() % list.size()));
            break;
        case 3:
            if (!list.empty()) {
                // The line leaves and comes back at the end as a retry of another name.
                TPendingChange retry = list.front();
                list.erase(list.begin());
                retry.Name += "-renamed";
                list.push_back(retry);
            }
            break;
        case 4:
            if (random() % 50 == 0) list.clear();
            break;
        }
        // Several changes may meet one look at the list, and several looks one text.
        if (random() % 3 == 0) continue;
        dump.Take(list);
        if (random() % 3 == 0) continue;
        ASSERT_EQ(dump.Text(), Fresh(list, limit, render)) << "round " << round;
    }
}
