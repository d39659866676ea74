/*
 * Drives the updater's main window and its question dialog on Qt's offscreen platform, and runs
 * the built updater program as a child process. The window tests check control names, texts, sizes
 * and layout directly. The UpdaterWindowRun fixture serves signed file lists and file bodies from
 * a local HTTPS server. It attaches a real update flow with a fake clock, sleep and process
 * runner, then waits on the Qt event loop for pages to change. Modal boxes are answered by timers
 * that fire inside their own event loops. UpdaterProgram copies the program into a temporary
 * directory, runs it with switches and checks its exit code, output and the server's requests.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QScreen>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <signal.h>
#include <fcntl.h>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <memory>

#include "UpdateTestSupport.h"
#include "foundation/MainThread.h"
#include "support/HttpsServer.h"
#include "updater/DownloadThread.h"
#include "updater/gui/AskUpdateMsg.h"
#include "updater/gui/UpdateMain.h"
#include "platform/qt/QtTexts.h"

using testsupport::TestCerts;
using testsupport::THttpsServer;

namespace {

const std::string kPath = "/update/trh/free/release/";

// Process runner that answers every bounded run with a default result and only records the
// programs started detached, so a test can check which program was launched after an update.
class TRecordingRunner : public IProcessRunner {
public:
    TRunResult RunWithin(const std::string&, const std::vector<std::string>&, const TRunLimit&) override { return {}; }
    void StartDetached(const std::string& Program, const std::vector<std::string>&) override
    {
        Started.push_back(Program);
    }
    std::vector<std::string> Started;
};

// Stands in for systemctl: a stop that hangs until the wait for it is given up, any other call
// succeeds at once.
class THangingStop : public IProcessRunner {
public:
    // Each call's verb is recorded under the lock because the flow calls this from another thread
    // while the test reads Verbs(). For "stop" it polls every 2 ms until cancelled or the timeout
    // passes; with a negative timeout it gives up after 4000 ms and reports Exited with 128 +
    // SIGKILL.
    TRunResult RunWithin(const std::string&, const std::vector<std::string>& Args, const TRunLimit& Limit) override
    {
        {
            std::lock_guard<std::mutex> g(FLock);
            FVerbs.push_back(Args.empty() ? "" : Args[0]);
        }
        if (Args.empty() || Args[0] != "stop") return {};
        // Hanging is atomic so the test thread can wait on it while this loop runs on the other
        // thread.
        Hanging = true;
        const auto start = std::chrono::steady_clock::now();
        TRunResult r{TRunResult::TEnd::Exited, 128 + SIGKILL};  // no bound: the test's own limit
        for (;;) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            // Cancellation is checked before the timeout, so a close that lands at the same moment
            // as the bound reports Cancelled.
            if (Limit.Cancelled && Limit.Cancelled()) {
                r.End = TRunResult::TEnd::Cancelled;
                break;
            }
            if (Limit.TimeoutMs >= 0 && ms >= Limit.TimeoutMs) {
                r.End = TRunResult::TEnd::TimedOut;
                break;
            }
            if (Limit.TimeoutMs < 0 && ms >= 4000) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        Hanging = false;
        return r;
    }
    void StartDetached(const std::string&, const std::vector<std::string>&) override {}
    // Returns a copy taken under the lock, so the caller never reads the vector while the worker
    // appends to it.
    std::vector<std::string> Verbs() const
    {
        std::lock_guard<std::mutex> g(FLock);
        return FVerbs;
    }
    std::atomic<bool> Hanging{false};

private:
    mutable std::mutex FLock;
    std::vector<std::string> FVerbs;
};

// Finds a child of type T with that object name, or null when none matches both.
template <class T>
T* Child(QWidget& w, const char* name)
{
    return w.findChild<T*>(name);
}

}  // namespace

// Qt's translation as the program installs it: the error box's button reads Chinese whatever the
// locale, and the box is wide enough for the long caption.
TEST(UpdaterWindow, TheErrorBoxReadsChineseAndFitsItsCaption)
{
    ASSERT_TRUE(InstallQtTranslation()) << "qtbase_zh_TW is not installed (scripts/deps.sh)";
    TfrmUpdateMain w;
    w.show();
    bool seen = false;
    // ShowError blocks in the message box's own event loop, so a 10 ms timer started beforehand is
    // what finds the box and clicks it; seen proves the box came up before ShowError returned.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        seen = true;
        EXPECT_EQ(box->button(QMessageBox::Ok)->text().toStdString(), "確定");
        QFont bold = QApplication::font();
        bold.setBold(true);
        // The box must be at least as wide as its title in a bold font plus a 120 pixel margin.
        EXPECT_GE(box->width(), QFontMetrics(bold).horizontalAdvance(box->windowTitle()) + 120) << "the caption is cut";
        box->button(QMessageBox::Ok)->click();
    });
    poll.start(10);
    w.ShowError("連線失敗");
    EXPECT_TRUE(seen);
}

TEST(UpdaterWindow, ControlsCarryTheirNamesAndFirstTexts)
{
    TfrmUpdateMain w;
    EXPECT_EQ(w.size(), QSize(544, 322));
    EXPECT_EQ(w.windowTitle(), QString::fromUtf8("Tarnhold 網站監控防護更新程式"));
    for (const char* name : {"Panel1", "urlKorvane", "pcMain", "tsAdvertise", "tsDownload", "tsReadyToUpdate", "WB",
                             "lblTolStatus", "Downloadlbl", "lblProgress", "pbProgress", "CancelUpdateBtn",
                             "lblComplete", "cbStartMain", "btnConfirmUpdate", "pnlBottom", "lblDesc"})
        EXPECT_NE(w.findChild<QWidget*>(name), nullptr) << name;
    EXPECT_NE(w.findChild<QTimer*>("tmrUpdate"), nullptr);
    // Before any flow is attached the window shows the tsAdvertise page.
    EXPECT_EQ(Child<QStackedWidget>(w, "pcMain")->currentWidget(), Child<QWidget>(w, "tsAdvertise"));
    EXPECT_EQ(Child<QLabel>(w, "lblTolStatus")->text(), QString::fromUtf8("狀態:"));
    EXPECT_EQ(Child<QLabel>(w, "Downloadlbl")->text(), QString::fromUtf8("正在下載..."));
    EXPECT_EQ(Child<QLabel>(w, "lblProgress")->text(), QString::fromUtf8("準備下載中..."));
    EXPECT_EQ(Child<QPushButton>(w, "CancelUpdateBtn")->text(), QString::fromUtf8("取消"));
    EXPECT_EQ(Child<QPushButton>(w, "btnConfirmUpdate")->text(), QString::fromUtf8("立即更新"));
    EXPECT_EQ(Child<QCheckBox>(w, "cbStartMain")->text(), QString::fromUtf8("更新完成後，啟動Tarnhold"));
    EXPECT_TRUE(Child<QCheckBox>(w, "cbStartMain")->isChecked());
    EXPECT_EQ(Child<QWidget>(w, "pnlBottom")->height(), 20);
    EXPECT_EQ(Child<QWidget>(w, "Panel1")->height(), 67);

    TfrmAskUpdateMsg ask;
    EXPECT_EQ(ask.size(), QSize(359, 124));
    EXPECT_EQ(ask.windowTitle(), w.windowTitle());
    // A zero-delay singleShot queued before exec() runs inside its event loop, so the button is
    // clicked once the dialog is up; OK must accept and Cancel must reject.
    for (const auto& [button, result] : {std::pair{"btnOK", QDialog::Accepted}, std::pair{"btnCancel", QDialog::Rejected}}) {
        QTimer::singleShot(0, &ask, [&ask, b = button] { ask.findChild<QPushButton*>(b)->click(); });
        EXPECT_EQ(ask.exec(), result) << button;
    }
    // Closing the dialog without either button counts as Rejected.
    QTimer::singleShot(0, &ask, [&ask] { ask.close(); });
    EXPECT_EQ(ask.exec(), QDialog::Rejected);
}

// Without a window manager nobody else places them: the window and the question come up in the
// middle of the screen, the question there even when the window was moved aside.
TEST(UpdaterWindow, BothWindowsComeUpCentredOnTheScreen)
{
    TfrmUpdateMain w;
    w.show();
    // The available geometry leaves out panels, so the centre compared is that of the usable area.
    ASSERT_NE(w.screen(), nullptr);
    const QPoint centre = w.screen()->availableGeometry().center();
    // Within the few pixels of a frame the platform may add.
    EXPECT_LE((w.geometry().center() - centre).manhattanLength(), 4) << w.geometry().x() << "," << w.geometry().y();
    // The window is moved to the corner first, so a dialog centred on its parent would fail the
    // check; the question must still centre on the screen.
    w.move(0, 0);
    TfrmAskUpdateMsg ask(&w);
    QRect shown;
    // The geometry is read inside exec's loop, after the dialog is shown and placed, then the
    // dialog is rejected to end exec.
    QTimer::singleShot(0, &ask, [&] {
        shown = ask.geometry();
        ask.reject();
    });
    ask.exec();
    EXPECT_LE((shown.center() - centre).manhattanLength(), 4)
        << shown.x() << "," << shown.y() << " " << shown.width() << "x" << shown.height() << " on " << centre.x() << ","
        << centre.y();
}

// A failure's reason on the download page is shown whole, wrapped, clear of the bar and the button.
TEST(UpdaterWindow, TheWholeReasonOfAFailedDownloadShows)
{
    TfrmUpdateMain w;
    w.show();
    updater::TUpdateWindowState s;
    s.Page = updater::TUpdatePage::tsDownload;
    TUpdateFileSettingItem item;
    item.SetLocalFilePath("lib/x86/");
    item.SetLocalFileName("gamma.so");
    // The server address ends in the local name plus "file"; DownloadFailureText keeps only its
    // path part.
    item.SetServerFileUrl("https://update.korvane.com/update/trh/free/release/lib/x86/gamma.sofile");
    // A long reason holding two 64-character digests, far wider than the label, so it must wrap.
    s.Progress = "下載失敗: " + DownloadFailureText(item, "與更新資訊的 SHA-256 不符 (收到 "
                                                          "0f343b0931126a20f133d67c2b018a3b5a8b1d7e5e8b6f9c3c1d2e3f4a5b6c7d，應為 "
                                                          "1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f809)");
    w.ShowState(s);
    auto* label = Child<QLabel>(w, "lblProgress");
    const QString whole = QString::fromStdString(s.Progress);
    EXPECT_EQ(label->text(), whole);
    EXPECT_TRUE(label->wordWrap());
    // heightForWidth at the label's own width is the height the wrapped text needs; not exceeding
    // the given height means no line is cut off.
    EXPECT_LE(label->heightForWidth(label->width()), label->height());
    const QRect page = Child<QWidget>(w, "tsDownload")->rect();
    EXPECT_TRUE(page.contains(label->geometry())) << label->geometry().y() << "+" << label->geometry().height();
    EXPECT_FALSE(label->geometry().intersects(Child<QWidget>(w, "pbProgress")->geometry()));
    EXPECT_FALSE(label->geometry().intersects(Child<QWidget>(w, "CancelUpdateBtn")->geometry()));

    // The byte count goes back to its place on the right.
    s.Progress = "100 bytes / 200 bytes";
    w.ShowState(s);
    EXPECT_EQ(label->text(), QString::fromUtf8("100 bytes / 200 bytes"));
    // Short progress text lines up with the bar's right edge and sits above the bar again.
    EXPECT_EQ(label->geometry().right(), Child<QWidget>(w, "pbProgress")->geometry().right());
    EXPECT_LT(label->geometry().bottom(), Child<QWidget>(w, "pbProgress")->geometry().top());
}

// Runs the real update flow in the window against a local HTTPS server; each test publishes its
// file list, then calls Open for each window it needs.
class UpdaterWindowRun : public ::testing::Test {
protected:
    void SetUp() override
    {
            ASSERT_TRUE(TestCerts().Ok);
        ASSERT_GT(Server.Port(), 0);
        testsupport::WriteFile(Dir / "update.pub", Key.PublicPem());
        // The welcome page points an image at a local file, so a test can prove the browser does
        // not load it.
        Server.Body(kPath + "update_welcome.php",
                    "<p>Welcome to Tarnhold</p><img src=\"file://" + Dir.Path() + "/update.pub\">");
        // Bodies are served under the published name plus "file", the address the flow requests
        // for that name.
        Server.Body(kPath + "sitefile", std::string(50000, 's'));
        // slowfile is dripped rather than sent whole, so a download is still running when a test
        // acts on it.
        Server.Drip(kPath + "slowfile", 100000, 10, 0.05);
    }

    // Signs a one-entry file list: kind, name, 2 and the SHA-256 of content joined by "#", with
    // CRLF line ends.
    void Publish(const std::string& name, const std::string& content, const std::string& type = "File")
    {
        Server.Body(kPath + "update_info.txt",
                    Key.Sign("<FILE_LIST>\r\n" + type + "#" + name + "#2####" + updatertest::Sha256Of(content) +
                             "\r\n</FILE_LIST>\r\n"));
    }

    // Builds an environment whose clock returns Now, whose sleep returns at once and whose
    // main-program kill does nothing, so nothing waits on wall time. AskHandler answers yes
    // without a dialog, and ErrorHandler collects messages in Errors instead of showing boxes. It
    // returns once the flow has created its updater.
    void Open(std::shared_ptr<IProcessRunner> runner = nullptr, const TServiceBounds& bounds = {})
    {
        updater::TUpdateEnvironment e;
        e.ExeDir = Dir.Path() + "/";
        e.Https.Host = "127.0.0.1";
        e.Https.Port = Server.Port();
        e.Https.CAFile = TestCerts().CA;
        e.TickCount = [this] { return Now; };
        e.Sleep = [](int) {};
        e.KillMainProgram = [](const std::string&) { return false; };
        e.Runner = runner ? runner : Runner;
        e.ServiceBounds = bounds;
        Window = std::make_unique<TfrmUpdateMain>();
        Window->AskHandler = [] { return true; };
        Window->ErrorHandler = [this](const QString& t) { Errors.push_back(t); };
        Window->AttachFlow(std::make_unique<updater::TUpdateFlow>(
            updater::TUpdateSwitches::Parse({e.ExeDir + "TRHUpdate"}), e, *Window));
        Window->show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return Window->Flow()->Updater() != nullptr; }, 5000));
        Now += 5000;  // the countdown is over at the timer's next tick
    }

    // The page pcMain currently shows.
    QWidget* Page() { return Child<QStackedWidget>(*Window, "pcMain")->currentWidget(); }

    testsupport::TempDir Dir;
    updatertest::TSigningKey Key;
    THttpsServer Server;
    std::shared_ptr<TRecordingRunner> Runner = std::make_shared<TRecordingRunner>();
    std::unique_ptr<TfrmUpdateMain> Window;
    std::vector<QString> Errors;
    uint64_t Now = 1000;
};

TEST_F(UpdaterWindowRun, TheWholeRunThroughTheWindow)
{
    Publish("site", std::string(50000, 's'));
    Open();
    auto* wb = Child<QTextBrowser>(*Window, "WB");
    ASSERT_TRUE(QTest::qWaitFor([&] { return wb->toPlainText().contains("Welcome to Tarnhold"); }, 5000));
    // Nothing the page names is loaded, not even a local file.
    EXPECT_FALSE(wb->loadResource(QTextDocument::ImageResource, QUrl("file://" + QString::fromStdString(Dir.Path()) +
                                                                     "/update.pub"))
                     .isValid());
    ASSERT_TRUE(QTest::qWaitFor([&] { return Page() == Child<QWidget>(*Window, "tsReadyToUpdate"); }, 10000));
    EXPECT_TRUE(Child<QLabel>(*Window, "lblComplete")->text().startsWith(QString::fromUtf8("更新檔案已下載完成")));
    EXPECT_EQ(Child<QLabel>(*Window, "lblTolStatus")->text(), QString::fromUtf8("共更新 1 個檔案, 正在下載第 1 個檔案"));
    // The bar's maximum is the single file's 50000 bytes.
    EXPECT_EQ(Child<QProgressBar>(*Window, "pbProgress")->maximum(), 50000);
    EXPECT_FALSE(Child<QWidget>(*Window, "pnlBottom")->isVisible());
    Child<QPushButton>(*Window, "btnConfirmUpdate")->click();
    // The files are replaced beside the window, which closes once they are.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Window->isVisible(); }, 5000));
    EXPECT_TRUE(Errors.empty());
    EXPECT_FALSE(Window->isVisible());
    EXPECT_EQ(testsupport::ReadFile(Dir / "site"), std::string(50000, 's'));
    // cbStartMain is checked by default, so after the files are replaced the main program in the
    // program directory is started detached through the runner.
    EXPECT_EQ(Runner->Started, std::vector<std::string>{Dir.Path() + "/Tarnhold"});
}

TEST_F(UpdaterWindowRun, ClosingDuringADownloadWaitsForTheThread)
{
    Publish("slow", std::string(100000, 'd'));
    Open();
    // A ProgressPosition above zero means bytes of slowfile have arrived, so the download thread
    // is mid-transfer when the window closes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Window->Flow()->State().ProgressPosition > 0; }, 10000));
    EXPECT_EQ(Page(), Child<QWidget>(*Window, "tsDownload"));
    const auto start = std::chrono::steady_clock::now();
    Window->close();
    // close must wait for the thread yet take under 2 s, so the transfer has to stop on
    // cancellation rather than run to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(Window->isVisible());
    // A cancelled download leaves no file in the program directory.
    EXPECT_FALSE(testsupport::Exists(Dir / "slow"));
    Window.reset();
}

// While a slow server drips the description, the window goes on handling its events and closes at once.
TEST_F(UpdaterWindowRun, TheWindowStaysLiveWhileTheDescriptionComes)
{
    // The file list itself is dripped, so the flow stays in its check.
    Server.Drip(kPath + "update_info.txt", 2000, 10, 0.05);
    Open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Window->Flow()->Checking(); }, 5000));
    bool fired = false;
    // A 100 ms timer on the window firing within 1 s shows the check does not block the event
    // loop.
    QTimer::singleShot(100, Window.get(), [&] { fired = true; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(QTest::qWaitFor([&] { return fired; }, 1000));
    Window->close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(Window->isVisible());
    // The window never left its first page because the check did not finish.
    EXPECT_EQ(Page(), Child<QWidget>(*Window, "tsAdvertise"));
    Window.reset();
}

// While a service's stop hangs the window goes on painting and answering: it reports the bound
// passing, or ends the stop when it is closed; the service is started again either way.
TEST_F(UpdaterWindowRun, TheWindowStaysLiveWhileAServiceStopHangs)
{
    // Two rounds, each with a fresh window and runner: in one the stop's bound passes, in the
    // other the window is closed while the stop hangs.
    for (const bool closeIt : {false, true}) {
        SCOPED_TRACE(closeIt ? "closed while the stop hangs" : "the stop's bound passes");
        Errors.clear();
        Publish("svc", "new service", "Service");
        Server.Body(kPath + "svcfile", "new service");
        testsupport::WriteFile(Dir / "svc", "old service");
        auto runner = std::make_shared<THangingStop>();
        // Closed long before its bound passes.
        const int bound = closeIt ? 20000 : 1500;
        // All three bounds get the same value, so the error text can name it (1500 ms in the first
        // round); 20000 ms is far beyond the close.
        Open(runner, {bound, bound, bound});
        ASSERT_TRUE(QTest::qWaitFor([&] { return Page() == Child<QWidget>(*Window, "tsReadyToUpdate"); }, 10000));
        auto* confirm = Child<QPushButton>(*Window, "btnConfirmUpdate");
        const auto clicked = std::chrono::steady_clock::now();
        confirm->click();
        // The click returns within 500 ms, so the hanging stop does not run on the GUI thread.
        EXPECT_LT(std::chrono::steady_clock::now() - clicked, std::chrono::milliseconds(500));
        ASSERT_TRUE(QTest::qWaitFor([&] { return runner->Hanging.load(); }, 2000));

        // The loop runs: a timer keeps firing while the stop hangs.
        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        // A 20 ms timer over 300 ms could fire about 15 times; requiring at least 5 proves the
        // loop runs and leaves room for a slow machine.
        ticker.start(20);
        QTest::qWait(300);
        EXPECT_TRUE(runner->Hanging.load());
        EXPECT_GE(ticks, 5);
        // The confirm button stays disabled while the stop hangs.
        EXPECT_FALSE(confirm->isEnabled());

        if (closeIt) {
            const auto closed = std::chrono::steady_clock::now();
            Window->close();
            // close returns within 500 ms and the window is gone within 2 s, so the Cancelled hook
            // ended the stop long before its 20000 ms bound.
            EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::milliseconds(500));
            ASSERT_TRUE(QTest::qWaitFor([&] { return !Window->isVisible(); }, 3000));
            EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::milliseconds(2000));
            ASSERT_EQ(Errors.size(), 1u);
            EXPECT_TRUE(Errors[0].contains(QString::fromUtf8("無法停止服務 svc1.service (systemctl 已中止: 更新已取消)")))
                << Errors[0].toStdString();
        } else {
            // The 1500 ms bound passes well inside the 4 s wait; the window then stays on the
            // ready page with confirm enabled again.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !Errors.empty(); }, 4000));
            EXPECT_TRUE(Errors[0].contains(QString::fromUtf8("無法停止服務 svc1.service (systemctl 超過 1500 毫秒仍未結束，已中止)")))
                << Errors[0].toStdString();
            EXPECT_TRUE(Window->isVisible());
            EXPECT_EQ(Page(), Child<QWidget>(*Window, "tsReadyToUpdate"));
            EXPECT_TRUE(confirm->isEnabled());
        }
        // Either way the service is started again with the old program: the runner saw stop then
        // start, the file keeps its old content and no update.ini is written.
        EXPECT_TRUE(Errors[0].endsWith(QString::fromUtf8("；已以舊程式重新啟動服務 svc1.service"))) << Errors[0].toStdString();
        EXPECT_EQ(runner->Verbs(), (std::vector<std::string>{"stop", "start"}));
        EXPECT_EQ(testsupport::ReadFile(Dir / "svc"), "old service");
        EXPECT_FALSE(testsupport::Exists(Dir / "update.ini"));
        Window.reset();
    }
}

// The program itself, from a program directory of its own: its settings file points it at the
// test server; with "/Silence" it checks, downloads nothing and ends by itself.
class UpdaterProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestCerts().Ok);
        ASSERT_GT(Server.Port(), 0);
        // The built program is copied into the temporary directory and made executable, with
        // update.pub beside it, so it runs from a program directory of its own.
        testsupport::WriteFile(Dir / "TRHUpdate", testsupport::ReadFile(TARNHOLD_UPDATER_PROGRAM));
        ::chmod((Dir / "TRHUpdate").c_str(), 0755);
        testsupport::WriteFile(Dir / "update.pub", Key.PublicPem());
        // A one-file list for "site" whose content is "s", signed with the test key; Body returns
        // the server so the calls chain.
        const std::string body = "<FILE_LIST>\r\nFile#site#2####" + updatertest::Sha256Of("s") + "\r\n</FILE_LIST>\r\n";
        Server.Body(kPath + "update_info.txt", Key.Sign(body)).Body(kPath + "sitefile", "s");
    }

    // Runs the copy with args; its exit code, or -1 when it did not end within timeoutMs.
    // Without a display unless withDisplay.
    int Run(const std::vector<std::string>& args, int timeoutMs, bool withDisplay = true)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::unsetenv("DISPLAY");
            ::unsetenv("TARNHOLD_DEBUG_OUTPUT");
            ::unsetenv("WAYLAND_DISPLAY");
            // withDisplay only sets the offscreen platform; without it every display variable is
            // gone, so Qt finds no display at all.
            if (withDisplay) {
                ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            } else {
                ::unsetenv("QT_QPA_PLATFORM");
            }
            // The output files are opened with O_CLOEXEC, but dup2 gives descriptors 1 and 2
            // without that flag, so only the duplicates survive execv.
            const int out = ::open((Output / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int err = ::open((Output / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            // argv starts with the copied program, then args, then the null execv needs; the
            // strings live in all until execv replaces the process.
            std::vector<std::string> all = {Dir / "TRHUpdate"};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Polls every 20 ms without blocking; past the deadline the child is killed and reaped, so
        // no zombie is left, and -1 is returned.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return -1;
            }
            ::usleep(20000);
        }
        // Death by a signal also yields -1, the same as a timeout.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string Out() const { return testsupport::ReadFile(Output / "stdout"); }
    std::string Err() const { return testsupport::ReadFile(Output / "stderr"); }

    testsupport::TempDir Dir;
    testsupport::TempDir Output;
    updatertest::TSigningKey Key;
    THttpsServer Server;
};

TEST_F(UpdaterProgram, ChecksSilentlyAndEnds)
{
    // The settings file points the copy at the test server and its certificate authority.
    testsupport::WriteFile(Dir / "TRHUpdate.conf", "Host=127.0.0.1\nPort=" + std::to_string(Server.Port()) +
                                                       "\nCAFile=" + TestCerts().CA + "\n");
    // An update waits: a code of its own and the files on one line.
    EXPECT_EQ(Run({"/AutoCheck", "/Silence"}, 15000, false), 2);
    EXPECT_EQ(Out(), "TRHUpdate: 有可用的更新: site 2\n");
    EXPECT_EQ(Err(), "");
    // Every request except the welcome page is collected: a silent check fetches only the file
    // list and downloads no file.
    std::vector<std::string> asked;
    for (const auto& p : Server.RequestedPaths())
        if (p != kPath + "update_welcome.php") asked.push_back(p);
    EXPECT_EQ(asked, std::vector<std::string>{kPath + "update_info.txt"});
    // A check creates neither the staging folder nor the file.
    EXPECT_FALSE(testsupport::Exists(Dir / "Tmp"));
    EXPECT_FALSE(testsupport::Exists(Dir / "site"));

    // Nothing new: 0 and nothing said.
    testsupport::WriteFile(Dir / "site", "s");
    // With the file present and update.ini recording site at 2, the list offers nothing new.
    testsupport::WriteFile(Dir / "update.ini", "site#2\r\n");
    EXPECT_EQ(Run({"/Silence"}, 15000, false), 0);
    EXPECT_EQ(Out(), "");
    EXPECT_EQ(Err(), "");

    // A failed check is no success: its reason on one line.
    updatertest::TSigningKey other;
    // A list signed by a different key fails verification, so the program exits with 1.
    Server.Body(kPath + "update_info.txt", other.Sign("<FILE_LIST>\r\n</FILE_LIST>\r\n"));
    EXPECT_EQ(Run({"/Silence"}, 15000, false), 1);
    EXPECT_EQ(Out(), "");
    EXPECT_EQ(Err(), "TRHUpdate: 更新資訊的簽章驗證失敗，不進行更新。\n");
}

TEST_F(UpdaterProgram, RefusesABadSettingsFileAndAWindowWithoutDisplay)
{
    // A host with a path part is refused: exit 1 and a single error line that starts with the
    // settings file's path.
    testsupport::WriteFile(Dir / "TRHUpdate.conf", "Host=127.0.0.1/evil\n");
    EXPECT_EQ(Run({"/AutoCheck", "/Silence"}, 5000), 1);
    const std::string err = Err();
    EXPECT_EQ(err.rfind("TRHUpdate: " + Dir.Path() + "/TRHUpdate.conf", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    testsupport::WriteFile(Dir / "TRHUpdate.conf", "Host=127.0.0.1\nPort=" + std::to_string(Server.Port()) + "\n");
    // /UserCheck wants a window; without a display the program exits 1 before any request reaches
    // the server.
    EXPECT_EQ(Run({"/UserCheck"}, 5000, false), 1);
    EXPECT_TRUE(Server.Requests().empty());
}
