#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <chrono>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <memory>

#include "UpdateTestSupport.h"
#include "foundation/MainThread.h"
#include "support/HttpsServer.h"
#include "updater/gui/AskUpdateMsg.h"
#include "updater/gui/UpdateMain.h"
#include "platform/qt/QtTexts.h"

using testsupport::TestCerts;
using testsupport::THttpsServer;

namespace {

const std::string kPath = "/update/trh/free/release/";

class TRecordingRunner : public IProcessRunner {
public:
    int RunAndWait(const std::string&, const std::vector<std::string>&) override { return 0; }
    void StartDetached(const std::string& Program, const std::vector<std::string>&) override
    {
        Started.push_back(Program);
    }
    std::vector<std::string> Started;
};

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
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        seen = true;
        EXPECT_EQ(box->button(QMessageBox::Ok)->text().toStdString(), "確定");
        QFont bold = QApplication::font();
        bold.setBold(true);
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
    for (const auto& [button, result] : {std::pair{"btnOK", QDialog::Accepted}, std::pair{"btnCancel", QDialog::Rejected}}) {
        QTimer::singleShot(0, &ask, [&ask, b = button] { ask.findChild<QPushButton*>(b)->click(); });
        EXPECT_EQ(ask.exec(), result) << button;
    }
    QTimer::singleShot(0, &ask, [&ask] { ask.close(); });
    EXPECT_EQ(ask.exec(), QDialog::Rejected);
}

class UpdaterWindowRun : public ::testing::Test {
protected:
    void SetUp() override
    {
            ASSERT_TRUE(TestCerts().Ok);
        ASSERT_GT(Server.Port(), 0);
        testsupport::WriteFile(Dir / "update.pub", Key.PublicPem());
        Server.Body(kPath + "update_welcome.php",
                    "<p>Welcome to Tarnhold</p><img src=\"file://" + Dir.Path() + "/update.pub\">");
        Server.Body(kPath + "sitefile", std::string(50000, 's'));
        Server.Drip(kPath + "slowfile", 100000, 10, 0.05);
    }

    void Publish(const std::string& name, const std::string& content)
    {
        Server.Body(kPath + "update_info.txt",
                    Key.Sign("<FILE_LIST>\r\nFile#" + name + "#2####" + updatertest::Sha256Of(content) +
                             "\r\n</FILE_LIST>\r\n"));
    }

    void Open()
    {
        updater::TUpdateEnvironment e;
        e.ExeDir = Dir.Path() + "/";
        e.Https.Host = "127.0.0.1";
        e.Https.Port = Server.Port();
        e.Https.CAFile = TestCerts().CA;
        e.TickCount = [this] { return Now; };
        e.Sleep = [](int) {};
        e.KillMainProgram = [](const std::string&) { return false; };
        e.Runner = Runner;
        Window = std::make_unique<TfrmUpdateMain>();
        Window->AskHandler = [] { return true; };
        Window->ErrorHandler = [this](const QString& t) { Errors.push_back(t); };
        Window->AttachFlow(std::make_unique<updater::TUpdateFlow>(
            updater::TUpdateSwitches::Parse({e.ExeDir + "TRHUpdate"}), e, *Window));
        Window->show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return Window->Flow()->Updater() != nullptr; }, 5000));
        Now += 5000;  // the countdown is over at the timer's next tick
    }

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
    EXPECT_EQ(Child<QProgressBar>(*Window, "pbProgress")->maximum(), 50000);
    EXPECT_FALSE(Child<QWidget>(*Window, "pnlBottom")->isVisible());
    Child<QPushButton>(*Window, "btnConfirmUpdate")->click();
    EXPECT_TRUE(Errors.empty());
    EXPECT_FALSE(Window->isVisible());
    EXPECT_EQ(testsupport::ReadFile(Dir / "site"), std::string(50000, 's'));
    EXPECT_EQ(Runner->Started, std::vector<std::string>{Dir.Path() + "/Tarnhold"});
}

TEST_F(UpdaterWindowRun, ClosingDuringADownloadWaitsForTheThread)
{
    Publish("slow", std::string(100000, 'd'));
    Open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Window->Flow()->State().ProgressPosition > 0; }, 10000));
    EXPECT_EQ(Page(), Child<QWidget>(*Window, "tsDownload"));
    const auto start = std::chrono::steady_clock::now();
    Window->close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(Window->isVisible());
    EXPECT_FALSE(testsupport::Exists(Dir / "slow"));
    Window.reset();
}

// The program itself, from a program directory of its own: its settings file points it at the
// test server; with "/Silence" it checks, downloads nothing and ends by itself.
class UpdaterProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestCerts().Ok);
        ASSERT_GT(Server.Port(), 0);
        testsupport::WriteFile(Dir / "TRHUpdate", testsupport::ReadFile(TARNHOLD_UPDATER_PROGRAM));
        ::chmod((Dir / "TRHUpdate").c_str(), 0755);
        testsupport::WriteFile(Dir / "update.pub", Key.PublicPem());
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
            ::unsetenv("WAYLAND_DISPLAY");
            if (withDisplay) {
                ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            } else {
                ::unsetenv("QT_QPA_PLATFORM");
            }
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
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return -1;
            }
            ::usleep(20000);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    testsupport::TempDir Dir;
    updatertest::TSigningKey Key;
    THttpsServer Server;
};

TEST_F(UpdaterProgram, ChecksSilentlyAndEnds)
{
    testsupport::WriteFile(Dir / "TRHUpdate.conf", "Host=127.0.0.1\nPort=" + std::to_string(Server.Port()) +
                                                       "\nCAFile=" + TestCerts().CA + "\n");
    EXPECT_EQ(Run({"/AutoCheck", "/Silence"}, 15000, false), 0);
    std::vector<std::string> asked;
    for (const auto& p : Server.RequestedPaths())
        if (p != kPath + "update_welcome.php") asked.push_back(p);
    EXPECT_EQ(asked, std::vector<std::string>{kPath + "update_info.txt"});
    EXPECT_FALSE(testsupport::Exists(Dir / "Tmp"));
    EXPECT_FALSE(testsupport::Exists(Dir / "site"));
}

TEST_F(UpdaterProgram, RefusesABadSettingsFileAndAWindowWithoutDisplay)
{
    testsupport::WriteFile(Dir / "TRHUpdate.conf", "Host=127.0.0.1/evil\n");
    EXPECT_EQ(Run({"/AutoCheck", "/Silence"}, 5000), 1);
    testsupport::WriteFile(Dir / "TRHUpdate.conf", "Host=127.0.0.1\nPort=" + std::to_string(Server.Port()) + "\n");
    EXPECT_EQ(Run({"/UserCheck"}, 5000, false), 1);
    EXPECT_TRUE(Server.Requests().empty());
}
