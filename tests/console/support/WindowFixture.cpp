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
    Window = std::make_unique<TfrmTRHMain>(o, Fakes.Services(), WithTray ? &Fakes.Tray : nullptr);
    BeforeFormCreate(*Window);
    Window->FormCreate();
    Window->ShowAndCheck();
    QApplication::processEvents();
    return *Window;
}
