#pragma once
// What a pass does with one path, and whether it writes a record: decided here alone, from what
// stands there, what the backup has, what the engine itself last left there and where the line
// came from. Nothing here touches the file system; the pass observes, asks Decide, carries the
// step out and writes the record it says.
//
// The rules, one row each (first match wins):
//
//  from      what stands / backup            left by us  content     step              quarantine record
//  --------- ------------------------------- ----------- ----------- ----------------- ---------- ---------
//  any       unreachable                     -           -           Fail              -          failure
//  notice    any, while a retry waits        -           -           Nothing           no         failure
//  any       as the engine left it           yes         -           Nothing           no         no
//            (a notice listed before the engine left it, of a change no record covers: seen;
//            a write told after it is judged by content, as below, where the content differs)
//  look      below a folder the backup lacks -           -           LookAtFolder      no         no
//  files     a folder / file in backup       -           -           LookAtFolder      no         no
//  files     missing / missing               -           -           Nothing           no         seen
//  files     missing / file                  -           -           CopyBack          no         changed
//  files     file or other / missing         -           -           Remove            file       changed
//  files     other / file                    -           -           CopyBack          no         changed
//  files     file / file, a second name      -           same        CopyBack          no         changed
//  files     file / file                     -           unknown     ReadContent       -          -
//  files     file / file                     -           differs     CopyBack          yes        changed
//  files     file / file, mode or owner off  -           same        GiveModeAndOwner  no         changed
//  files     file / file                     -           same        Nothing           no         seen
//  folders   folder / none                   -           -           RemoveFolder      yes        changed
//  folders   anything else / none            -           -           Nothing           no         seen
//  folders   not a folder / folder           -           -           RestoreFolder     no         changed
//  folders   folder / folder, told added or
//            removed (made again by someone) -           -           RestoreFolder     no         changed
//  folders   folder / folder, mode or owner  -           -           GiveModeAndOwner  no         changed
//  folders   folder / folder                 -           -           Nothing           no         seen
//
// "changed": a record with the action found (added where the backup lacks the entry, removed
// where nothing of the kind stands, modified otherwise), from a notice or a look that found a
// change; a retry writes one as its failures and its coming right say. "seen": a notice of a
// change that left the path as the backup has it is recorded with its own action; a look, a
// folder's file put back with it and a retry that finds nothing to do write none (a retry that
// came right writes its success). A folder's files put back with it never get a record of their own.

#include <cstdint>
#include <string>

#include "engine/DirMonitor.h"
#include "platform/BeneathFs.h"

// The two kinds of pass, read once from the pass's "0"/"1".
enum class TPassKind : uint8_t { Files, Folders };
inline TPassKind PassKindOf(const std::string& IsDirLog) { return IsDirLog == "1" ? TPassKind::Folders : TPassKind::Files; }

// Where a line came from.
enum class TLineFrom : uint8_t {
    Notice,   // a watcher's notification of someone's change
    Look,     // a place to look: the engine's own, a watcher's scan, the check after a pass
    Restore,  // a file of a folder a folder pass put back: restored quietly
    Retry,    // a restore that failed, tried again
};

enum class TTri : uint8_t { Unknown, No, Yes };

struct TCase {
    TPassKind Kind = TPassKind::Files;
    TLineFrom From = TLineFrom::Notice;
    int Action = 0;  // the notification's action, ordinal of TAction
    platform::TEntryKind Now = platform::TEntryKind::Missing;
    platform::TEntryKind Backup = platform::TEntryKind::Missing;
    // What stands is the very entry the engine left there, unchanged since (or nothing, where the
    // engine left nothing).
    bool LeftByUs = false;
    // A notice listed before the engine left that entry there, and whether a record written
    // since covers it (the engine's step undid that very change and said so).
    bool ListedBeforeLeft = false;
    bool Covered = false;
    // A write told after what the engine left: where timestamps are coarse its status cannot tell.
    bool WriteAfterLeft = false;
    TTri SameContent = TTri::Unknown;  // files: the bytes are the backup's
    bool ModeAndOwnerAsBackup = true;  // mode, owner and group as a copy of the backup's gets them
    bool SecondName = false;           // a file with more than one name
    bool BelowNewFolder = false;       // its parent is a folder the backup lacks (not the root)
    bool RetryWaits = false;           // a failed restore of this path waits for its retry
};

enum class TStep : uint8_t {
    Nothing,
    ReadContent,       // ask again with SameContent known
    CopyBack,          // the backup's file takes the path (what stands goes first)
    Remove,            // what stands goes
    GiveModeAndOwner,  // the entry stays; its mode, owner and group are given back
    RestoreFolder,     // the backup's folder is made there again, its files queued
    RemoveFolder,      // a folder the backup lacks goes, whole
    LookAtFolder,      // the folder pass's business: the path is handed to it
    Fail,              // nothing can be done: a failure
};

enum class TRecordKind : uint8_t { None, Changed, Seen, Failure };

struct TVerdict {
    TStep Step = TStep::Nothing;
    bool QuarantineFirst = false;  // the content standing there is kept before it goes
    TRecordKind Record = TRecordKind::None;
    int Action = 0;  // the record's action
    bool operator==(const TVerdict&) const = default;
};

TVerdict Decide(const TCase& Case);
// The action that tells what stands against what the backup has.
int ActionFound(TPassKind Kind, platform::TEntryKind Now, platform::TEntryKind Backup);
