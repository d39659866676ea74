/*
 * Builds the console's main window on the fixture's directory and fakes, optionally with
 * caller-supplied file dialogs in place of the fake ones, runs its start sequence before the
 * window is shown and checked, and processes pending events.
 */
#include "WindowFixture.h"

#include <QApplication>

WindowFixture::~WindowFixture()
{
    // The window goes before the core fixture's fakes it uses.
    Window.reset();
}

TfrmTRHMain& WindowFixture::Open(bool WithTray)
{
    TConsoleOptions o;
    o.ProgramDir = Dir.Path();
    TConsoleServices services = Fakes.Services();
    // The window receives only a raw pointer, so FileDialogs must outlive Window; the destructor
    // resets Window first for that reason as well.
    if (FileDialogs) services.FileDialogs = FileDialogs.get();
    Window = std::make_unique<TfrmTRHMain>(o, services, WithTray ? &Fakes.Tray : nullptr);
    BeforeFormCreate(*Window);
    Window->FormCreate();
    Window->ShowAndCheck();
    // Events queued while showing the window are handled here, before the test continues.
    QApplication::processEvents();
    return *Window;
}
