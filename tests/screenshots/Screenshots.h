#pragma once
// `make screenshots`: every scene registered here is rendered to <out>/<name>.png (offscreen,
// the window's fixed 1293 x 781). A page adds a file to this folder with its scenes:
//
//     TARNHOLD_SCREENSHOT(overview_two_dirs)
//     {
//         Stage.Dir.MakeInstallation({"site", "shop"});
//         TfrmTRHMain& w = Stage.Open();
//         w.nbOverviewClick();
//     }
//
// The stage answers every question Yes / OK and records the boxes in Stage.Fakes.Boxes.

#include <functional>
#include <memory>

#include "console/gui/Main.h"
#include "console/support/ConsoleFakes.h"
#include "console/support/ProgramDir.h"

struct TScreenshotStage {
    TScreenshotStage();
    ~TScreenshotStage();
    TProgramDir Dir;
    TFakeServices Fakes;
    std::unique_ptr<TfrmTRHMain> Window;
    // A dialog of the window, drawn over its centre as a person sees it open (owned by the window).
    QWidget* Dialog = nullptr;
    // The window on Dir with the fakes: FormCreate, then shown with its checks.
    TfrmTRHMain& Open();
};

using TScreenshotScene = std::function<void(TScreenshotStage& Stage)>;
int RegisterScreenshot(const char* Name, TScreenshotScene Scene);

#define TARNHOLD_SCREENSHOT(Name)                                                   \
    static void Name##_scene(TScreenshotStage& Stage);                              \
    [[maybe_unused]] static const int Name##_registered = RegisterScreenshot(#Name, Name##_scene); \
    static void Name##_scene(TScreenshotStage& Stage)
