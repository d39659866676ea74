#pragma once
// What a stop does for one item before its watchers go off, shared by the console and the tests
// that play its part.

class TMonitorItem;

// Gives the item's running passes up to cStopWaitMs on each of its two events, serving the main
// thread so that a protecting pass's marker can still come back through the watchers (still on),
// then sets both events and empties the pending and reversing lists and the last reversed names.
void EndItemPasses(TMonitorItem* Item);
