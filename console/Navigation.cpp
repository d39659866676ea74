/*
 * Holds the navigation bar's fixed item table and looks items up in it, keeps the marker off items
 * that show no page, and sorts dropped folder names into those handed on and those reported.
 * NavItemInfo and TNavMarker::Mark both read the one static table that NavItems builds, while
 * DropFolders reports only through the given message boxes.
 */
#include "console/Navigation.h"

#include <sys/stat.h>

#include <stdexcept>

#include "console/ConsoleServices.h"

const char* const cMissingDropNames = "下列目錄不存在，如果是網路資源，請使用UNC路徑。\r\n";

const std::vector<TNavItemInfo>& NavItems()
{
    // Built once on first call; the order here is the bar's order, and only the last three rows
    // have ShowsPage false.
    static const std::vector<TNavItemInfo> items = {
        {TNavItem::nbOverview, "nbOverview", "防護目錄設定", true},
        {TNavItem::nbLog, "nbLog", "監控防護紀錄", true},
        {TNavItem::nbMail, "nbMail", "告警郵件設定", true},
        {TNavItem::nbFilter, "nbFilter", "進階防護設定", true},
        {TNavItem::nbSyslog, "nbSyslog", "Syslog 設定", true},
        {TNavItem::nbSysConfig, "nbSysConfig", "系統設定", true},
        {TNavItem::nbSystemMsg, "nbSystemMsg", "系統訊息", true},
        {TNavItem::nbUpdater, "nbUpdater", "檢查更新", false},
        {TNavItem::nbAbout, "nbAbout", "關於...", false},
        {TNavItem::nbExit, "nbExit", "離開 Tarnhold 系統", false},
    };
    return items;
}

const TNavItemInfo& NavItemInfo(TNavItem Item)
{
    for (const TNavItemInfo& i : NavItems())
        if (i.Item == Item) return i;
    // Reached only for a TNavItem value with no row, such as one cast from an integer outside the
    // enum.
    throw std::out_of_range("navigation item");
}

void TNavMarker::Mark(TNavItem Item)
{
    // For nbAbout the lookup gives ShowsPage false, so FMarked keeps its earlier item.
    if (NavItemInfo(Item).ShowsPage) FMarked = Item;
}

void DropFolders(const std::vector<std::string>& Names, TDropPage Page, bool Stopped,
                 const std::function<void(const std::string&)>& AddDirectory, IMessageBoxes& Boxes)
{
    if (Page == TDropPage::Overview && !Stopped) {
        Boxes.Information("請先停止監控與防護");
        return;
    }
    std::string missing;
    for (const std::string& name : Names) {
        struct stat st {};
        // A name counts as missing when it is empty, when stat fails, or when it names something
        // other than a directory.
        if (name.empty() || ::stat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            // Missing names are joined by CRLF, e.g. "a" then "b" gives "a\r\nb", placed after the
            // header text that ends with its own CRLF.
            if (!missing.empty()) missing += "\r\n";
            missing += name;
            continue;
        }
        // On the Other page existing directories are passed over, and an empty AddDirectory is
        // never called.
        if (Page != TDropPage::Other && AddDirectory) AddDirectory(name);
    }
    if (!missing.empty()) Boxes.Information(cMissingDropNames + missing);
}
