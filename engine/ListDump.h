#pragma once
// The text of a list's first entries, as the capture dumps it for every notification someone
// reads: one line an entry, then "... N more" for the rest.
//
// A burst of thousands of notifications meets a head that mostly stands as it stood: entries leave
// at the front and come at the back, and none changes once listed. So each dump copies only the
// entries it has not shown yet (under the item's lock, where the pass waits for it) and renders
// only those (after the lock): the rest of the text is kept from the dump before.

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "engine/PendingChange.h"

template <typename Entry, typename Same, typename Render>
class TListDump {
public:
    TListDump(size_t Limit, Same SameEntry, Render RenderEntry)
        : FLimit(Limit), FSame(std::move(SameEntry)), FRender(std::move(RenderEntry))
    {
    }

    // Under the list's lock: what the head holds now.
    template <typename List>
    void Take(const List& list)
    {
        const size_t n = std::min(list.size(), FLimit);
        auto at = [&list](size_t i) -> const Entry& { return *(list.begin() + static_cast<std::ptrdiff_t>(i)); };
        // Where the list's first entry stands among those shown: the entries before it have left.
        size_t gone = 0;
        size_t kept = 0;
        if (n > 0) {
            for (; gone < FShown.size(); ++gone) {
                kept = 0;
                while (kept < n && gone + kept < FShown.size() && FSame(FShown[gone + kept], at(kept))) ++kept;
                if (kept > 0) break;
            }
        }
        if (kept == 0) gone = FShown.size();
        FShown.erase(FShown.begin(), FShown.begin() + static_cast<std::ptrdiff_t>(gone));
        FShown.resize(kept);
        for (size_t i = kept; i < n; ++i) FShown.push_back(at(i));
        // The text of FShown[i] is FLines[FGone + i] for i < FKept.
        FKept = std::min(kept, FKept > gone ? FKept - gone : 0);
        FGone += gone;
        FTotal = list.size();
    }

    // After the lock: the text of the head taken last.
    const std::string& Text()
    {
        const size_t gone = std::min(FGone, FLines.size());
        FLines.erase(FLines.begin(), FLines.begin() + static_cast<std::ptrdiff_t>(gone));
        const size_t kept = std::min(FKept, FLines.size());
        const bool same = gone == 0 && kept == FLines.size() && kept == FShown.size() && FTotal == FTextTotal;
        FGone = 0;
        FKept = FShown.size();
        // The first text, of an empty list, is the empty one the dump starts with.
        if (same) return FText;
        FLines.resize(kept);
        for (size_t i = kept; i < FShown.size(); ++i) FLines.push_back(FRender(FShown[i]));
        FText.clear();
        for (const std::string& line : FLines) {
            FText += line;
            FText += "\r\n";
        }
        if (FTotal > FShown.size()) FText += "... " + std::to_string(FTotal - FShown.size()) + " more\r\n";
        FTextTotal = FTotal;
        return FText;
    }

private:
    size_t FLimit;
    Same FSame;
    Render FRender;
    std::vector<Entry> FShown;       // the head as taken
    std::vector<std::string> FLines;  // their text, as of the last Text()
    // Since the last Text(): how many left at the front, and how many of the rest it still holds.
    size_t FGone = 0;
    size_t FKept = 0;
    size_t FTotal = 0;
    size_t FTextTotal = 0;
    std::string FText;
};

template <typename Entry, typename Same, typename Render>
TListDump<Entry, Same, Render> MakeListDump(size_t Limit, Same SameEntry, Render RenderEntry)
{
    return TListDump<Entry, Same, Render>(Limit, std::move(SameEntry), std::move(RenderEntry));
}

// The capture's two dumps: the pending lines and the paths entered for their echo.
inline auto NewPendingDump(size_t Limit)
{
    // A retry comes back with the identity of its first line, not always with its fields.
    return MakeListDump<TPendingChange>(
        Limit,
        [](const TPendingChange& a, const TPendingChange& b) {
            return a.Id == b.Id && a.Action == b.Action && a.HasAddresses == b.HasAddresses && a.Name == b.Name &&
                   a.Time == b.Time && a.Directory == b.Directory && a.Addresses == b.Addresses;
        },
        [](const TPendingChange& c) { return c.Line(); });
}

inline auto NewReversingDump(size_t Limit)
{
    return MakeListDump<std::string>(
        Limit, [](const std::string& a, const std::string& b) { return a == b; },
        [](const std::string& p) { return p; });
}
