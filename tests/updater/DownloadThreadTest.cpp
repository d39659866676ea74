/*
 * Runs the download thread against a local HTTPS server and checks the window messages it posts,
 * the requests it makes, and how it treats links in the staging folder Tmp. Each test serves every
 * file's content and walks the updater through parsing, the local version list, comparison and
 * DownloadNewFile. DownloadNewFile starts the thread that SetUpDownloadThread prepared. Each
 * message is stored with the number of requests seen so far, which shows whether it came before or
 * after a fetch.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "UpdateTestSupport.h"
#include "support/HttpsServer.h"
#include "updater/DownloadThread.h"
#include "updater/UpdateMessages.h"

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TestCerts;
using testsupport::THttpsServer;
using testsupport::WaitUntil;
using testsupport::WriteFile;

namespace {

// Download serves each content here under the entry's name with "file" appended; for example, a is
// served at kPath + "afile".
const std::string kPath = "/update/trh/free/release/";

// One updater over a real server, its window messages recorded with the requests seen by then.
class DownloadThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestCerts().Ok);
        ASSERT_GT(Server.Port(), 0);
        WriteFile(Dir / "update.pub", Key.PublicPem());
        Settings.Host = "127.0.0.1";
        Settings.Port = Server.Port();
        Settings.CAFile = TestCerts().CA;
        Handle = AllocateUpdateWindow([this](uint32_t Msg) {
            Messages.push_back({Msg, Server.RequestedPaths().size()});
        });
        Data.CallFormHandle = Handle;
    }

    void TearDown() override
    {
        // The thread is waited for first, so it has stopped posting to Handle before the window is
        // released.
        if (Thread) Thread->WaitFor(10000);
        ReleaseUpdateWindow(Handle);
    }

    // Queues the files (name, local sub-directory, content) and starts the thread.
    void Download(const std::vector<std::array<std::string, 3>>& files)
    {
        std::string body = "<FILE_LIST>\r\n";
        for (const auto& [name, local, content] : files) {
            // Version 1, no server sub-path, no codes, and the hash of exactly the content that is
            // served.
            body += "File#" + name + "#1#" + local + "###" + updatertest::Sha256Of(content) + "\r\n";
            Server.Body(kPath + name + "file", content);
        }
        body += "</FILE_LIST>\r\n";
        const std::string base = Dir.Path() + "/";
        Updater = std::make_unique<TBrevikUpdater2>(base, base + "Tmp/", base + "TmpBack/", Settings.Host,
                                                    Settings.UpdatePath(), "update.ini", "TRHUpdate");
        Updater->SetRecordData(&Data);
        // This must come before DownloadNewFile, which starts the thread placed in Thread.
        SetUpDownloadThread(*Updater, Settings, Thread);
        Updater->ParseUpdateInfo(Key.Sign(body));
        Updater->GetLocalVersionList();
        Updater->CompareVersion();
        Updater->DownloadNewFile();
        ASSERT_TRUE(Thread);
        ASSERT_TRUE(Thread->WaitFor(10000));
    }

    struct TMessage {
        uint32_t Msg;
        size_t RequestsBefore;
        bool operator==(const TMessage&) const = default;
    };

    testsupport::TempDir Dir;
    testsupport::TempDir Elsewhere;
    updatertest::TSigningKey Key;
    THttpsServer Server;
    updater::THttpsSettings Settings;
    uintptr_t Handle = 0;
    TUpdateData Data;
    std::unique_ptr<TBrevikUpdater2> Updater;
    std::shared_ptr<TDownloadUpdateFileThread> Thread;
    std::vector<TMessage> Messages;
};

}  // namespace

TEST_F(DownloadThreadTest, EachFileIsAnnouncedBeforeItsRequestAndSuccessComesOnce)
{
    Download({{"a", "", "1"}, {"b", "", "22"}, {"c", "", "333"}});
    EXPECT_TRUE(Thread->Succeeded());
    // For three files the per-file messages carry 0, 1 and 2, so each comes before its own fetch.
    // Success comes once, after all three requests.
    EXPECT_EQ(Messages, (std::vector<TMessage>{{WM_DOWNLOAD_COMPLETE_ONE_FILE, 0},
                                               {WM_DOWNLOAD_COMPLETE_ONE_FILE, 1},
                                               {WM_DOWNLOAD_COMPLETE_ONE_FILE, 2},
                                               {WM_DOWNLOAD_UPDATE_SUCCESS, 3}}));
    EXPECT_EQ(Data.DownloadingFileName, "c");
}

TEST_F(DownloadThreadTest, AnEmptyQueueOnlySucceeds)
{
    Download({});
    EXPECT_TRUE(Thread->Succeeded());
    EXPECT_EQ(Messages, (std::vector<TMessage>{{WM_DOWNLOAD_UPDATE_SUCCESS, 0}}));
}

// A link planted in the staging folder is not followed: the file is not written where it points.
TEST_F(DownloadThreadTest, ALinkInTheStagingFolderIsNotFollowed)
{
    testsupport::MakeDirs(Dir / "Tmp");
    // Tmp/web leads to Elsewhere; the failure comes before any request.
    ASSERT_EQ(::symlink(Elsewhere.Path().c_str(), (Dir / "Tmp/web").c_str()), 0);
    ASSERT_EQ(::symlink((Elsewhere / "victim").c_str(), (Dir / "Tmp/top").c_str()), 0);
    WriteFile(Elsewhere / "victim", "untouched");

    Download({{"page.html", "web/", "<p>x</p>"}});
    EXPECT_FALSE(Thread->Succeeded());
    EXPECT_NE(Thread->LastError().find("無法建立"), std::string::npos) << Thread->LastError();
    EXPECT_FALSE(Exists(Elsewhere / "page.html"));
    EXPECT_EQ(Messages, (std::vector<TMessage>{{WM_DOWNLOAD_FAILED, 0}}));

    // A link as the staged file's own name is replaced by the download, never written through.
    Messages.clear();
    // Dropped so that the ASSERT_TRUE(Thread) in Download can pass only for the second run's
    // thread.
    Thread.reset();
    Download({{"top", "", "new"}});
    EXPECT_TRUE(Thread->Succeeded()) << Thread->LastError();
    EXPECT_EQ(ReadFile(Elsewhere / "victim"), "untouched");
    EXPECT_EQ(ReadFile(Dir / "Tmp/top"), "new");
}

// "Tmp" itself replaced by a link: nothing is written where it points, and the reason says why.
TEST_F(DownloadThreadTest, AStagingFolderThatIsALinkIsRefused)
{
    ASSERT_EQ(::symlink(Elsewhere.Path().c_str(), (Dir / "Tmp").c_str()), 0);
    WriteFile(Elsewhere / "victim", "untouched");
    // Through the link, web exists, so only refusing the link keeps page.html out.
    testsupport::MakeDirs(Elsewhere / "web");

    Download({{"victim", "", "new"}, {"page.html", "web/", "<p>x</p>"}});
    EXPECT_FALSE(Thread->Succeeded());
    EXPECT_EQ(ReadFile(Elsewhere / "victim"), "untouched");
    EXPECT_FALSE(Exists(Elsewhere / "web/page.html"));
    EXPECT_NE(Thread->LastError().find("暫存資料夾"), std::string::npos) << Thread->LastError();
    EXPECT_NE(Thread->LastError().find("Tmp"), std::string::npos) << Thread->LastError();
    EXPECT_EQ(Messages, (std::vector<TMessage>{{WM_DOWNLOAD_FAILED, 0}}));
}
