#include "engine/ChangeCapture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "engine/Alerts.h"
#include "engine/EchoIdentity.h"
#include "engine/EngineState.h"
#include "engine/MonitorItems.h"
#include "engine/ProtectedFileOps.h"
#include "engine/RemoteAddresses.h"
#include "engine/SysMsg.h"
#include "engine/TarnholdConfig.h"
#include "foundation/DebugLog.h"
#include "foundation/FileUtils.h"
#include "foundation/SysUtils.h"

namespace {

// The file and directory handlers differ only in their lists, texts and marker handling.
struct TCaptureKind {
    bool IsDir;
    const char* Fired;        // "====== on...change event fired:"
    const char* NoItem;       // logged with the directory when no item watches it
    const char* NoItemTail;
    const char* PendingDump;  // "-mi.TempLogFile:" / " mi.TempLogDir:"
    const char* ReversingDump;
    const char* IndexText;
    const char* Tag;          // "(file)" / "(dir)"
    const char* ReverseTag;   // "(fileReverse)" / "(dirReverse)"
};

const TCaptureKind cFileKind{false,
                             "====== onfilechange event fired:",
                             "======(file)mi is not found, directory:",
                             "======",
                             "-mi.TempLogFile:\r\n",
                             "-mi.ReversingFile:\r\n",
                             "ReversingFileIndex=",
                             "(file)",
                             "(fileReverse)"};
const TCaptureKind cDirKind{true,
                            "====== ondirchange event fired:",
                            "(dir)mi is not found, directory:",
                            "",
                            " mi.TempLogDir:\r\n",
                            " mi.ReversingDir:\r\n",
                            "ReversingDirIndex=",
                            "(dir)",
                            "(dirReverse)"};

int IndexOfPath(const std::vector<std::string>& List, const std::string& Path)
{
    // Exact: the echo of restoring a.html must not hide a change of A.html.
    auto it = std::find(List.begin(), List.end(), Path);
    return it == List.end() ? -1 : static_cast<int>(it - List.begin());
}

// The dumps of the lists would make a burst of thousands of changes quadratic, so they show the
// first entries only.
constexpr size_t cDumpLimit = 100;

template <typename T>
struct THead {
    std::vector<T> Shown;
    size_t Total = 0;
};

template <typename List>
THead<typename List::value_type> HeadOf(const List& list)
{
    THead<typename List::value_type> head;
    head.Total = list.size();
    head.Shown.assign(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), cDumpLimit)));
    return head;
}

template <typename T, typename Text>
std::string DumpList(const THead<T>& head, Text text)
{
    std::string s;
    for (const T& entry : head.Shown) s += text(entry) + "\r\n";
    if (head.Total > head.Shown.size()) s += "... " + std::to_string(head.Total - head.Shown.size()) + " more\r\n";
    return s;
}

// The two level-3 dumps of step 8, only for someone who reads them: the lists are copied under
// the item's lock and written out after it, so a pass never waits for them.
void DumpLists(const TCaptureKind& K, TMonitorItem& mi)
{
    if (!DebugOutputIsRead()) return;
    THead<TPendingChange> pending;
    THead<std::string> reversing;
    {
        std::lock_guard<TCriticalSection> itemLock(mi.CS());
        pending = HeadOf(K.IsDir ? mi.TempLogDir() : mi.TempLogFile());
        reversing = HeadOf(K.IsDir ? mi.ReversingDir() : mi.ReversingFile());
    }
    WriteSysMsg("(data)" + mi.WatchName() + K.PendingDump +
                    DumpList(pending, [](const TPendingChange& c) { return c.Line(); }),
                cLogDebug);
    WriteSysMsg("(data)" + mi.WatchName() + K.ReversingDump + DumpList(reversing, [](const std::string& p) { return p; }),
                cLogDebug);
}

// The connection table is read at most once per 100 ms: a burst of changes arrives within one
// moment, and reading the table for each of thousands of them costs seconds.
std::string RemoteAddressesNow()
{
    using Clock = std::chrono::steady_clock;
    static TGetTcpTableFunc lastReader = nullptr;
    static Clock::time_point lastRead;
    static std::string lastText;
    const TGetTcpTableFunc reader = g_GetExtendedTcpTable.load();
    const auto now = Clock::now();
    if (reader != lastReader || now - lastRead >= std::chrono::milliseconds(100) || now < lastRead) {
        lastText.clear();
        GetRemoteIPs(reader, lastText);
        lastReader = reader;
        lastRead = now;
    }
    return lastText;
}

// The time field of a change line; a burst brings thousands of changes within one second.
// Main thread only, as the capture is.
const std::string& CaptureTime()
{
    static int64_t lastSecond = -1;
    static std::string text;
    const TDateTime now = Now();
    // Rounded to the millisecond first, as the formatting does.
    const int64_t second = std::llround(now * 86400000.0) / 1000;
    if (second != lastSecond) {
        text = FormatDateTime("yyyy-mm-dd hh:nn:ss", now);
        lastSecond = second;
    }
    return text;
}

// Drops the head entries of the file reversing list whose echo is no longer expected.
void DeletePreviousReversingFile(TMonitorItem& mi, int NowIndex)
{
    std::lock_guard<TCriticalSection> g(mi.CS());
    auto& list = mi.ReversingFile();
    const std::string last = mi.LastReverseFile();
    if (Trim(last).empty()) {
        for (int n = 0; n < NowIndex && !list.empty(); ++n) {
            WriteSysMsg("DeletePreviousReversingFile: mi.LastReverseFile = '', NowReverseingFileIndex=" +
                            std::to_string(NowIndex),
                        cLogDebug);
            list.erase(list.begin());
        }
        return;
    }
    // Only whether the path leads matters here; where else it stands only the debugger output tells.
    const int k = !list.empty() && list.front() == last ? 0 : DebugOutputIsRead() ? IndexOfPath(list, last) : -1;
    WriteSysMsg("DeletePreviousReversingFile: " + last + ", Found ReversingFileIndex=" + std::to_string(k), cLogDebug);
    // The leading run of that path goes in one step: the list may hold a whole pass's paths
    // ahead of their echoes, and only whether the path still leads matters.
    size_t n = 0;
    while (k == 0 && n < list.size() && list[n] == last) {
        ++n;
        if (n < list.size() && list[n] == last)
            WriteSysMsg("DeletePreviousReversingFile: " + last + ", Found ReversingFileIndex=0", cLogDebug);
    }
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
}

void DeletePreviousReversingDir(TMonitorItem& mi)
{
    std::lock_guard<TCriticalSection> g(mi.CS());
    auto& list = mi.ReversingDir();
    const std::string last = mi.LastReverseDir();
    int k = IndexOfPath(list, last);
    WriteSysMsg("DeletePreviousReversingDir: " + last + ", Found ReversingDirIndex=" + std::to_string(k), cLogUser);
    while (k == 0) {
        list.erase(list.begin());
        k = IndexOfPath(list, last);
        WriteSysMsg("DeletePreviousReversingDir: " + last + ", Found ReversingDirIndex=" + std::to_string(k), cLogUser);
    }
}

void SendChangeToSyslog(const std::string& Line)
{
    try {
        SendSyslog("TRH", Line);
    } catch (const std::exception& e) {
        // A syslog failure must never reach the watcher that delivered the change.
        WriteSysMsg(std::string("(err)Syslog: ") + e.what(), cLogUser);
    }
}

void Capture(const TCaptureKind& K, TDirMonitor* Sender, TAction Action, const std::string& FileName,
             TCriticalSection& CS, const TIsIgnoredChangeFunc& IsIgnored)
{
    if (!Sender) throw EInvalidCast("Invalid class typecast");
    const std::string directory = Sender->Directory();

    TPendingChange change;
    change.Time = CaptureTime();
    change.Directory = directory;
    change.Name = FileName;
    change.Action = static_cast<int>(Action);
    change.Addresses = RemoteAddressesNow();
    change.Cookie = Sender->RenameCookie();
    const std::string line = change.Line();
    // The level-3 lines are built only for someone who gets them.
    const bool debug = DebugOutputWanted();

    if (debug) WriteSysMsg(std::string(K.Fired) + line + "======", cLogDebug);
    TMonitorItem* mi = g_MonitorItems ? g_MonitorItems->FindItemByWatchPath(directory) : nullptr;
    if (!mi) {
        WriteSysMsg(std::string(K.NoItem) + directory + K.NoItemTail, cLogUser);
        return;
    }
    const std::string fullPath = IncludeTrailingPathDelimiter(directory) + FileName;
    const std::string backupPath =
        IncludeTrailingPathDelimiter(IncludeTrailingPathDelimiter(g_Config ? g_Config->BackupPath() : std::string()) +
                                     mi->WatchName()) +
        FileName;
    const bool ignored = IsIgnored ? IsIgnored(fullPath, backupPath, Action) : false;

    const TProtectLevel level = g_ProtectLevel.load();
    if (level == plLog || (level == plReverse && !ignored)) {
        DumpLists(K, *mi);
        std::lock_guard<TCriticalSection> changeLock(CS);
        std::lock_guard<TCriticalSection> itemLock(mi->CS());
        const std::string& name = mi->WatchName();
        auto& reversing = K.IsDir ? mi->ReversingDir() : mi->ReversingFile();
        int index = IndexOfPath(reversing, fullPath);
        // The records of one rename (the name it replaced, its old and its new half) are one
        // change: when any of them is genuine, all are. An intruder may rename onto or away from
        // a name that the running restore has just entered.
        TMonitorItem::TRenameRecords& rename = mi->LastRename[K.IsDir ? 1 : 0];
        if (change.Cookie != 0 && rename.Cookie != change.Cookie) rename = {change.Cookie, false, {}};
        if (change.Cookie != 0 && rename.Genuine) index = -1;
        // An echo only while the entry is as the restore left it.
        TEntryIdentity settled;
        if (index >= 0 && mi->State()->CSSettledReversing(K.IsDir, fullPath, settled) &&
            EntryIdentityOf({directory, FileName}, K.IsDir) != settled) {
            WriteSysMsg("...dbg...changed after its restore:" + line, cLogDebug);
            index = -1;
        }
        if (debug)
            WriteSysMsg(K.IndexText + std::to_string(index) +
                            (K.IsDir ? std::string() : ", mi.LastReverseFile=" + mi->LastReverseFile()),
                        cLogDebug);

        const std::string systemId = g_Config ? g_Config->SystemID() : std::string();
        // Only the marker directly in the root counts, and only under its exact name.
        if (!systemId.empty() && FileName == systemId) {
            if (!K.IsDir) {
                WriteSysMsg("...dbg...process trh done file", cLogDebug);
                if (!mi->LastReverseFile().empty()) {
                    DeletePreviousReversingFile(*mi, static_cast<int>(reversing.size()));
                    mi->SetLastReverseFile("");
                }
                WriteSysMsg("...dbg...delete trh done file", cLogDebug);
                ForceDeleteFile(platform::TBeneathPath(mi->WatchRoot(), FileName), 3);
                mi->CSClearReversingFile();
                if (Action == faREMOVED) {
                    WriteSysMsg("(act)" + name + "****** Reverse Files Is Finished !!! ******", cLogUser);
                    mi->NotReversingEvent().SetEvent();
                } else {
                    WriteSysMsg("(act)" + name + " Reverse Files Will be Finished", cLogUser);
                }
            } else {
                WriteSysMsg("...dbg...process trh done dir", cLogDebug);
                if (!mi->LastReverseDir().empty()) {
                    DeletePreviousReversingDir(*mi);
                    mi->SetLastReverseDir("");
                }
                WriteSysMsg("...dbg...delete trh done dir", cLogDebug);
                platform::RemoveTree(platform::TBeneathPath(mi->WatchRoot(), FileName));
                mi->CSClearReversingDir();
                if (Action == faREMOVED) {
                    WriteSysMsg("(act)" + name + " Reverse Directories is Finished !!!", cLogUser);
                    mi->NotDirReversingEvent().SetEvent();
                } else {
                    WriteSysMsg("(act)" + name + " Reverse Directories Will be Finished", cLogUser);
                }
            }
        } else if (index == -1) {
            auto list = [&](TPendingChange c, const std::string& text) {
                WriteSysMsg(K.Tag + text, cLogUser);
                if (K.IsDir)
                    mi->CSAddTempDirLog(std::move(c));
                else
                    mi->CSAddTempLog(std::move(c));
                if (!ignored) g_HasNewAlert = true;
                if (g_Config && g_Config->SyslogSettings().Enabled()) SendChangeToSyslog(text);
            };
            // Records of this rename taken for echoes belong to this genuine change.
            if (change.Cookie != 0) {
                for (TPendingChange& held : rename.Held) {
                    const std::string text = held.Line();
                    list(std::move(held), text);
                }
                rename.Held.clear();
                rename.Genuine = true;
            }
            // Not looked at again below: a genuine change is never held.
            list(std::move(change), line);
        } else {
            WriteSysMsg(K.ReverseTag + line, cLogUser);
            if (K.IsDir) {
                if (index > 0) DeletePreviousReversingDir(*mi);
                mi->SetLastReverseDir(fullPath);
            } else {
                if (index > 0) DeletePreviousReversingFile(*mi, index);
                mi->SetLastReverseFile(fullPath);
            }
        }
        if (change.Cookie != 0 && index != -1 && rename.Held.size() < 3) rename.Held.push_back(change);
    }
    if (debug) WriteSysMsg("================================================", cLogDebug);
}

}  // namespace

void OnFileChange(TDirMonitor* Sender, TAction Action, const std::string& FileName, TCriticalSection& CS,
                  const TIsIgnoredChangeFunc& IsIgnored)
{
    Capture(cFileKind, Sender, Action, FileName, CS, IsIgnored);
}

void OnDirChange(TDirMonitor* Sender, TAction Action, const std::string& FileName, TCriticalSection& CS,
                 const TIsIgnoredChangeFunc& IsIgnored)
{
    Capture(cDirKind, Sender, Action, FileName, CS, IsIgnored);
}
