/*
 * Tests of the change capture. OnFileChange and OnDirChange take a watcher notification for an
 * item's directory and use g_ProtectLevel and an ignore filter to decide whether a TPendingChange
 * goes into the item's temp file or directory log. Each queued line is marked as someone's change,
 * an echo of a running restore, or a place for the pass to look, and may raise g_HasNewAlert,
 * write a user line and send syslog. CaptureTest builds an item "web" whose root is the sender's
 * directory, and replaces the global TCP-table function so each change carries one fixed remote
 * address. Tests call the handlers directly, feed batches through the sender, or start a real
 * watcher on the item.
 */
#include <gtest/gtest.h>

#include <thread>

#include <arpa/inet.h>
#include <chrono>
#include <thread>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "EngineFixture.h"
#include "engine/ChangeCapture.h"

using testsupport::Exists;
using testsupport::MakeDirs;
using testsupport::WaitUntil;
using testsupport::WriteFile;

namespace {

// The lines queued as someone's change; an echo is queued too, as a place for the pass to look.
TPendingList ChangesIn(const TPendingList& List)
{
    // Keeps only the lines with Origin Change; echo and look lines are dropped, so a test can ask
    // whether someone's change was queued.
    TPendingList out;
    for (const TPendingChange& c : List)
        if (c.Origin == TLineOrigin::Change) out.push_back(c);
    return out;
}

bool OneRemoteClient(std::vector<platform::TcpRow>& rows)
{
    platform::TcpRow r;
    r.State = platform::TcpState::tcpEstablished;
    r.LocalAddr = {10, 0, 0, 1};
    r.LocalPort = 80;
    r.RemoteAddr = {192, 0, 2, 10};
    r.RemotePort = 50000;
    rows = {r};
    return true;
}

// A table with no rows, so a change's Addresses field comes out empty.
bool NoConnections(std::vector<platform::TcpRow>& rows)
{
    rows.clear();
    return true;
}

// A syslog server on 127.0.0.1.
class UdpReceiver {
public:
    // Binds to loopback port 0 so the system picks a free port. getsockname reads that port back
    // into Port for the syslog settings.
    UdpReceiver()
    {
        FFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
        Port = ntohs(a.sin_port);
    }
    ~UdpReceiver() { close(FFd); }
    // Waits up to waitMs for the first datagram, then only 50 ms for each later one, and returns
    // once the socket stays quiet. A datagram longer than 2048 bytes comes back cut to that
    // length.
    std::vector<std::string> Drain(int waitMs)
    {
        std::vector<std::string> out;
        pollfd p{FFd, POLLIN, 0};
        while (poll(&p, 1, waitMs) > 0) {
            char buf[2048];
            const ssize_t n = recv(FFd, buf, sizeof buf, 0);
            if (n > 0) out.emplace_back(buf, static_cast<size_t>(n));
            waitMs = 50;
        }
        return out;
    }
    int Port = 0;

private:
    int FFd = -1;
};

class CaptureTest : public ::testing::Test, public EngineFixture {
protected:
    // The sender's directory is set to the item's root; the handlers find the item by that
    // directory, as the "not found" case with a stranger sender shows.
    void SetUp() override
    {
        Root = Dir / "web";
        MakeDirs(Root);
        Item = AddItem("web", Root);
        Sender.SetDirectory(Root);
        // The live function is saved before OneRemoteClient replaces it, so TearDown can put it
        // back.
        FSavedTcpTable = g_GetExtendedTcpTable.load();
        g_GetExtendedTcpTable = &OneRemoteClient;
    }
    // Put back what was there: later tests in this process read the live table through it.
    void TearDown() override { g_GetExtendedTcpTable = FSavedTcpTable; }
    TGetTcpTableFunc FSavedTcpTable = nullptr;

    // Sends a file notification through Sender. The filter gives the same verdict, ignore, for
    // every path.
    void File(TAction a, const std::string& name, bool ignore = false)
    {
        OnFileChange(&Sender, a, name, ChangeLock, [ignore](const std::string&, const std::string&, TAction) { return ignore; });
    }
    void Directory(TAction a, const std::string& name)
    {
        // No filter: nothing is treated as ignored.
        OnDirChange(&Sender, a, name, ChangeLock, nullptr);
    }
    std::string Full(const std::string& rel) const { return Root + "/" + rel; }

    std::string Root;
    TMonitorItem* Item = nullptr;
    TDirMonitor Sender;
    TCriticalSection ChangeLock;
};

}  // namespace

// Each case gives the protect level, the filter's verdict and whether a change is queued and an
// alert raised. For example, plReverse with an ignored path queues nothing and raises no alert.
TEST_F(CaptureTest, StateAndFilterDecideWhatIsRecorded)
{
    const struct {
        TProtectLevel level;
        bool ignored;
        bool recorded;
        bool alert;
    } cases[] = {
        {plNone, false, false, false},
        {plLog, false, true, true},
        {plLog, true, true, false},  // monitoring records an ignored change but raises no alert
        {plReverse, false, true, true},
        {plReverse, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + (c.ignored ? " ignored" : ""));
        g_ProtectLevel = c.level;
        g_HasNewAlert = false;
        Item->TempLogFile().clear();
        UserLines.clear();
        int asked = 0;
        std::string askedFull, askedBackup;
        // The filter must be asked once, with the full path and the matching path under the backup
        // folder.
        OnFileChange(&Sender, faMODIFIED, "img/a.gif", ChangeLock, [&](const std::string& f, const std::string& b, TAction) {
            ++asked;
            askedFull = f;
            askedBackup = b;
            return c.ignored;
        });
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(askedFull, Full("img/a.gif"));
        EXPECT_EQ(askedBackup, Config->BackupPath() + "/web/img/a.gif");
        ASSERT_EQ(Item->TempLogFile().size(), c.recorded ? 1u : 0u);
        EXPECT_EQ(g_HasNewAlert.load(), c.alert);
        if (c.recorded) {
            const TPendingChange& p = Item->TempLogFile()[0];
            EXPECT_EQ(p.Directory, Root);
            EXPECT_EQ(p.Name, "img/a.gif");
            EXPECT_EQ(p.Action, faMODIFIED);
            EXPECT_EQ(p.Addresses, "192.0.2.10");
            EXPECT_TRUE(HasUserLine("(file)" + p.Line()));
            // A line is time, directory, name, action number and addresses, joined by '|';
            // faMODIFIED shows here as 2.
            EXPECT_EQ(p.Line(), p.Time + "|" + Root + "|img/a.gif|2|192.0.2.10");
        }
    }
}

// Three adds queue three entries, so the modify makes the count 4. The debug sink sees two
// "(data)" dumps while that modify is handled.
TEST_F(CaptureTest, ListDumpsAreWrittenWhileNoLockIsHeld)
{
    for (int i = 0; i < 3; ++i) File(faADDED, "p" + std::to_string(i));
    int dumps = 0;
    bool held = false;
    // A pass on another thread must get both locks while the dumps are written.
    SetDebugOutputSink([&](const std::string& line) {
        // rfind at position 0 tests for the "(data)" prefix; other debug lines are skipped.
        if (line.rfind("(data)", 0) != 0) return;
        ++dumps;
        // The locks are tried from a separate thread, so the check does not depend on whether a
        // lock lets its own holder enter again.
        std::thread pass([&] {
            for (TCriticalSection* lock : {&Item->CS(), &ChangeLock}) {
                if (lock->TryEnter())
                    lock->Leave();
                else
                    held = true;
            }
        });
        pass.join();
    });
    File(faMODIFIED, "p1");
    SetDebugOutputSink([](const std::string&) {});
    EXPECT_EQ(dumps, 2);
    EXPECT_FALSE(held);
    EXPECT_EQ(Item->CSGetFileLogCount(), 4);
}

// When p3 is in ReversingFile, its notification is an echo. The entries before it, p1 and p2,
// leave the list, and p3 becomes the last reversed file.
TEST_F(CaptureTest, EchoOfARestoreIsNotedNotQueued)
{
    g_ProtectLevel = plReverse;
    Item->ReversingFile() = {Full("p1"), Full("p2"), Full("p3")};
    File(faMODIFIED, "p3");
    EXPECT_TRUE(ChangesIn(Item->TempLogFile()).empty());
    // Still a place to look: the pass compares it with the backup.
    ASSERT_EQ(Item->TempLogFile().size(), 1u);
    EXPECT_EQ(Item->TempLogFile()[0].Origin, TLineOrigin::Echo);
    EXPECT_EQ(Item->ReversingFile(), (std::vector<std::string>{Full("p3")}));
    EXPECT_EQ(Item->LastReverseFile(), Full("p3"));
    EXPECT_TRUE(HasUserLineContaining("(fileReverse)"));
    File(faMODIFIED, "p3");  // still listed, still an echo
    EXPECT_TRUE(ChangesIn(Item->TempLogFile()).empty());

    // Both p1 entries before the matched p2 are removed, duplicates included, and p2 becomes the
    // last reversed file.
    Item->ReversingFile() = {Full("p1"), Full("p1"), Full("p2")};
    Item->SetLastReverseFile(Full("p1"));
    File(faADDED, "p2");
    EXPECT_EQ(Item->ReversingFile(), (std::vector<std::string>{Full("p2")}));
    EXPECT_EQ(Item->LastReverseFile(), Full("p2"));

    // Paths compare exactly: restoring a.html does not hide a change of A.html.
    Item->ReversingFile() = {Full("a.html")};
    File(faADDED, "A.html");
    ASSERT_EQ(ChangesIn(Item->TempLogFile()).size(), 1u);
    EXPECT_EQ(ChangesIn(Item->TempLogFile())[0].Name, "A.html");
}

// For directories the match on d2 removes nothing before it. The log line shows the search for an
// empty previous echo found index -1, and d2 still becomes the last reversed directory.
TEST_F(CaptureTest, DirectoryEchoKeepsEntriesBeforeTheFirstOne)
{
    g_ProtectLevel = plReverse;
    Item->ReversingDir() = {Full("d1"), Full("d2")};
    Directory(faADDED, "d2");
    EXPECT_TRUE(ChangesIn(Item->TempLogDir()).empty());
    EXPECT_EQ(Item->ReversingDir().size(), 2u);  // no branch for an empty last echo
    EXPECT_EQ(Item->LastReverseDir(), Full("d2"));
    EXPECT_TRUE(HasUserLineContaining("DeletePreviousReversingDir: , Found ReversingDirIndex=-1"));
}

// The marker is made with CSMakeMarker. Its ADDED notice in the root deletes it and announces the
// end without setting the event. Its REMOVED notice then sets NotReversingEvent and clears the
// reversing list, the last reversed file and the temp log.
TEST_F(CaptureTest, MarkerEndsThePassOnlyInTheRoot)
{
    g_ProtectLevel = plReverse;
    const std::string marker = cSystemID;
    Item->NotReversingEvent().ResetEvent();
    Item->ReversingFile() = {Full("x")};
    Item->SetLastReverseFile(Full("x"));
    ASSERT_EQ(Item->State()->CSMakeMarker(false, {Root, marker}), 0);
    File(faADDED, marker);
    EXPECT_FALSE(Exists(Full(marker)));
    EXPECT_TRUE(HasUserLine("(act)web Reverse Files Will be Finished"));
    EXPECT_FALSE(Item->NotReversingEvent().IsSet());
    File(faREMOVED, marker);
    EXPECT_TRUE(HasUserLine("(act)web****** Reverse Files Is Finished !!! ******"));
    EXPECT_TRUE(Item->NotReversingEvent().IsSet());
    EXPECT_TRUE(Item->ReversingFile().empty());
    EXPECT_EQ(Item->LastReverseFile(), "");
    EXPECT_TRUE(Item->TempLogFile().empty());

    // The same name in a sub-directory is an ordinary change.
    File(faADDED, "sub/" + marker);
    EXPECT_EQ(Item->TempLogFile().size(), 1u);

    Item->NotDirReversingEvent().ResetEvent();
    ASSERT_EQ(Item->State()->CSMakeMarker(true, {Root, marker}), 0);
    Directory(faADDED, marker);
    EXPECT_FALSE(Exists(Full(marker)));
    EXPECT_TRUE(HasUserLine("(act)web Reverse Directories Will be Finished"));
    Directory(faREMOVED, marker);
    EXPECT_TRUE(HasUserLine("(act)web Reverse Directories is Finished !!!"));
    EXPECT_TRUE(Item->NotDirReversingEvent().IsSet());
}

// Without a marker made by CSMakeMarker, an entry with the marker's name is an ordinary change.
// The entry is not deleted and no event is set.
TEST_F(CaptureTest, AnEntryOfTheMarkersNameThatNoPassMadeEndsNothing)
{
    g_ProtectLevel = plReverse;
    const std::string marker = cSystemID;
    Item->NotReversingEvent().ResetEvent();
    Item->ReversingFile() = {Full("x")};
    // No marker out: someone's entry of that name is a change like any other.
    WriteFile(Full(marker), "");
    File(faADDED, marker);
    EXPECT_TRUE(Exists(Full(marker)));
    ASSERT_EQ(Item->TempLogFile().size(), 1u);
    EXPECT_EQ(Item->TempLogFile()[0].Origin, TLineOrigin::Change);
    // A pass cannot make its marker where that entry stands.
    EXPECT_EQ(Item->State()->CSMakeMarker(false, {Root, marker}), EEXIST);
    ASSERT_EQ(::unlink(Full(marker).c_str()), 0);
    ASSERT_EQ(Item->State()->CSMakeMarker(false, {Root, marker}), 0);
    // The marker out: the removal of what stood there before, and a rename onto the name, are
    // places to look, and neither ends the pass.
    for (TAction action : {faREMOVED, faRENAMED_NEW_NAME}) {
        SCOPED_TRACE(static_cast<int>(action));
        Item->TempLogFile().clear();
        File(action, marker);
        ASSERT_EQ(Item->TempLogFile().size(), 1u);
        EXPECT_EQ(Item->TempLogFile()[0].Origin, TLineOrigin::Look);
    }
    EXPECT_TRUE(Exists(Full(marker)));
    EXPECT_FALSE(Item->NotReversingEvent().IsSet());
    EXPECT_EQ(Item->ReversingFile(), (std::vector<std::string>{Full("x")}));
}

// With no connections, the line ends in an empty addresses field.
TEST_F(CaptureTest, NamesWithSeparatorsStayOneChange)
{
    g_GetExtendedTcpTable = &NoConnections;
    File(faADDED, "a|1|b\nc.htm");
    ASSERT_EQ(Item->TempLogFile().size(), 1u);
    const TPendingChange& p = Item->TempLogFile()[0];
    EXPECT_EQ(p.Name, "a|1|b\nc.htm");
    // The '|' and newline in the name are percent-escaped in Line, so the line keeps exactly five
    // fields, while p.Name keeps the raw bytes; faADDED shows as 0.
    EXPECT_EQ(p.Line(), p.Time + "|" + Root + "|a%7C1%7Cb%0Ac.htm|0|");  // no connections: ends with '|'
}

// A sender whose directory matches no item gets a "not found" user line and nothing else. With
// syslog on and no server set, sending fails, yet the change is still queued and the alert raised.
TEST_F(CaptureTest, UnknownDirectoryAndSyslogFailureAreLoggedNotThrown)
{
    TDirMonitor stranger;
    stranger.SetDirectory(Dir / "elsewhere");
    OnFileChange(&stranger, faADDED, "x", ChangeLock, nullptr);
    EXPECT_TRUE(HasUserLine("======(file)mi is not found, directory:" + (Dir / "elsewhere") + "======"));
    OnDirChange(&stranger, faADDED, "x", ChangeLock, nullptr);
    EXPECT_TRUE(HasUserLine("(dir)mi is not found, directory:" + (Dir / "elsewhere")));

    Config->SyslogSettings().SetEnabled(true);
    Config->SyslogSettings().SetServer("");
    EXPECT_NO_THROW(File(faADDED, "a.htm"));
    EXPECT_EQ(Item->TempLogFile().size(), 1u);
    EXPECT_TRUE(g_HasNewAlert.load());
    EXPECT_TRUE(HasUserLineContaining("(err)Syslog"));
    // The locks were released on the way out.
    EXPECT_TRUE(ChangeLock.TryEnter());
    ChangeLock.Leave();
}

// A real watcher sees a file added, written, renamed and removed, and a folder made, renamed and
// removed. Every queued line must carry the fixed address, have its user line, and arrive once by
// syslog.
TEST_F(CaptureTest, RealWatcherWhileMonitoringQueuesEveryChangeAndSendsSyslog)
{
    UdpReceiver syslog;
    Config->SyslogSettings().SetEnabled(true);
    Config->SyslogSettings().SetServer("127.0.0.1");
    Config->SyslogSettings().SetPort(syslog.Port);
    Item->StartMonitor(
        [this](TDirMonitor* s, TAction a, const std::string& n) { OnFileChange(s, a, n, ChangeLock, nullptr); },
        [this](TDirMonitor* s, TAction a, const std::string& n) { OnDirChange(s, a, n, ChangeLock, nullptr); });

    WriteFile(Full("a.htm"), "hello");
    ASSERT_EQ(std::rename(Full("a.htm").c_str(), Full("b.htm").c_str()), 0);
    ASSERT_EQ(std::remove(Full("b.htm").c_str()), 0);
    MakeDirs(Full("d"));
    ASSERT_EQ(std::rename(Full("d").c_str(), Full("e").c_str()), 0);
    ASSERT_EQ(rmdir(Full("e").c_str()), 0);

    // Repeated notices of one action on one name right after each other count once, so extra
    // notices for the same write do not change the comparison.
    auto actions = [](const TPendingList& l) {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& c : l)
            if (out.empty() || out.back() != std::make_pair(c.Action, c.Name)) out.emplace_back(c.Action, c.Name);
        return out;
    };
    const std::vector<std::pair<int, std::string>> wantFiles = {
        {faADDED, "a.htm"}, {faMODIFIED, "a.htm"}, {faRENAMED_OLD_NAME, "a.htm"}, {faRENAMED_NEW_NAME, "b.htm"}, {faREMOVED, "b.htm"}};
    const std::vector<std::pair<int, std::string>> wantDirs = {
        {faADDED, "d"}, {faRENAMED_OLD_NAME, "d"}, {faRENAMED_NEW_NAME, "e"}, {faREMOVED, "e"}};
    // The watcher thread appends while this polls, so each look takes the item's lock.
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard<TCriticalSection> g(Item->CS());
        return actions(Item->TempLogFile()) == wantFiles && actions(Item->TempLogDir()) == wantDirs;
    })) << "files: " << Item->TempLogFile().size() << " dirs: " << Item->TempLogDir().size();
    Item->StopMonitor();

    EXPECT_TRUE(g_HasNewAlert.load());
    size_t lines = 0;
    for (const auto* list : {&Item->TempLogFile(), &Item->TempLogDir()})
        for (const auto& c : *list) {
            EXPECT_EQ(c.Addresses, "192.0.2.10");
            EXPECT_TRUE(HasUserLine((list == &Item->TempLogFile() ? "(file)" : "(dir)") + c.Line()));
            ++lines;
        }
    const auto datagrams = syslog.Drain(2000);
    // One datagram is expected for each queued file or directory line.
    ASSERT_EQ(datagrams.size(), lines);
    // The two watchers deliver independently, so look for each change among the datagrams.
    for (const auto* list : {&Item->TempLogFile(), &Item->TempLogDir()})
        for (const auto& c : *list) {
            const std::string tail = "TRH:" + c.Line();
            EXPECT_TRUE(std::any_of(datagrams.begin(), datagrams.end(), [&](const std::string& d) {
                // A datagram matches if it starts with "<34>" and ends with "TRH:" followed by the
                // line.
                return d.rfind("<34>", 0) == 0 && d.size() >= tail.size() && d.compare(d.size() - tail.size(), tail.size(), tail) == 0;
            })) << tail;
        }
}

// Both halves of a watched rename carry one nonzero cookie. A rename onto an existing name also
// queues a removal of that name with the same cookie.
TEST_F(CaptureTest, BothHalvesOfAWatchedRenameCarryOneCookie)
{
    g_ProtectLevel = plLog;
    Item->StartMonitor(
        [this](TDirMonitor* s, TAction a, const std::string& n) { OnFileChange(s, a, n, ChangeLock, nullptr); },
        [this](TDirMonitor* s, TAction a, const std::string& n) { OnDirChange(s, a, n, ChangeLock, nullptr); });
    WriteFile(Full("a.htm"), "x");
    WriteFile(Full("c.htm"), "y");
    // Waiting for both adds first puts the rename notices after them in the log.
    ASSERT_TRUE(WaitUntil([&] { return Item->CSGetFileLogCount() >= 2; }));
    ASSERT_EQ(std::rename(Full("a.htm").c_str(), Full("b.htm").c_str()), 0);
    ASSERT_EQ(std::rename(Full("c.htm").c_str(), Full("b.htm").c_str()), 0);  // replaces b.htm
    // Gives the index of the first entry at or after from with that action and name, or size_t(-1)
    // if there is none.
    auto find = [&](int action, const std::string& name, size_t from) {
        std::lock_guard<TCriticalSection> g(Item->CS());
        for (size_t i = from; i < Item->TempLogFile().size(); ++i)
            if (Item->TempLogFile()[i].Action == action && Item->TempLogFile()[i].Name == name) return i;
        return size_t(-1);
    };
    // If the inner search finds nothing, the outer one starts at size_t(-1), beyond the log, and
    // also finds nothing. So this waits for the second rename's new name to follow its old name.
    ASSERT_TRUE(WaitUntil([&] { return find(faRENAMED_NEW_NAME, "b.htm", find(faRENAMED_OLD_NAME, "c.htm", 0)) != size_t(-1); }));
    Item->StopMonitor();
    std::lock_guard<TCriticalSection> g(Item->CS());
    const TPendingList& l = Item->TempLogFile();
    const size_t old1 = find(faRENAMED_OLD_NAME, "a.htm", 0), new1 = find(faRENAMED_NEW_NAME, "b.htm", old1);
    const size_t replaced = find(faREMOVED, "b.htm", new1), old2 = find(faRENAMED_OLD_NAME, "c.htm", new1),
                 new2 = find(faRENAMED_NEW_NAME, "b.htm", old2);
    ASSERT_NE(new1, size_t(-1));
    ASSERT_NE(replaced, size_t(-1));
    ASSERT_NE(new2, size_t(-1));
    EXPECT_NE(l[old1].Cookie, 0u);
    EXPECT_EQ(l[old1].Cookie, l[new1].Cookie);
    EXPECT_NE(l[old2].Cookie, l[old1].Cookie);
    // The name a rename replaced goes with that rename.
    EXPECT_EQ(l[replaced].Cookie, l[old2].Cookie);
    EXPECT_EQ(l[new2].Cookie, l[old2].Cookie);
    // The first entry is the add of a.htm, which belongs to no rename and has cookie 0.
    EXPECT_EQ(l[0].Cookie, 0u);  // a.htm added
}

// RecibirEvento is given a batch of action, name and cookie triples, as a watcher would deliver
// them. In this handler a "d/" prefix sends a record to the directory handler with the prefix cut
// off.
TEST_F(CaptureTest, TheRecordsOfOneRenameAreOneChangeWhateverTheirPaths)
{
    // Delivered as the watcher delivers a batch, so the sender knows each record's cookie.
    Sender.SetOnChange([this](TDirMonitor* s, TAction a, const std::string& n) {
        if (n.rfind("d/", 0) == 0)
            OnDirChange(s, a, n.substr(2), ChangeLock, nullptr);
        else
            OnFileChange(s, a, n, ChangeLock, nullptr);
    });
    auto names = [](const TPendingList& l) {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& c : l) out.emplace_back(c.Action, c.Name);
        return out;
    };
    g_ProtectLevel = plReverse;
    const uint32_t R = platform::FILE_ACTION_REMOVED, O = platform::FILE_ACTION_RENAMED_OLD_NAME,
                   N = platform::FILE_ACTION_RENAMED_NEW_NAME;

    // An intruder renames a folder onto the name the running restore has just entered.
    Item->ReversingDir() = {Full("docs")};
    Sender.RecibirEvento({{O, "d/old", 42}, {N, "d/docs", 42}});
    // Both are listed for the pass, which judges each by what stands there.
    EXPECT_EQ(names(Item->TempLogDir()), (std::vector<std::pair<int, std::string>>{{3, "old"}, {4, "docs"}}));

    // ... or a page away from a name the restore has just written, over another restored name.
    Item->ReversingFile() = {Full("index.html"), Full("about.html")};
    Sender.RecibirEvento({{R, "about.html", 43}, {O, "index.html", 43}, {N, "about.html", 43}});
    EXPECT_EQ(names(Item->TempLogFile()),
              (std::vector<std::pair<int, std::string>>{{1, "about.html"}, {3, "index.html"}, {4, "about.html"}}));

    // The pass's own rename back stays an echo, and a change without a cookie is judged alone.
    Item->TempLogFile().clear();
    Item->ReversingFile() = {Full("b.htm"), Full("a.htm"), Full("x.htm")};
    // The rename from b.htm to a.htm shares cookie 44 and both names are being restored, so it
    // stays an echo. x.htm has cookie 0 and is judged by itself as a restored path, so nothing is
    // queued as a change.
    Sender.RecibirEvento({{O, "b.htm", 44}, {N, "a.htm", 44}, {platform::FILE_ACTION_MODIFIED, "x.htm", 0}});
    EXPECT_TRUE(ChangesIn(Item->TempLogFile()).empty());
}

// After CSAddReversingFile enters a.htm, every notice for it is queued as an Echo and shown only
// as "(fileReverse)". b.htm, not entered, is queued as a change at once.
TEST_F(CaptureTest, ANotificationOfAnEnteredPathIsListedForThePassToJudge)
{
    g_ProtectLevel = plReverse;
    WriteFile(Full("a.htm"), "good");
    // The pass has entered a.htm: whatever comes for it is listed, shown as the restore's echo and
    // not sent; whether it is someone's change the pass decides from what stands there.
    Item->CSAddReversingFile(Full("a.htm"));
    File(faMODIFIED, "a.htm");
    File(faMODIFIED, "a.htm");
    ASSERT_EQ(Item->TempLogFile().size(), 2u);
    for (const TPendingChange& c : Item->TempLogFile()) EXPECT_EQ(c.Origin, TLineOrigin::Echo);
    EXPECT_TRUE(HasUserLineContaining("(fileReverse)"));
    EXPECT_FALSE(HasUserLineContaining("(file)"));
    // A path not entered is someone's change, shown at once.
    File(faMODIFIED, "b.htm");
    ASSERT_EQ(ChangesIn(Item->TempLogFile()).size(), 1u);
    EXPECT_EQ(ChangesIn(Item->TempLogFile())[0].Name, "b.htm");

    // Entering a directory path does the same for directory notices: its ADDED is listed as an
    // Echo.
    Item->CSAddReversingDir(Full("docs"));
    Directory(faADDED, "docs");
    ASSERT_EQ(Item->TempLogDir().size(), 1u);
    EXPECT_EQ(Item->TempLogDir()[0].Origin, TLineOrigin::Echo);
}
