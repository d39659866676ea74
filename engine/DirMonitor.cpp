/*
 * Runs one directory watch on a worker thread and delivers its records to OnChange on the main
 * thread. Start builds the inotify watch, then the translator, then the TProcessMonitor worker,
 * and commits them to the fields only when every step succeeded. Stop bumps the generation, joins
 * the worker and only then closes the watch. RecibirEvento walks each handed-over batch and checks
 * FSelf and FGeneration after every handler call, so that a handler may stop, restart or free the
 * watcher.
 */
#include "engine/DirMonitor.h"

#include <exception>
#include <system_error>

#include "engine/ProcessMonitor.h"
#include "foundation/SysUtils.h"

TDirMonitor::TDirMonitor() : FSelf(std::make_shared<TDirMonitor*>(this)) {}

TDirMonitor::~TDirMonitor()
{
    // Stop joins the worker first. The shared self pointer is cleared only after that, so a
    // RecibirEvento whose handler freed this watcher sees *self != this and returns.
    if (FActive) Stop();
    *FSelf = nullptr;
}

uint32_t TDirMonitor::NotificationMask(TFilter Filter)
{
    static constexpr uint32_t flags[] = {
        platform::FILE_NOTIFY_CHANGE_FILE_NAME,  platform::FILE_NOTIFY_CHANGE_DIR_NAME,
        platform::FILE_NOTIFY_CHANGE_ATTRIBUTES, platform::FILE_NOTIFY_CHANGE_SIZE,
        platform::FILE_NOTIFY_CHANGE_LAST_WRITE, platform::FILE_NOTIFY_CHANGE_LAST_ACCESS,
        platform::FILE_NOTIFY_CHANGE_CREATION,   platform::FILE_NOTIFY_CHANGE_SECURITY,
    };
    uint32_t mask = 0;
    // Bit i of the filter selects flags[i], which follows TFil's order: {nfFILE_NAME,
    // nfLAST_WRITE} gives FILE_NAME | LAST_WRITE.
    for (unsigned i = 0; i < 8; ++i)
        if (Filter.Contains(static_cast<TFil>(i))) mask |= flags[i];
    return mask;
}

TAction TDirMonitor::ActionOfCode(uint32_t Code)
{
    // Codes 1 to 5 become ordinals 0 to 4: code 2 becomes 1, which is faREMOVED.
    if (Code >= platform::FILE_ACTION_ADDED && Code <= platform::FILE_ACTION_RENAMED_NEW_NAME)
        return static_cast<TAction>(Code - 1);
    return faADDED;
}

void TDirMonitor::SetFilterMask()
{
    FFilter = NotificationMask(FFilter_flag);
}

void TDirMonitor::SetActive(bool Value)
{
    // Setting the current state again does nothing, so Stop never runs without a worker.
    if (Value == FActive) return;
    if (Value)
        Start();
    else
        Stop();
}

void TDirMonitor::Start()
{
    // This runs before anything can fail, so FilterMask shows the new mask even after a failed
    // start.
    SetFilterMask();
    // Every step cleans up after itself: a failed start leaves nothing open.
    auto watch = std::make_unique<platform::TInotifyWatch>();
    // A directory given as a link (/var/www/html -> /srv/site) is watched where it leads.
    std::string resolved;
    if (!platform::TInotifyWatch::Resolve(FDir, resolved) || !watch->OpenRoot(resolved))
        throw EInvalidOperation("No se ha encontrado el directorio");
    if (!watch->CreateInstance(FFilter)) throw Exception("Error en \"CreateIoCompletionPort\"");
    auto translator = std::make_unique<platform::TInotifyTranslator>(*watch, FFilter, FWatchSubtree);
    translator->SetSyncPoint(platform::ChangeClockNs());
    int error = 0;
    if (!translator->Start(error)) throw Exception("Error en \"ReadDirectoryChanges\"");
    watch->ReleaseRoot();

    // The generation is stored only after the worker has started, so a failed start leaves it
    // unchanged. The worker carries this number, and IsCurrent checks its hand-overs against it.
    const uint64_t generation = FGeneration + 1;
    auto monitor = std::make_unique<TProcessMonitor>(FSelf, std::move(translator), *watch, generation, FDir, resolved,
                                                     FFilter, FWatchSubtree, FLimits);
    try {
        monitor->Start();
    } catch (const std::system_error&) {
        throw Exception("Error en \"CreateIoCompletionPort\"");
    }
    // Until here the locals own the watch and the worker, so any throw above frees them and leaves
    // the fields untouched.
    FGeneration = generation;
    FWatch = std::move(watch);
    FProcessMonitor = std::move(monitor);
    FResolvedDir = resolved;
    FRootDev = FWatch->RootDevice();
    FRootIno = FWatch->RootInode();
    FWatching = true;
    FActive = true;
}

void TDirMonitor::Stop()
{
    // The generation is bumped first, so RecibirEvento's loop stops even when Stop is called from
    // inside OnChange.
    ++FGeneration;
    FActive = false;
    // The worker is joined before the descriptors that it reads close.
    FProcessMonitor->Terminate();
    FProcessMonitor->WaitFor();
    FProcessMonitor.reset();
    FWatch->Close();
    FWatch.reset();
    FResolvedDir.clear();
    FRootDev = FRootIno = 0;
    FWatching = false;
}

void TDirMonitor::RecibirEvento(const platform::TNotifyBatch& Batch)
{
    // A handler may stop, restart or even free this watcher: the copy of the self pointer tells.
    const std::shared_ptr<TDirMonitor*> self = FSelf;
    // If a handler stops or restarts the watcher, this value no longer matches FGeneration.
    const uint64_t generation = FGeneration;
    int failures = 0;
    std::string firstFailure;
    for (const platform::TNotifyRecord& record : Batch) {
        const TAction action = ActionOfCode(record.Action);
        // FilterAction and OnChange are read for each record, so a handler that changes them
        // affects the rest of the batch.
        if (!FActionFilter_flag.Contains(action) || !FEventChange || record.FileName.empty()) continue;
        // A copy is called, so a handler that replaces OnChange does not destroy the function
        // while it runs.
        const TEventChange handler = FEventChange;
        FRenameCookie = record.Cookie;
        FSwept = record.Swept;
        try {
            handler(this, action, record.FileName);
        } catch (const std::exception& e) {
            // Only the first message is kept and the rest are counted, giving one report per
            // batch.
            if (failures++ == 0) firstFailure = e.what();
        } catch (...) {
            if (failures++ == 0) firstFailure = "unknown exception";
        }
        // The handler freed this watcher, so no field may be touched, not even to reset the
        // cookie.
        if (*self != this) return;
        FRenameCookie = 0;
        FSwept = false;
        // A stop or restart inside the handler drops the rest of the batch.
        if (FGeneration != generation) break;
    }
    if (failures == 0) return;
    std::string message = "The change handler of \"" + FDir + "\" raised: " + firstFailure;
    // For example, three failures give "... raised: <first message> (3 times in one batch)".
    if (failures > 1) message += " (" + IntToStr(failures) + " times in one batch)";
    ReportError(TDirMonitorError::deHandlerFailed, message);
}

void TDirMonitor::ReportError(TDirMonitorError Kind, const std::string& Message)
{
    // Root-gone and read failures clear Watching, and deResumed sets it again. Other kinds leave
    // it as it is.
    if (Kind == TDirMonitorError::deRootGone || Kind == TDirMonitorError::deReadFailed) FWatching = false;
    if (Kind == TDirMonitorError::deResumed) FWatching = true;
    if (!FOnError) return;
    const TDirMonitorErrorEvent handler = FOnError;
    try {
        handler(this, Kind, Message);
    } catch (...) {
        // The error handler is the last one to tell.
    }
}

bool TDirMonitor::AtRest() const
{
    // With no worker the watcher counts as at rest; otherwise the worker decides.
    return !FActive || !FProcessMonitor || FProcessMonitor->AtRest();
}
