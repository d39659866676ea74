/*
 * Ends one item's passes: bounded waits on its two events while serving the main thread, then both
 * are set and, under the item's lock, every pending, reversing, deferred and left list is emptied.
 */
#include "engine/StopSteps.h"

#include <mutex>

#include "engine/MonitorItems.h"

void EndItemPasses(TMonitorItem* Item)
{
    Item->NotReversingEvent().WaitForServing(cStopWaitMs);
    Item->NotDirReversingEvent().WaitForServing(cStopWaitMs);
    // Set even when a wait above ran out of time.
    Item->NotReversingEvent().SetEvent();
    Item->NotDirReversingEvent().SetEvent();
    std::lock_guard<TCriticalSection> g(Item->CS());
    Item->TempLogFile().clear();
    Item->ReversingFile().clear();
    Item->SetLastReverseFile("");
    Item->TempLogDir().clear();
    Item->ReversingDir().clear();
    Item->SetLastReverseDir("");
    Item->State()->Deferred[0].clear();
    Item->State()->Deferred[1].clear();
    Item->State()->Left[0].clear();
    Item->State()->Left[1].clear();
}
