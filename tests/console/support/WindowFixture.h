#pragma once
// The console's window on the core fixture's program directory and fakes: Open() runs FormCreate
// as the program does, shows the window and lets it settle.

#include <memory>

#include "CoreFixture.h"
#include "console/gui/Main.h"

class WindowFixture : public CoreFixture {
protected:
    ~WindowFixture() override;

    // Without a tray the window minimises plainly, as where the desktop has none.
    TfrmTRHMain& Open(bool WithTray = true);
    // Before FormCreate, for hooks the start already needs.
    virtual void BeforeFormCreate(TfrmTRHMain&) {}

    std::unique_ptr<TfrmTRHMain> Window;
    // The choosers Open() gives the window instead of the fake's, when set (the real ones).
    std::unique_ptr<IFileDialogs> FileDialogs;
};
