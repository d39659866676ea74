#pragma once
// The navigation bar without widgets: its items in order with their captions, which of them
// show a page and so carry the marker, and the folders dropped onto the window.

#include <functional>
#include <string>
#include <vector>

class IMessageBoxes;

enum class TNavItem { nbOverview, nbLog, nbMail, nbFilter, nbSyslog, nbSysConfig, nbSystemMsg, nbUpdater, nbAbout, nbExit };

struct TNavItemInfo {
    TNavItem Item;
    const char* Name;     // objectName of the item
    const char* Caption;
    bool ShowsPage;       // page items move the marker; the updater, About and exit leave it
};

// The items of nbFunction, in their order.
const std::vector<TNavItemInfo>& NavItems();
const TNavItemInfo& NavItemInfo(TNavItem Item);

// The marker: image 0 on the marked item, none (-1) on the others; nbOverview at start.
class TNavMarker {
public:
    // MarkNavItem. An item that shows no page is not marked (the marker stays where it is).
    void Mark(TNavItem Item);
    TNavItem Marked() const { return FMarked; }
    int ImageIndex(TNavItem Item) const { return Item == FMarked ? 0 : -1; }

private:
    TNavItem FMarked = TNavItem::nbOverview;
};

// Which page a drop lands on, for the drop's purpose.
enum class TDropPage { Overview, Filter, Other };

extern const char* const cMissingDropNames;  // "下列目錄不存在，如果是網路資源，請使用UNC路徑。\r\n"

// WMDropFiles over the dropped names, in their order. On the protected-directory page while not
// stopped: the refusal, nothing else. Otherwise every existing directory goes to AddDirectory
// (the grid's new row, or the ignore-rule page's add) on those two pages and is passed over on
// the others; the names that are not existing directories are listed in one box at the end, on
// every page.
void DropFolders(const std::vector<std::string>& Names, TDropPage Page, bool Stopped,
                 const std::function<void(const std::string&)>& AddDirectory, IMessageBoxes& Boxes);
