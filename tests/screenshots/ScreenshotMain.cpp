// Renders every registered scene to PNG; with --check, reads the files back and fails when one is
// missing, of the wrong size or blank.

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "Screenshots.h"
#include "console/support/FakeService.h"
#include "engine/EngineState.h"
#include "engine/ProtectedFileOps.h"
#include "foundation/DebugLog.h"
#include "foundation/MainThread.h"
#include "platform/qt/QtTexts.h"

namespace {

// A function-local static exists by the time any file's static registration calls
// RegisterScreenshot, whatever order the files are initialised in. The map also renders scenes in
// name order.
std::map<std::string, TScreenshotScene>& Scenes()
{
    static std::map<std::string, TScreenshotScene> scenes;
    return scenes;
}

// Five rounds give queued events and work posted for the main thread time to run, including work
// posted while earlier rounds ran.
void Settle()
{
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
        MainThread::CheckSynchronize();
    }
}

// A blank picture has a handful of colours; a rendered window has text, gradients and lamps.
std::string CheckImage(const QString& File)
{
    QImage img(File);
    if (img.isNull()) return "cannot be read";
    if (img.width() != 1293 || img.height() != 781)
        return "is " + std::to_string(img.width()) + " x " + std::to_string(img.height()) + ", not 1293 x 781";
    std::set<QRgb> colours;
    // Every third pixel in each direction is sampled. Fewer than 24 distinct colours counts as
    // blank.
    for (int y = 0; y < img.height(); y += 3)
        for (int x = 0; x < img.width(); x += 3) colours.insert(img.pixel(x, y));
    if (colours.size() < 24) return "is blank (" + std::to_string(colours.size()) + " colours)";
    return {};
}

}  // namespace

int RegisterScreenshot(const char* Name, TScreenshotScene Scene)
{
    // A later scene of the same name replaces the earlier one. The returned 0 only gives the
    // macro's static int a value.
    Scenes()[Name] = std::move(Scene);
    return 0;
}

TScreenshotStage::TScreenshotStage()
{
    Fakes.Boxes.AnswerAllYes = true;
}

TScreenshotStage::~TScreenshotStage()
{
    // The window is destroyed in the body, before any member, including the dialog it owns, Fakes
    // and Dir, is torn down.
    Window.reset();
}

TfrmTRHMain& TScreenshotStage::Open()
{
    TConsoleOptions o;
    o.ProgramDir = Dir.Path();
    Window = std::make_unique<TfrmTRHMain>(o, Fakes.Services(), &Fakes.Tray);
    // Same order as a real start: FormCreate, then show with checks, then settle so the first
    // paint reflects the loaded data.
    Window->FormCreate();
    Window->ShowAndCheck();
    Settle();
    return *Window;
}

int main(int argc, char** argv)
{
    // Must be set before QApplication is built, because the platform plugin is chosen at
    // construction.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    testsupport::XdgRuntimeDir xdgRuntime;
    QApplication app(argc, argv);
    // Closing a scene's window must not end the application while later scenes remain.
    QApplication::setQuitOnLastWindowClosed(false);
    InstallQtTranslation();
    TTestRuntimeDir runtime;  // the console pipe, away from a console that runs for real
    QString out = "screenshots";
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--out" && i + 1 < argc) out = QString::fromLocal8Bit(argv[++i]);
        if (a == "--check") check = true;
    }
    QDir().mkpath(out);
    // Debug output is discarded and retry sleeps return at once, so scenes that retry do not slow
    // the run.
    SetDebugOutputSink([](const std::string&) {});
    SetRetrySleeper([](int) {});

    int failures = 0;
    for (auto& [name, scene] : Scenes()) {
        const QString file = out + "/" + QString::fromStdString(name) + ".png";
        {
            TScreenshotStage stage;
            scene(stage);
            if (!stage.Window) {
                std::fprintf(stderr, "%s: the scene opened no window\n", name.c_str());
                ++failures;
                continue;
            }
            Settle();
            QPixmap shot = stage.Window->grab();
            if (stage.Dialog) {
                QPainter p(&shot);
                const QPixmap d = stage.Dialog->grab();
                // The window is dimmed with 60 alpha black, the dialog is centred on it, and a
                // one-pixel frame is drawn just outside the dialog.
                p.fillRect(shot.rect(), QColor(0, 0, 0, 60));
                p.drawPixmap((shot.width() - d.width()) / 2, (shot.height() - d.height()) / 2, d);
                p.setPen(QColor(0x6b, 0x78, 0x88));
                p.drawRect((shot.width() - d.width()) / 2 - 1, (shot.height() - d.height()) / 2 - 1, d.width() + 1,
                           d.height() + 1);
            }
            if (!shot.save(file, "PNG")) {
                std::fprintf(stderr, "%s: cannot write %s\n", name.c_str(), qPrintable(file));
                ++failures;
                continue;
            }
        }
        if (check) {
            const std::string problem = CheckImage(file);
            if (!problem.empty()) {
                std::fprintf(stderr, "%s: %s %s\n", name.c_str(), qPrintable(file), problem.c_str());
                ++failures;
                continue;
            }
        }
        std::printf("%s\n", qPrintable(file));
    }
    // One failing scene fails the run, but every scene is still rendered and reported.
    return failures ? 1 : 0;
}
