#include "engine/Verdict.h"

using platform::TEntryKind;

namespace {

TVerdict Do(TStep Step, bool QuarantineFirst, TRecordKind Record) { return {Step, QuarantineFirst, Record, 0}; }

TVerdict DecideFile(const TCase& c)
{
    const bool file = c.Now == TEntryKind::File;
    if (c.Now == TEntryKind::Directory) return Do(TStep::LookAtFolder, false, TRecordKind::None);
    if (c.Backup != TEntryKind::File) {
        if (c.Now == TEntryKind::Missing) return Do(TStep::Nothing, false, TRecordKind::Seen);
        return Do(TStep::Remove, file, TRecordKind::Changed);
    }
    if (!file) return Do(TStep::CopyBack, false, TRecordKind::Changed);
    if (c.SameContent == TTri::Unknown) return Do(TStep::ReadContent, false, TRecordKind::None);
    const bool same = c.SameContent == TTri::Yes;
    // A second name lets anyone write the file unseen under this one: it gets a file of its own.
    if (!same || c.SecondName) return Do(TStep::CopyBack, !same, TRecordKind::Changed);
    if (!c.ModeAndOwnerAsBackup) return Do(TStep::GiveModeAndOwner, false, TRecordKind::Changed);
    return Do(TStep::Nothing, false, TRecordKind::Seen);
}

TVerdict DecideFolder(const TCase& c)
{
    const bool folder = c.Now == TEntryKind::Directory;
    if (c.Backup != TEntryKind::Directory) {
        if (folder) return Do(TStep::RemoveFolder, true, TRecordKind::Changed);
        return Do(TStep::Nothing, false, TRecordKind::Seen);
    }
    if (!folder) return Do(TStep::RestoreFolder, false, TRecordKind::Changed);
    // Removed and made again, or told added: its entries may be anyone's.
    if (c.From == TLineFrom::Notice && (c.Action == faADDED || c.Action == faREMOVED))
        return Do(TStep::RestoreFolder, false, TRecordKind::Changed);
    if (!c.ModeAndOwnerAsBackup) return Do(TStep::GiveModeAndOwner, false, TRecordKind::Changed);
    return Do(TStep::Nothing, false, TRecordKind::Seen);
}

// What stands is the engine's own: a notice of a change it undid is recorded once.
TVerdict LeftByUs(const TCase& c)
{
    if (c.From == TLineFrom::Retry) return Do(TStep::Nothing, false, TRecordKind::Seen);
    const bool uncovered = c.From == TLineFrom::Notice && c.ListedBeforeLeft && !c.Covered;
    return Do(TStep::Nothing, false, uncovered ? TRecordKind::Seen : TRecordKind::None);
}

}  // namespace

int ActionFound(TPassKind Kind, TEntryKind Now, TEntryKind Backup)
{
    const TEntryKind want = Kind == TPassKind::Folders ? TEntryKind::Directory : TEntryKind::File;
    if (Backup != want) return faADDED;
    if (Now != want) return faREMOVED;
    return faMODIFIED;
}

TVerdict Decide(const TCase& c)
{
    TVerdict v;
    // Only a file that stands where the backup has one can have been written unseen.
    const bool write = c.WriteAfterLeft && c.Now == TEntryKind::File && c.Backup == TEntryKind::File;
    if (c.Now == TEntryKind::Unreachable) {
        v = Do(TStep::Fail, false, TRecordKind::Failure);
    } else if (c.RetryWaits && c.From == TLineFrom::Notice) {
        // The waiting retry undoes it; making it due now would undo its back-off.
        v = Do(TStep::Nothing, false, TRecordKind::Failure);
    } else if (c.LeftByUs && !(write && c.SameContent != TTri::Yes)) {
        v = LeftByUs(c);
    } else if (c.LeftByUs && write && c.SameContent == TTri::Unknown) {
        v = Do(TStep::ReadContent, false, TRecordKind::None);
    } else if (c.BelowNewFolder && c.From == TLineFrom::Look) {
        v = Do(TStep::LookAtFolder, false, TRecordKind::None);
    } else {
        v = c.Kind == TPassKind::Files ? DecideFile(c) : DecideFolder(c);
    }
    // A look, or a folder's file put back with it, says where to look: only a change it finds is
    // recorded. A retry writes what its failures and its coming right say.
    if (v.Record == TRecordKind::Seen && c.From != TLineFrom::Notice && c.From != TLineFrom::Retry)
        v.Record = TRecordKind::None;
    if (c.From == TLineFrom::Restore && v.Record != TRecordKind::Failure) v.Record = TRecordKind::None;
    // A folder made again stands where the backup has one: what was done is what was told.
    const bool madeAgain = c.Kind == TPassKind::Folders && c.Now == TEntryKind::Directory && v.Step == TStep::RestoreFolder;
    v.Action = v.Record == TRecordKind::Changed && !madeAgain ? ActionFound(c.Kind, c.Now, c.Backup) : c.Action;
    // An addition the engine took away (with its folder, say) before this notice was judged.
    const TEntryKind want = c.Kind == TPassKind::Folders ? TEntryKind::Directory : TEntryKind::File;
    if (v.Record == TRecordKind::Seen && c.LeftByUs && c.Backup != want) v.Action = faADDED;
    return v;
}
