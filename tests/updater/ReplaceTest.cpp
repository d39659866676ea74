#include "updater/uUpdateClass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "UpdateTestSupport.h"
#include "updater/FileReplace.h"
#include "support/TestSupport.h"

namespace {

using testsupport::Exists;
using testsupport::MakeDirs;
using testsupport::ModeOf;
using testsupport::ReadFile;
using testsupport::WriteFile;
using updatertest::Sha256Of;
using Args = std::vector<std::string>;

// Stands in for systemctl and the installers: records every program the updater starts and what
// the watched file held at that moment, and answers with an exit code or by hanging until the
// wait for it is given up.
class TRecordingRunner : public IProcessRunner {
public:
    struct TCall {
        std::string Program;
        Args Arguments;
        std::string Watched;  // content of WatchFile when called ("-" when missing)
        int TimeoutMs = -1;   // the bound the updater waits within
    };
    struct TAnswer {
        TAnswer(int Code = 0) : Code(Code) {}
        int Code;
        bool Hang = false;
        int Raise = 0;  // an errno: the program cannot be started
    };
    static TAnswer Hang()
    {
        TAnswer a;
        a.Hang = true;
        return a;
    }

    TRunResult RunWithin(const std::string& Program, const Args& Arguments, const TRunLimit& Limit) override
    {
        Calls.push_back({Program, Arguments, Exists(WatchFile) ? ReadFile(WatchFile) : "-", Limit.TimeoutMs});
        const TAnswer a = Answer ? Answer(Calls.back()) : TAnswer();
        if (a.Raise) throw EOSError("Failed to execute program.  Error Code " + std::to_string(a.Raise), a.Raise);
        if (!a.Hang) return {TRunResult::TEnd::Exited, a.Code};
        // A hang without a bound lasts until the test's own limit, then counts as killed.
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            if (Limit.Cancelled && Limit.Cancelled()) return {TRunResult::TEnd::Cancelled, 0};
            if (Limit.TimeoutMs >= 0 && ms >= Limit.TimeoutMs) return {TRunResult::TEnd::TimedOut, 0};
            if (Limit.TimeoutMs < 0 && ms >= 5000) return {TRunResult::TEnd::Exited, 128 + 9};
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void StartDetached(const std::string& Program, const Args& Arguments) override
    {
        Calls.push_back({Program, Arguments, "detached"});
    }
    // The first argument of each call: "stop", "start", "/install".
    std::vector<std::string> Verbs() const
    {
        std::vector<std::string> v;
        for (const TCall& c : Calls) v.push_back(c.Arguments.empty() ? "" : c.Arguments[0]);
        return v;
    }
    std::vector<TCall> Calls;
    std::string WatchFile;
    std::function<TAnswer(const TCall&)> Answer;
};

struct TOffer {
    std::string Type;
    std::string Name;
    std::string Local;    // "" or "sub/"
    std::string Content;  // what the description's hash is of
    const char* Staged = nullptr;  // what was downloaded, when it differs
};

mode_t ModeOfEntry(const std::string& path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode;
}

ino_t InodeOf(const std::string& path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_ino;
}

// Names a failed or half-done replacement could leave behind.
std::vector<std::string> TempLeftovers(const std::string& dir)
{
    std::vector<std::string> found;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name).find(".new-") != std::string::npos) found.push_back(e->d_name);
        ::closedir(d);
    }
    return found;
}

class ReplaceTest : public updatertest::UpdaterTest {
protected:
    ReplaceTest() : Runner(std::make_shared<TRecordingRunner>()) {}

    // The program folder before a service case: "svc" (the service program) there or not, "later"
    // (a file replaced after it) old; no calls recorded.
    void ResetServiceFiles(bool Installed)
    {
        Runner->Calls.clear();
        ::unlink((Dir / "svc").c_str());
        if (Installed) WriteFile(Dir / "svc", "old");
        WriteFile(Dir / "later", "old later");
    }

    // A run up to the confirmation: the offers are described, compared, queued and "downloaded".
    std::unique_ptr<TBrevikUpdater2> Prepare(const std::vector<TOffer>& Offers)
    {
        std::string lines;
        for (const TOffer& o : Offers)
            lines += updatertest::Entry(o.Type, o.Name, "2.0", o.Local, "", Sha256Of(o.Content)) + "\r\n";
        auto u = MakeUpdater();
        u->SetProcessRunner(Runner);
        u->SetDownloadStarter([&Offers](TBrevikUpdater2& up) {
            for (size_t i = 0; i < up.UpdateConfigDataList().size(); ++i) {
                const TUpdateFileSettingItem& item = *up.UpdateConfigDataList()[i];
                for (const TOffer& o : Offers) {
                    if (o.Name != item.LocalFileName()) continue;
                    MakeDirs(ExtractFilePath(item.TmpSavePath()));
                    WriteFile(item.TmpSavePath(), o.Staged ? o.Staged : o.Content);
                }
            }
        });
        u->ParseUpdateInfo(Key.Sign(updatertest::Block(lines)));
        u->GetLocalVersionList();
        u->CompareVersion();
        u->DownloadNewFile();
        u->SetDownloadStarter(nullptr);
        return u;
    }

    std::shared_ptr<TRecordingRunner> Runner;
};

TEST_F(ReplaceTest, FilesAreReplacedWholeWithTheirModesKept)
{
    WriteFile(Dir / "Tarnhold", "old program");
    ::chmod((Dir / "Tarnhold").c_str(), 0750);
    const ino_t oldInode = InodeOf(Dir / "Tarnhold");
    // A running program keeps the file it started from.
    const int running = ::open((Dir / "Tarnhold").c_str(), O_RDONLY);
    ASSERT_GE(running, 0);

    const std::string elf = std::string("\x7F" "ELF\x02\x01", 6) + std::string(100000, 'e');
    auto u = Prepare({{"File", "Tarnhold", "", "new program"},
                      {"File", "libx.so", "lib/deep/", elf},
                      {"File", "run.sh", "", "#!/bin/sh\necho\n"},
                      {"File", "readme.txt", "doc/", "text"}});
    {
        const testsupport::UmaskGuard mask(077);
        u->ReplaceNewFile();
    }

    EXPECT_EQ(ReadFile(Dir / "Tarnhold"), "new program");
    EXPECT_EQ(ModeOf(Dir / "Tarnhold"), 0750u);
    EXPECT_NE(InodeOf(Dir / "Tarnhold"), oldInode);
    char buf[32] = {};
    EXPECT_EQ(::pread(running, buf, sizeof buf, 0), 11);
    EXPECT_STREQ(buf, "old program");
    ::close(running);

    EXPECT_EQ(ReadFile(Dir / "lib/deep/libx.so"), elf);
    EXPECT_EQ(ModeOf(Dir / "lib/deep/libx.so"), 0755u);
    EXPECT_EQ(ModeOf(Dir / "lib/deep"), 0755u);
    EXPECT_EQ(ModeOf(Dir / "run.sh"), 0755u);
    EXPECT_EQ(ReadFile(Dir / "doc/readme.txt"), "text");
    EXPECT_EQ(ModeOf(Dir / "doc/readme.txt"), 0644u);
    for (const char* d : {"", "lib/deep", "doc"}) EXPECT_EQ(TempLeftovers(Dir / d), std::vector<std::string>{}) << d;
    EXPECT_TRUE(Runner->Calls.empty());
}

TEST_F(ReplaceTest, AStagedFileThatDoesNotMatchInstallsNothing)
{
    const struct {
        const char* Name;
        const char* Staged;  // null: the download is missing
        const char* Message;
    } cases[] = {
        {"changed content", "evil", " 與更新資訊的 SHA-256 不符，未安裝任何檔案"},
        {"cut short", "conten", " 與更新資訊的 SHA-256 不符，未安裝任何檔案"},
        {"missing download", nullptr, " (No such file or directory)，未安裝任何檔案"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFile(Dir / "a", "old a");
        WriteFile(Dir / "b", "old b");
        ::unlink((Dir / "c").c_str());
        auto u = Prepare({{"File", "a", "", "new a"}, {"File", "b", "", "content", c.Staged ? c.Staged : ""},
                          {"File", "c", "", "new c"}});
        if (!c.Staged) ::unlink((Dir / "Tmp/b").c_str());
        try {
            u->ReplaceNewFile();
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            const std::string staged = u->UpdateConfigDataList()[1]->TmpSavePath();
            EXPECT_EQ(e.Message(), (c.Staged ? "下載的檔案 " : "無法讀取下載的檔案 ") + staged + c.Message);
        }
        EXPECT_EQ(ReadFile(Dir / "a"), "old a");
        EXPECT_EQ(ReadFile(Dir / "b"), "old b");
        EXPECT_FALSE(Exists(Dir / "c"));
        EXPECT_TRUE(updatertest::DebugLinesContain("(err)ReplaceNewFile"));
    }
}

TEST_F(ReplaceTest, HashIsCheckedOnTheBytesCopied)
{
    // The staged file changes after the check: the copy's own hash stops it.
    WriteFile(Dir / "target", "old");
    MakeDirs(Dir / "Tmp");
    WriteFile(Dir / "Tmp/x", "other");
    EXPECT_THROW(ReplaceFileAtomic({Dir.Path() + "/Tmp", "x"}, {Dir.Path(), "target"}, Sha256Of("good")),
                 EUpdateHashError);
    EXPECT_EQ(ReadFile(Dir / "target"), "old");
    EXPECT_EQ(TempLeftovers(Dir.Path()), std::vector<std::string>{});
}

TEST_F(ReplaceTest, AFailureInTheMiddleLeavesTheRemainingFilesAsTheyWere)
{
    WriteFile(Dir / "a", "old a");
    MakeDirs(Dir / "b");  // a folder where the file should go: its replacement fails
    WriteFile(Dir / "c", "old c");
    auto u = Prepare({{"File", "a", "", "new a"}, {"File", "b", "", "new b"}, {"File", "c", "", "new c"}});
    try {
        u->ReplaceNewFile();
        ADD_FAILURE() << "no error";
    } catch (const EInOutError& e) {
        EXPECT_NE(e.Message().find(Dir / "b"), std::string::npos) << e.Message();
    }
    EXPECT_EQ(ReadFile(Dir / "a"), "new a");
    EXPECT_TRUE(S_ISDIR(ModeOfEntry(Dir / "b")));
    EXPECT_EQ(ReadFile(Dir / "c"), "old c");
    EXPECT_EQ(TempLeftovers(Dir.Path()), std::vector<std::string>{});

    // Pressed again once the obstacle is gone, it runs from the first file.
    ::rmdir((Dir / "b").c_str());
    u->ReplaceNewFile();
    EXPECT_EQ(ReadFile(Dir / "b"), "new b");
    EXPECT_EQ(ReadFile(Dir / "c"), "new c");
}

TEST_F(ReplaceTest, ALinkPlantedAfterTheCheckIsNotFollowed)
{
    testsupport::TempDir outside;
    auto u = Prepare({{"File", "x.conf", "etc/", "new"}});
    ASSERT_EQ(::symlink(outside.Path().c_str(), (Dir / "etc").c_str()), 0);
    EXPECT_THROW(u->ReplaceNewFile(), EInOutError);
    EXPECT_FALSE(Exists(outside / "x.conf"));
}

// "Tmp" swapped for a link to a folder of the same files after the download: nothing is installed from there.
TEST_F(ReplaceTest, AStagingFolderSwappedForALinkInstallsNothing)
{
    testsupport::TempDir outside;
    WriteFile(Dir / "a", "old a");
    auto u = Prepare({{"File", "a", "", "new a"}});
    ASSERT_EQ(::rename((Dir / "Tmp").c_str(), (outside / "staged").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "staged").c_str(), (Dir / "Tmp").c_str()), 0);
    EXPECT_THROW(u->ReplaceNewFile(), Exception);
    EXPECT_EQ(ReadFile(Dir / "a"), "old a");
}

// The temporary name beside the target does not grow with the file's name: the longest names install.
TEST_F(ReplaceTest, NamesUpToTheLimitAreInstalled)
{
    for (const size_t length : {241u, 242u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name(length, 'n');
        WriteFile(Dir / name, "old");
        auto u = Prepare({{"File", name, "", "new"}});
        u->ReplaceNewFile();
        EXPECT_EQ(ReadFile(Dir / name), "new");
        EXPECT_EQ(TempLeftovers(Dir.Path()), std::vector<std::string>{});
    }
}

TEST_F(ReplaceTest, TheUpdaterReplacesItselfAndKeepsTheOldOne)
{
    WriteFile(Dir / "TRHUpdate", "running updater");
    ::chmod((Dir / "TRHUpdate").c_str(), 0755);
    WriteFile(Dir / "TRHUpdate.old", "an older one");
    WriteFile(Dir / "Tarnhold", "old main");
    WriteFile(Dir / "update.ini", "TRHUpdate#1\r\nTarnhold#1\r\n");
    // The updater's own entry names a sub-directory; its target is always the program directory.
    auto u = Prepare({{"File", "Tarnhold", "", "new main"}, {"File", "TRHUpdate", "bin/", "new updater"}});
    ASSERT_TRUE(u->UpdateSelf());
    u->ReplaceNewFile();
    EXPECT_EQ(ReadFile(Dir / "TRHUpdate"), "new updater");
    EXPECT_EQ(ModeOf(Dir / "TRHUpdate"), 0755u);
    EXPECT_EQ(ReadFile(Dir / "TRHUpdate.old"), "running updater");
    EXPECT_EQ(ReadFile(Dir / "Tarnhold"), "old main");
    EXPECT_FALSE(Exists(Dir / "bin/TRHUpdate"));

    u->SaveVersionInfo(BaseDir() + "update.ini");
    EXPECT_EQ(ReadFile(Dir / "update.ini"), "TRHUpdate#2.0\r\nTarnhold#1\r\n");
}

TEST_F(ReplaceTest, AServiceIsStoppedReplacedAndStartedAgain)
{
    WriteFile(Dir / "TRHService.bin", "old service");
    Runner->WatchFile = Dir / "TRHService.bin";
    auto u = Prepare({{"Service", "TRHService.bin", "", "new service"}});
    u->ReplaceNewFile();
    ASSERT_EQ(Runner->Calls.size(), 2u);
    EXPECT_EQ(Runner->Calls[0].Program, SystemctlPath());
    EXPECT_EQ(Runner->Calls[0].Arguments, (Args{"stop", "--", "TRHService1.service"}));
    EXPECT_EQ(Runner->Calls[0].Watched, "old service");
    EXPECT_EQ(Runner->Calls[1].Program, SystemctlPath());
    EXPECT_EQ(Runner->Calls[1].Arguments, (Args{"start", "--", "TRHService1.service"}));
    EXPECT_EQ(Runner->Calls[1].Watched, "new service");
}

TEST_F(ReplaceTest, ANewServiceProgramIsInstalledAndNotStarted)
{
    Runner->WatchFile = Dir / "svc/newsvc";
    auto u = Prepare({{"Service", "newsvc", "svc/", "#!/bin/sh\n"}});
    u->ReplaceNewFile();
    ASSERT_EQ(Runner->Calls.size(), 1u);
    EXPECT_EQ(Runner->Calls[0].Program, Dir / "svc/newsvc");
    EXPECT_EQ(Runner->Calls[0].Arguments, Args{"/install"});
    EXPECT_EQ(Runner->Calls[0].Watched, "#!/bin/sh\n");
}

TEST_F(ReplaceTest, EveryFailedServiceStepIsReportedAndEndsTheReplacement)
{
    const struct {
        const char* Name;
        bool Installed;       // the service program is there before
        const char* Failing;  // the first argument of the call that fails
        int Raise;            // 0: it ends with exit code 1; else it cannot be started, with this errno
        std::string Message;
        const char* ServiceAfter;
    } cases[] = {
        {"stop fails", true, "stop", 0, "無法停止服務 svc1.service (systemctl 結束代碼 1)，未取代 ", "old"},
        {"start fails", true, "start", 0, "服務 svc1.service 已更新，但無法啟動 (systemctl 結束代碼 1)；服務已停止", "new"},
        {"install fails", false, "/install", 0, "/install\" 失敗 (結束代碼 1)", "new"},
        {"install cannot be run", false, "/install", EACCES,
         "無法執行 \"" + Dir / "svc" + " /install\" (" + SysErrorMessage(EACCES) + ")", "new"},
        {"systemctl cannot be run", true, "stop", ENOENT,
         "無法停止服務 svc1.service (無法執行 systemctl: " + SysErrorMessage(ENOENT) + ")，未取代 ", "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ResetServiceFiles(c.Installed);
        Runner->Answer = [&c](const TRecordingRunner::TCall& call) -> TRecordingRunner::TAnswer {
            if (call.Arguments[0] != c.Failing) return 0;
            TRecordingRunner::TAnswer failed(1);
            failed.Raise = c.Raise;
            return failed;
        };
        auto u = Prepare({{"Service", "svc", "", "new"}, {"File", "later", "", "new later"}});
        try {
            u->ReplaceNewFile();
            ADD_FAILURE() << "no error";
        } catch (const EUpdateReplaceError& e) {
            EXPECT_NE(e.Message().find(c.Message), std::string::npos) << e.Message();
        }
        EXPECT_EQ(ReadFile(Dir / "svc"), c.ServiceAfter);
        EXPECT_EQ(ReadFile(Dir / "later"), "old later");
    }
}

// Whatever fails between a service's stop and its start, the service is started again with the
// file it has, and the result says in what state it is.
TEST_F(ReplaceTest, AServiceIsNeverLeftStoppedByAFailedStep)
{
    const struct {
        const char* Name;
        const char* SpoilAtStop;  // what happens to the staged file while the service stops
        int StopCode;
        int StartCode;
        const char* Reason;  // the step that failed and why
        const char* State;   // the state the service is left in, at the end of the message
    } cases[] = {
        {"staged file changed", "changed", 0, 0, "與更新資訊的 SHA-256 不符，未取代 ", "；已以舊程式重新啟動服務 svc1.service"},
        {"staged file removed", nullptr, 0, 0, "無法開啟暫存檔 ", "；已以舊程式重新啟動服務 svc1.service"},
        {"staged file changed, start fails", "changed", 0, 1, "與更新資訊的 SHA-256 不符，未取代 ",
         "；無法重新啟動服務 svc1.service (systemctl 結束代碼 1)，服務已停止"},
        {"stop fails", "", 1, 0, "無法停止服務 svc1.service (systemctl 結束代碼 1)，未取代 ",
         "；已以舊程式重新啟動服務 svc1.service"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Runner->Calls.clear();
        WriteFile(Dir / "svc.bin", "old");
        WriteFile(Dir / "later", "old later");
        Runner->WatchFile = Dir / "svc.bin";
        auto u = Prepare({{"Service", "svc.bin", "", "new"}, {"File", "later", "", "new later"}});
        const std::string staged = u->UpdateConfigDataList()[0]->TmpSavePath();
        Runner->Answer = [&](const TRecordingRunner::TCall& call) -> TRecordingRunner::TAnswer {
            if (call.Arguments[0] == "stop") {
                if (!c.SpoilAtStop) ::unlink(staged.c_str());
                else if (*c.SpoilAtStop) WriteFile(staged, c.SpoilAtStop);
                return c.StopCode;
            }
            return c.StartCode;
        };
        try {
            u->ReplaceNewFile();
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_NE(e.Message().find(c.Reason), std::string::npos) << e.Message();
            const std::string state = c.State;
            EXPECT_TRUE(e.Message().size() >= state.size() &&
                        e.Message().compare(e.Message().size() - state.size(), state.size(), state) == 0)
                << e.Message();
        }
        EXPECT_EQ(Runner->Verbs(), (Args{"stop", "start"}));
        ASSERT_EQ(Runner->Calls.size(), 2u);
        EXPECT_EQ(Runner->Calls[1].Watched, "old");
        EXPECT_EQ(Runner->Calls[0].TimeoutMs, 30000);
        EXPECT_EQ(Runner->Calls[1].TimeoutMs, 30000);
        EXPECT_EQ(ReadFile(Dir / "svc.bin"), "old");
        EXPECT_EQ(ReadFile(Dir / "later"), "old later");
        EXPECT_EQ(TempLeftovers(Dir.Path()), std::vector<std::string>{});
    }
}

// A stop, a start or an "/install" that does not end is given up at its own bound; the result says
// which step and what state the service is in.
TEST_F(ReplaceTest, AHangingServiceStepIsEndedAtItsBound)
{
    const struct {
        const char* Name;
        bool Installed;
        const char* Hanging;
        Args Verbs;
        const char* Message;
        const char* After;  // the service program afterwards
        int Bound;
    } cases[] = {
        {"stop", true, "stop", {"stop", "start"}, "無法停止服務 svc1.service (systemctl 超過 200 毫秒仍未結束，已中止)，未取代 ",
         "old", 200},
        {"start", true, "start", {"stop", "start"},
         "服務 svc1.service 已更新，但無法啟動 (systemctl 超過 300 毫秒仍未結束，已中止)；服務狀態不明", "new", 300},
        {"install", false, "/install", {"/install"}, "/install\" 失敗 (超過 400 毫秒仍未結束，已中止)", "new", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ResetServiceFiles(c.Installed);
        Runner->Answer = [&c](const TRecordingRunner::TCall& call) -> TRecordingRunner::TAnswer {
            return call.Arguments[0] == c.Hanging ? TRecordingRunner::Hang() : TRecordingRunner::TAnswer(0);
        };
        auto u = Prepare({{"Service", "svc", "", "new"}, {"File", "later", "", "new later"}});
        u->SetServiceBounds({200, 300, 400});
        const auto start = std::chrono::steady_clock::now();
        try {
            u->ReplaceNewFile();
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_NE(e.Message().find(c.Message), std::string::npos) << e.Message();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.Bound + 1500));
        EXPECT_EQ(Runner->Verbs(), c.Verbs);
        EXPECT_EQ(ReadFile(Dir / "svc"), c.After);
        EXPECT_EQ(ReadFile(Dir / "later"), "old later");
    }
}

// A unit that is not loaded (a service program whose "/install" failed) has nothing to stop: its
// file is replaced and installed again.
TEST_F(ReplaceTest, AServiceProgramWhoseUnitIsNotLoadedIsInstalledAgain)
{
    WriteFile(Dir / "svc", "old");
    Runner->WatchFile = Dir / "svc";
    Runner->Answer = [](const TRecordingRunner::TCall& call) -> TRecordingRunner::TAnswer {
        return call.Arguments[0] == "stop" ? SystemctlUnitNotLoaded : 0;
    };
    auto u = Prepare({{"Service", "svc", "", "new"}});
    u->ReplaceNewFile();
    EXPECT_EQ(Runner->Verbs(), (Args{"stop", "/install"}));
    ASSERT_EQ(Runner->Calls.size(), 2u);
    EXPECT_EQ(Runner->Calls[1].Program, Dir / "svc");
    EXPECT_EQ(Runner->Calls[1].Watched, "new");
    EXPECT_EQ(Runner->Calls[1].TimeoutMs, 120000);
    EXPECT_EQ(ReadFile(Dir / "svc"), "new");

    // Its copy failing, the result says so, and nothing is started.
    Runner->Calls.clear();
    WriteFile(Dir / "svc", "old");
    auto again = Prepare({{"Service", "svc", "", "newer"}});
    const std::string staged = again->UpdateConfigDataList()[0]->TmpSavePath();
    Runner->Answer = [&staged](const TRecordingRunner::TCall&) -> TRecordingRunner::TAnswer {
        ::unlink(staged.c_str());
        return SystemctlUnitNotLoaded;
    };
    try {
        again->ReplaceNewFile();
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message().find("無法開啟暫存檔 "), std::string::npos) << e.Message();
        EXPECT_NE(e.Message().find("；服務 svc1.service 未安裝"), std::string::npos) << e.Message();
    }
    EXPECT_EQ(Runner->Verbs(), Args{"stop"});
}

// A cancel ends a hanging stop and the files after it; the service is started again all the same.
TEST_F(ReplaceTest, ACancelEndsTheHangingStopAndStillStartsTheService)
{
    WriteFile(Dir / "svc", "old");
    WriteFile(Dir / "later", "old later");
    Runner->WatchFile = Dir / "svc";
    std::atomic<bool> cancelled{false};
    std::thread canceller;
    Runner->Answer = [&](const TRecordingRunner::TCall& call) -> TRecordingRunner::TAnswer {
        if (call.Arguments[0] != "stop") return 0;
        canceller = std::thread([&cancelled] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            cancelled = true;
        });
        return TRecordingRunner::Hang();
    };
    auto u = Prepare({{"Service", "svc", "", "new"}, {"File", "later", "", "new later"}});
    u->SetReplaceCancelled([&cancelled] { return cancelled.load(); });
    const auto start = std::chrono::steady_clock::now();
    try {
        u->ReplaceNewFile();
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message().find("無法停止服務 svc1.service (systemctl 已中止: 更新已取消)"), std::string::npos)
            << e.Message();
        EXPECT_NE(e.Message().find("已以舊程式重新啟動服務 svc1.service"), std::string::npos) << e.Message();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(Runner->Verbs(), (Args{"stop", "start"}));
    EXPECT_EQ(ReadFile(Dir / "svc"), "old");
    EXPECT_EQ(ReadFile(Dir / "later"), "old later");
}

}  // namespace

// What a killed installation left beside its targets goes on the next run: regular files of the
// temporary names only, in the program folder and the folders the description names, never through a link.
TEST_F(ReplaceTest, LeftoversOfAKilledInstallationAreRemoved)
{
    testsupport::TempDir outside;
    MakeDirs(Dir / "lib/x86");
    MakeDirs(Dir / "unnamed");
    MakeDirs(Dir / ".trhupdate.new-dir00000");
    WriteFile(outside / ".trhupdate.new-outside0", "x");
    ASSERT_EQ(::symlink(outside.Path().c_str(), (Dir / "linked").c_str()), 0);
    ASSERT_EQ(::symlink((outside / ".trhupdate.new-outside0").c_str(), (Dir / ".trhupdate.new-alink000").c_str()), 0);
    const struct {
        const char* Name;
        bool Goes;
    } cases[] = {
        {".trhupdate.new-abcd1234", true},
        {".alpha.bin.new-0a1b2c3d", true},        // the earlier form: the target's name inside
        {"lib/x86/.trhupdate.new-zz99zz99", true},
        {".trhupdate.new-abcd123", false},        // not the generated length
        {".trhupdate.new-ABCD1234", false},
        {".trhupdate.new-abcd12345", false},
        {"trhupdate.new-abcd1234", false},
        {"alpha.bin", false},
        {"unnamed/.trhupdate.new-abcd1234", false},  // no entry names this folder
    };
    for (const auto& c : cases) WriteFile(Dir / c.Name, "leftover");
    // One being written by an installation that still runs.
    WriteFile(Dir / ".trhupdate.new-inuse000", "busy");
    const int busy = ::open((Dir / ".trhupdate.new-inuse000").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(::flock(busy, LOCK_EX), 0);

    std::string lines;
    for (const char* local : {"", "lib/x86/", "linked/", "missing/"})
        lines += updatertest::Entry("File", std::string("f") + std::to_string(lines.size()), "2.0", local) + "\r\n";
    auto u = MakeUpdater();
    u->ParseUpdateInfo(Key.Sign(updatertest::Block(lines)));
    u->RemoveInstallLeftovers();

    for (const auto& c : cases) EXPECT_EQ(Exists(Dir / c.Name), !c.Goes) << c.Name;
    EXPECT_TRUE(Exists(Dir / ".trhupdate.new-inuse000"));
    EXPECT_TRUE(Exists(Dir / ".trhupdate.new-dir00000"));
    EXPECT_EQ(ModeOfEntry(Dir / ".trhupdate.new-alink000") & S_IFMT, static_cast<mode_t>(S_IFLNK));
    EXPECT_EQ(ReadFile(outside / ".trhupdate.new-outside0"), "x");
    ::close(busy);
}
