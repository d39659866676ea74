/*
 * Drives the updater's flow against TFakeServer, an in-memory transport, without network or
 * threads. GetUpdateInfo must return only a description signed with the fixture's key. Parsed
 * entries must become download items whose paths and addresses are built from UpdatePath. A full
 * run, with the download starter replaced by an in-place loop, must install the new files and
 * rewrite update.ini.
 */
#include "updater/uUpdateClass.h"

#include <gtest/gtest.h>

#include <map>

#include "UpdateTestSupport.h"
#include "support/TestSupport.h"

namespace {

using testsupport::MakeDirs;
using testsupport::ReadFile;
using testsupport::WriteFile;
using updatertest::Block;
using updatertest::Entry;
using updatertest::Sha256Of;

// An update server in memory: address to body; any other address fails.
class TFakeServer : public IUpdateTransport {
public:
    std::string GetText(const std::string& Url) override
    {
        // Every address asked for is recorded, hit or miss; an unknown one throws, and the updater
        // reports that as a failed fetch.
        Requests.push_back(Url);
        auto it = Files.find(Url);
        if (it == Files.end()) throw Exception("HTTP 404 for " + Url);
        return it->second;
    }
    void GetFile(const std::string& Url, const std::string& SaveFileName) override
    {
        // Files go through GetText, so they are recorded and fail the same way.
        WriteFile(SaveFileName, GetText(Url));
    }
    std::map<std::string, std::string> Files;
    std::vector<std::string> Requests;
};

// The prefix of every expected address: the description sits at UpdatePath + "update_info.txt", a
// file at UpdatePath + server sub-path + server file name.
const std::string UpdatePath = "https://127.0.0.1/update/trh/free/release/";

class FlowTest : public updatertest::UpdaterTest {
protected:
    FlowTest() : Server(std::make_shared<TFakeServer>()) {}
    std::shared_ptr<TFakeServer> Server;
};

TEST_F(FlowTest, GetUpdateInfoGivesOnlyASignedDescription)
{
    const std::string good = Key.Sign(Block(Entry("File", "a", "1")));
    updatertest::TSigningKey other;
    const struct {
        const char* Name;
        const char* Body;  // null: the server has no description
        bool Transport;
        const char* Message;
    } cases[] = {
        {"signed", good.c_str(), true, ""},
        {"the fetch fails", nullptr, true, "無法取得更新資訊: HTTP 404"},
        {"no connection set up", nullptr, false, "無法取得更新資訊: "},
        {"signed by another key", "", true, "更新資訊的簽章驗證失敗，不進行更新。"},
        {"unsigned", "first\r\nsecond\r\n<FILE_LIST>\r\n", true, "更新資訊沒有簽章，不進行更新。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Server->Files.clear();
        // An empty Body stands for a description over the text x signed by another key.
        if (c.Body) Server->Files[UpdatePath + "update_info.txt"] = *c.Body ? c.Body : other.Sign("x");
        auto u = MakeUpdater();
        if (c.Transport) u->SetTransport(Server);
        const std::string text = u->GetUpdateInfo();
        EXPECT_EQ(text, *c.Message ? "" : good);
        // rfind at position 0 checks that the message begins with the expected text; for the
        // failed fetch the exception's text follows the prefix.
        EXPECT_EQ(u->GetLastMessage().rfind(c.Message, 0), 0u) << u->GetLastMessage();
    }
    // The last case used the transport, so the last request is the description's address.
    EXPECT_EQ(Server->Requests.back(), UpdatePath + "update_info.txt");
}

TEST_F(FlowTest, QueuedFilesBecomeItemsForTheDownloadThread)
{
    auto u = MakeUpdater();
    // Before anything is parsed and compared, DownloadNewFile throws EInvalidOperation.
    EXPECT_THROW(u->DownloadNewFile(), EInvalidOperation);
    const std::string hash = Sha256Of("x");
    u->ParseUpdateInfo(Key.Sign(Block(Entry("Service", "svc.bin", "3", "bin\\", "linux/", hash) + "\r\n" +
                                      Entry("File", "b", "4"))));
    u->GetLocalVersionList();
    u->CompareVersion();
    ASSERT_EQ(u->GetTotalDownloadCount(), 2);
    int started = 0;
    // The starter must run once, with this updater and both items already built.
    u->SetDownloadStarter([&](TBrevikUpdater2& up) {
        ++started;
        EXPECT_EQ(&up, u.get());
        EXPECT_EQ(up.UpdateConfigDataList().size(), 2u);
    });
    u->DownloadNewFile();
    EXPECT_EQ(started, 1);
    EXPECT_EQ(u->DownloadedFileNames().Items(), (std::vector<std::string>{"svc.bin", "b"}));
    const TUpdateFileSettingItem& item = *u->UpdateConfigDataList()[0];
    EXPECT_EQ(item.AType(), "Service");
    EXPECT_TRUE(item.IsService());
    EXPECT_EQ(item.LocalFileName(), "svc.bin");
    EXPECT_EQ(item.LocalFileSaveName(), "svc.bin");
    EXPECT_EQ(item.LocalFilePath(), "bin/");
    // BaseDir + Tmp/ + bin/ + svc.bin, and further down the address is UpdatePath + linux/ +
    // svc.binfile.
    EXPECT_EQ(item.TmpSavePath(), BaseDir() + "Tmp/bin/svc.bin");
    EXPECT_EQ(item.ServerFilePath(), "linux/");
    EXPECT_EQ(item.ServerFileName(), "svc.binfile");
    EXPECT_EQ(item.ServerFileUrl(), UpdatePath + "linux/svc.binfile");
    EXPECT_EQ(item.NewFileVer(), "3");
    EXPECT_EQ(item.FileID(), "");
    EXPECT_EQ(item.Sha256(), hash);

    MakeDirs(Dir / "Tmp/bin");
    WriteFile(item.TmpSavePath(), "x");
    // The staged file is compared with the entry's hash: content x matches, y does not.
    EXPECT_TRUE(u->StagedFileMatches(item));
    WriteFile(item.TmpSavePath(), "y");
    EXPECT_FALSE(u->StagedFileMatches(item));

    u->SetTransport(Server);
    Server->Files[UpdatePath + "welcome/x"] = "body";
    u->DownloadServerFile("welcome/x", Dir / "saved");
    EXPECT_EQ(ReadFile(Dir / "saved"), "body");
}

TEST_F(FlowTest, AWholeRunInstallsTheOfferAndRecordsItsVersions)
{
    WriteFile(Dir / "Tarnhold", "main 1");
    WriteFile(Dir / "keep.txt", "kept");
    // Two files are installed at version 1. The offer raises the first to 2, keeps keep.txt at 1
    // and adds page.html under web/, so two files are downloaded.
    WriteFile(Dir / "update.ini", "Tarnhold#1\r\nkeep.txt#1\r\n");
    const std::string body = Block(Entry("File", "Tarnhold", "2", "", "", Sha256Of("main 2")) + "\r\n" +
                                   Entry("File", "keep.txt", "1", "", "", Sha256Of("kept")) + "\r\n" +
                                   Entry("File", "page.html", "1", "web\\", "web/", Sha256Of("<p>")));
    Server->Files[UpdatePath + "update_info.txt"] = Key.Sign(body);
    Server->Files[UpdatePath + "Tarnholdfile"] = "main 2";
    Server->Files[UpdatePath + "web/page.htmlfile"] = "<p>";

    auto u = MakeUpdater();
    TUpdateData data;
    u->SetTransport(Server);
    u->SetRecordData(&data);
    // The download thread's part, done in place.
    u->SetDownloadStarter([](TBrevikUpdater2& up) {
        for (const auto& item : up.UpdateConfigDataList()) {
            up.Data()->DownloadingFileName = item->LocalFileName();
            MakeDirs(ExtractFilePath(item->TmpSavePath()));
            up.Transport()->GetFile(item->ServerFileUrl(), item->TmpSavePath());
        }
    });
    const std::string text = u->GetUpdateInfo();
    ASSERT_FALSE(text.empty()) << u->GetLastMessage();
    u->ParseUpdateInfo(text);
    u->GetLocalVersionList();
    u->CompareVersion();
    ASSERT_TRUE(u->HasNewVersion());
    EXPECT_EQ(u->GetTotalDownloadCount(), 2);
    u->DownloadNewFile();
    EXPECT_EQ(data.DownloadingFileName, "page.html");
    u->ReplaceNewFile();
    u->SaveVersionInfo(BaseDir() + "update.ini");

    EXPECT_EQ(ReadFile(Dir / "Tarnhold"), "main 2");
    EXPECT_EQ(ReadFile(Dir / "web/page.html"), "<p>");
    // Expected byte for byte, including this order and the CR LF breaks, with the new versions and
    // the unchanged one.
    EXPECT_EQ(ReadFile(Dir / "update.ini"), "page.html#1\r\nTarnhold#2\r\nkeep.txt#1\r\n");
}

}  // namespace
