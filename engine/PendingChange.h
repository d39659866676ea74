#pragma once
// A change that the capture took and a processing pass has not yet handled.
//
// Changes are kept as values: a file name on Linux may hold '|' or a line break, so the text
// line is only what a change shows in the log and in syslog, never what the passes read.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/EchoIdentity.h"

// Where a line came from. Only a change someone made has a record of its own; every other line
// says where to look, and costs nothing when the path is found as the backup has it.
enum class TLineOrigin : uint8_t {
    Change,   // a notification taken for someone's change, shown and sent as it came
    Echo,     // a notification of a path a pass entered for its restore: judged as any, shown once found a change
    Look,     // a watcher's scan, the marker's name, or a pass's check afterwards
    Restore,  // a file of a folder that a directory pass put back: restored quietly, the folder's record tells
    Retry,    // a restore that failed, tried again
};

struct TPendingChange {
    uint64_t Id = 0;            // identity within the process, given when the change is listed
    std::string Time;           // capture time, "yyyy-mm-dd hh:nn:ss"
    std::string Directory;      // the watcher's Directory (the item's WatchPath)
    std::string Name;           // relative to Directory, '/' between components
    int Action = 0;             // ordinal of TAction
    std::string Addresses;      // remote IPv4 addresses joined by ", "
    bool HasAddresses = true;   // restore lines queued by a directory pass have four fields
    // The watcher's rename cookie on both halves of one rename, 0 otherwise: the halves are
    // paired by it, since other lines (a directory pass's restore lines) may fall between them.
    uint32_t Cookie = 0;
    // GetTickCount when the change was listed (never 0 once listed): an unpaired half is judged
    // by its age.
    uint32_t Tick = 0;
    // A change the filter did not ignore: its record, once written, waits for the alert mail, also
    // when a mail went out between its capture and its record.
    bool Alert = false;
    TLineOrigin Origin = TLineOrigin::Change;
    // A retry: how often it was tried, not before when (GetTickCount), and why it failed last.
    int Attempts = 0;
    uint32_t NotBefore = 0;
    int LastError = 0;

    // Time|Directory|Name|Action|Addresses (four fields without addresses). '|', CR, LF and '%'
    // in a field are written as %7C, %0D, %0A and %25, but only in a field holding '|', CR or LF:
    // every other line is exactly the plain join.
    std::string Line() const;
};

using TPendingList = std::vector<TPendingChange>;

// The field escape used by Line().
std::string EscapeLineField(const std::string& field);
// A new identity (never 0).
uint64_t NewPendingChangeId();
