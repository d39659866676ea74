#include "engine/ChangeCapture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "engine/Alerts.h"
#include "engine/EchoIdentity.h"
#include "engine/EngineState.h"
#include "engine/ListDump.h"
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

// The dumps of the lists would make a burst of thousands of changes quadratic, so they show the
// first entries only.
constexpr size_t cDumpLimit = 100;

// The two level-3 dumps of a notification, only for someone who reads them: the lists' heads are taken
// under the item's lock and written out after it, so a pass never waits for them. Main thread only.
void DumpLists(const TCaptureKind& K, TMonitorItem& mi)
{
    if (!SysMsgWanted(cLogDebug)) return;
    static decltype(NewPendingDump(0)) pending[2] = {NewPendingDump(cDumpLimit), NewPendingDump(cDumpLimit)};
    static decltype(NewReversingDump(0)) reversing[2] = {NewReversingDump(cDumpLimit), NewReversingDump(cDumpLimit)};
    const int kind = K.IsDir ? 1 : 0;
    {
        std::lock_guard<TCriticalSection> itemLock(mi.CS());
        pending[kind].Take(K.IsDir ? mi.TempLogDir() : mi.TempLogFile());
        reversing[kind].Take(K.IsDir ? mi.ReversingDir() : mi.ReversingFile());
    }
    WriteSysMsg("(data)" + mi.WatchName() + K.PendingDump + pending[kind].Text(), cLogDebug);
    WriteSysMsg("(data)" + mi.WatchName() + K.ReversingDump + reversing[kind].Text(), cLogDebug);
}

// Lines said while the locks are held, written once they are released, in the order said: the
// console's page and the debugger output are no reason for a pass to wait.
class TDeferredLines {
public:
    TDeferredLines() = default;
    TDeferredLines(const TDeferredLines&) = delete;
    TDeferredLines& operator=(const TDeferredLines&) = delete;
    ~TDeferredLines()
    {
        try {
            Flush();
        } catch (...) {
        }
    }
    void Add(std::string Text, uint8_t Level) { FLines.emplace_back(std::move(Text), Level); }
    void Flush()
    {
        std::vector<std::pair<std::string, uint8_t>> lines;
        lines.swap(FLines);
        for (const auto& [text, level] : lines) WriteSysMsg(text, level);
    }

private:
    std::vector<std::pair<std::string, uint8_t>> FLines;
};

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
void DeletePreviousReversingFile(TMonitorItem& mi, int NowIndex, bool Debug, TDeferredLines& Lines)
{
    std::lock_guard<TCriticalSection> g(mi.CS());
    auto& list = mi.ReversingFile();
    const std::string last = mi.LastReverseFile();
    if (Trim(last).empty()) {
        for (int n = 0; n < NowIndex && !list.empty(); ++n) {
            if (Debug)
                Lines.Add("DeletePreviousReversingFile: mi.LastReverseFile = '', NowReverseingFileIndex=" +
                              std::to_string(NowIndex),
                          cLogDebug);
            list.pop_front();
        }
        return;
    }
    int k = list.IndexOf(last);
    if (Debug)
        Lines.Add("DeletePreviousReversingFile: " + last + ", Found ReversingFileIndex=" + std::to_string(k), cLogDebug);
    // The leading run of that path goes: the list may hold a whole pass's paths ahead of their
    // echoes, and only whether the path still leads matters.
    while (k == 0) {
        list.pop_front();
        k = list.IndexOf(last);
        if (Debug && k == 0)
            Lines.Add("DeletePreviousReversingFile: " + last + ", Found ReversingFileIndex=0", cLogDebug);
    }
}

void DeletePreviousReversingDir(TMonitorItem& mi, TDeferredLines& Lines)
{
    std::lock_guard<TCriticalSection> g(mi.CS());
    auto& list = mi.ReversingDir();
    const std::string last = mi.LastReverseDir();
    int k = list.IndexOf(last);
    Lines.Add("DeletePreviousReversingDir: " + last + ", Found ReversingDirIndex=" + std::to_string(k), cLogUser);
    while (k == 0) {
        list.pop_front();
        k = list.IndexOf(last);
        Lines.Add("DeletePreviousReversingDir: " + last + ", Found ReversingDirIndex=" + std::to_string(k), cLogUser);
    }
}

// What a notification of the marker's name is, while a pass's marker is out: the marker coming
// back (Made: it stands there; its pass's echoes are all in) or going (Gone: the name no longer
// holds it), or a place to look (someone's entry of that name, or the name's earlier one).
// None: no marker is out, so it is someone's change like any other. Under the item's lock.
enum class TMarkerEcho { None, Made, Gone, Look };

TMarkerEcho MarkerEcho(const TCaptureKind& K, TMonitorItem& mi, TAction Action)
{
    TMonitorItemState::TMarker& m = mi.State()->Marker[K.IsDir ? 1 : 0];
    if (!m.Out()) return TMarkerEcho::None;
    struct stat ours {}, at {};
    const bool stands = ::fstat(m.Fd.Get(), &ours) == 0 &&
                        platform::StatBeneath({mi.WatchRoot(), g_Config->SystemID(), &mi.CaptureDirs()}, at) == 0 &&
                        platform::IdOf(at) == platform::IdOf(ours);
    switch (Action) {
    case faADDED:
    case faMODIFIED: return stands && !m.Reached ? TMarkerEcho::Made : TMarkerEcho::Look;
    case faREMOVED:
    case faRENAMED_OLD_NAME: return stands ? TMarkerEcho::Look : TMarkerEcho::Gone;
    default: return TMarkerEcho::Look;
    }
}

// The marker of a pass came back: every echo of its restores is in, so what the pass entered for
// them goes.
void EndEchoes(const TCaptureKind& K, TMonitorItem& mi, bool Debug, TDeferredLines& Lines)
{
    if (!K.IsDir) {
        WriteSysMsg("...dbg...process trh done file", cLogDebug);
        if (!mi.LastReverseFile().empty()) {
            DeletePreviousReversingFile(mi, static_cast<int>(mi.ReversingFile().size()), Debug, Lines);
            Lines.Flush();
            mi.SetLastReverseFile("");
        }
        WriteSysMsg("...dbg...delete trh done file", cLogDebug);
        mi.CSClearReversingFile();
    } else {
        WriteSysMsg("...dbg...process trh done dir", cLogDebug);
        if (!mi.LastReverseDir().empty()) {
            DeletePreviousReversingDir(mi, Lines);
            Lines.Flush();
            mi.SetLastReverseDir("");
        }
        WriteSysMsg("...dbg...delete trh done dir", cLogDebug);
        mi.CSClearReversingDir();
    }
    mi.ReleaseCaptureDirs();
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

void Append(const TCaptureKind& K, TMonitorItem& mi, TPendingChange Change)
{
    if (K.IsDir)
        mi.CSAddTempDirLog(std::move(Change));
    else
        mi.CSAddTempLog(std::move(Change));
}

// The marker of a pass came back or went. Under both locks.
void MarkerCame(const TCaptureKind& K, TMonitorItem& mi, TMarkerEcho Marker, const std::string& FileName, bool Debug,
                TDeferredLines& Lines)
{
    // Once a pass; its lines go at once, with the event they tell of.
    Lines.Flush();
    const std::string& name = mi.WatchName();
    TMonitorItemState::TMarker& m = mi.State()->Marker[K.IsDir ? 1 : 0];
    if (!m.Reached) EndEchoes(K, mi, Debug, Lines);
    m.Reached = true;
    if (Marker == TMarkerEcho::Made) {
        // One attempt: nothing on the main thread waits. One it leaves (a folder someone put
        // entries in) is taken away by the next pass before its own.
        if (!m.Removed) m.Removed = platform::RemoveIfHeld({mi.WatchRoot(), FileName, &mi.CaptureDirs()}, m.Fd.Get()) == 0;
        WriteSysMsg("(act)" + name + (K.IsDir ? " Reverse Directories Will be Finished" : " Reverse Files Will be Finished"),
                    cLogUser);
    }
    if (Marker == TMarkerEcho::Gone || !m.Removed) {
        WriteSysMsg("(act)" + name + (K.IsDir ? " Reverse Directories is Finished !!!" : "****** Reverse Files Is Finished !!! ******"),
                    cLogUser);
        if (Marker == TMarkerEcho::Gone) m = {};
        (K.IsDir ? mi.NotDirReversingEvent() : mi.NotReversingEvent()).SetEvent();
    }
}

// Whether the entry at the notified path stands exactly as the engine's last step left it there,
// by the one mark the engine knows its echo by: nothing for the pass to do or record, so it is not
// listed. A write to a file is never taken so (where timestamps are coarse its status cannot tell),
// nor a name the engine emptied. Read before the locks, so a pass never waits for it.
bool OwnEcho(const TCaptureKind& K, TMonitorItem& mi, TAction Action, const std::string& FileName, const std::string& FullPath)
{
    if (g_ProtectLevel.load() != plReverse || (!K.IsDir && Action == faMODIFIED)) return false;
    TMonitorItemState::TLeft left;
    if (!mi.State()->CSLeftAt(K.IsDir, FullPath, left) || !left.Identity.Present) return false;
    platform::TBeneathDirs& dirs = mi.CaptureDirs();
    dirs.Revalidate();
    const TEntryIdentity now = EntryIdentityOf({mi.WatchRoot(), FileName, &dirs}, K.IsDir);
    return K.IsDir ? now.SameEntry(left.Identity) : now.SameState(left.Identity);
}

// Lists a notification, under both locks. Whether it is someone's change or the engine's own
// echo the pass decides, from what stands at the path; here only the reversing lists say how it
// is shown: a path a pass entered is shown as its echo, and told once the pass finds a change.
void Judge(const TCaptureKind& K, TMonitorItem& mi, TDirMonitor* Sender, TPendingChange Change, bool Ignored,
           bool OwnEchoSeen, bool Debug, TDeferredLines& Lines)
{
    const std::string line = Change.Line();
    const std::string fullPath = IncludeTrailingPathDelimiter(Change.Directory) + Change.Name;
    const int index = (K.IsDir ? mi.ReversingDir() : mi.ReversingFile()).IndexOf(fullPath);
    if (Debug)
        Lines.Add(K.IndexText + std::to_string(index) + (K.IsDir ? std::string() : ", mi.LastReverseFile=" + mi.LastReverseFile()),
                  cLogDebug);
    const std::string systemId = g_Config ? g_Config->SystemID() : std::string();
    // Only the marker directly in the root, under its exact name, and only the very entry the pass
    // made: anyone may make an entry of that name.
    const TMarkerEcho marker = !systemId.empty() && Change.Name == systemId
                                   ? MarkerEcho(K, mi, static_cast<TAction>(Change.Action))
                                   : TMarkerEcho::None;
    Change.Alert = !Ignored;
    if (marker == TMarkerEcho::Made || marker == TMarkerEcho::Gone) {
        MarkerCame(K, mi, marker, Change.Name, Debug, Lines);
    } else if (marker == TMarkerEcho::Look || (g_ProtectLevel.load() == plReverse && Sender->Swept())) {
        // A place to look: the marker's name while the marker is out (its own coming and going the
        // pass knows), or what the watcher's own scan found, where only a difference is a change.
        Change.Origin = TLineOrigin::Look;
        Change.Cookie = 0;
        Append(K, mi, std::move(Change));
    } else if (index == -1) {
        // Shown as it is queued, and sent to syslog.
        Lines.Flush();
        WriteSysMsg(K.Tag + line, cLogUser);
        Append(K, mi, std::move(Change));
        if (!Ignored) g_HasNewAlert = true;
        if (g_Config && g_Config->SyslogSettings().Enabled()) SendChangeToSyslog(line);
    } else {
        Lines.Add(K.ReverseTag + line, cLogUser);
        Change.Origin = TLineOrigin::Echo;
        if (!OwnEchoSeen) Append(K, mi, std::move(Change));
        if (K.IsDir) {
            if (index > 0) DeletePreviousReversingDir(mi, Lines);
            mi.SetLastReverseDir(fullPath);
        } else {
            if (index > 0) DeletePreviousReversingFile(mi, index, Debug, Lines);
            mi.SetLastReverseFile(fullPath);
        }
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
    // The level-3 lines are built only for someone who gets them.
    const bool debug = DebugOutputWanted();

    if (debug) WriteSysMsg(std::string(K.Fired) + change.Line() + "======", cLogDebug);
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
        const bool ownEcho = OwnEcho(K, *mi, Action, FileName, fullPath);
        TDeferredLines lines;
        {
            std::lock_guard<TCriticalSection> changeLock(CS);
            std::lock_guard<TCriticalSection> itemLock(mi->CS());
            Judge(K, *mi, Sender, std::move(change), ignored, ownEcho, debug, lines);
        }
        lines.Flush();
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
