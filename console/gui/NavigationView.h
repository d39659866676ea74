#pragma once
// The navigation bar nbFunction with its marker, the folders dropped onto the window, and the
// About item. InstallNavigation runs after the pages are installed.

#include <QListWidget>

#include "console/Navigation.h"

class TfrmTRHMain;

class TNavigationBar : public QListWidget {
    Q_OBJECT
public:
    explicit TNavigationBar(TfrmTRHMain& Window);

    // MarkNavItem: image 0 (the marker) on Item, none on the others.
    void MarkNavItem(TNavItem Item);
    const TNavMarker& Marker() const { return FMarker; }
    QListWidgetItem* NavItem(TNavItem Item) const;
    // A click on an item, as a person makes it.
    void ClickItem(TNavItem Item);

protected:
    void leaveEvent(QEvent* Event) override;

private:
    void HoverItem(QListWidgetItem* Item);
    TfrmTRHMain& FWindow;
    TNavMarker FMarker;
};

// The window's WMDropFiles over Names (local paths), on the page shown.
void WMDropFiles(TfrmTRHMain& Window, const std::vector<std::string>& Names);

// Builds nbFunction into the window, points the window's entry points at it, opens the window
// to folder drops and sets the navigation hooks of the core.
void InstallNavigation(TfrmTRHMain& Window);
