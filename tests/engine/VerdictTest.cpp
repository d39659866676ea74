// The decision of a pass, row by row, without a file system.
#include <gtest/gtest.h>

#include "engine/Verdict.h"

namespace {

using platform::TEntryKind;
// Short aliases keep each row of the table on one or two lines; F marks a pass over files, D a
// pass over folders.
constexpr auto F = TPassKind::Files;
constexpr auto D = TPassKind::Folders;
// A case's Now and Backup fields take these kinds: what stands at the name in the tree and what
// stands at it in the backup.
constexpr auto Missing = TEntryKind::Missing, File = TEntryKind::File, Dir = TEntryKind::Directory,
               Other = TEntryKind::Other, Unreachable = TEntryKind::Unreachable;
// These name where the judged line came from; the retry-wait rows show that Notice and Look are
// decided differently in the same state.
constexpr auto Notice = TLineFrom::Notice, Look = TLineFrom::Look, Restore = TLineFrom::Restore,
               Retry = TLineFrom::Retry;
// The kind of record a verdict asks for; the rows for the engine's own echoes expect None.
constexpr auto None = TRecordKind::None, Changed = TRecordKind::Changed, Seen = TRecordKind::Seen,
               Failure = TRecordKind::Failure;

// One table row: the label printed when the row fails, the input case and the verdict Decide must
// return.
struct Row {
    const char* What;
    TCase Case;
    TVerdict Want;
};

// Sets the five fields every row gives; every other field keeps whatever TCase's own initialisers
// give it.
TCase C(TPassKind Kind, TLineFrom From, int Action, TEntryKind Now, TEntryKind Backup)
{
    TCase c;
    c.Kind = Kind;
    c.From = From;
    c.Action = Action;
    c.Now = Now;
    c.Backup = Backup;
    return c;
}

// Takes the case by value, lets change adjust that copy and returns it, so a row can set extra
// flags inline without a named variable.
template <class Change>
TCase With(TCase c, Change change)
{
    change(c);
    return c;
}

// Left unset, SameContent stays open; the row "a page: content unknown" shows that this asks for a
// ReadContent step instead of a copy.
const auto same = [](TCase& c) { c.SameContent = TTri::Yes; };
const auto differs = [](TCase& c) { c.SameContent = TTri::No; };
const auto ours = [](TCase& c) { c.LeftByUs = true; };

// Each row is checked on its own and labelled, so one failing row does not hide the others.
TEST(Verdict, EveryRowOfTheTable)
{
    // Neighbouring rows differ in one flag: "a page written" and "a page touched" differ only in
    // SameContent, No giving CopyBack with a Changed record and Yes giving Nothing with Seen.
    const Row rows[] = {
        {"unreachable", C(F, Notice, faMODIFIED, Unreachable, File), {TStep::Fail, false, Failure, faMODIFIED}},
        {"a notice while a retry waits", With(C(F, Notice, faMODIFIED, File, File), [](TCase& c) { c.RetryWaits = true; }),
         {TStep::Nothing, false, Failure, faMODIFIED}},
        {"a look while a retry waits goes on",
         With(C(F, Look, faMODIFIED, File, File), [](TCase& c) { c.RetryWaits = true; c.SameContent = TTri::No; }),
         {TStep::CopyBack, true, Changed, faMODIFIED}},
        {"the engine's own echo", With(C(F, Notice, faADDED, File, File), ours), {TStep::Nothing, false, None, faADDED}},
        {"an echo of a removal", With(C(F, Notice, faREMOVED, Missing, Missing), ours), {TStep::Nothing, false, None, faREMOVED}},
        {"a notice the engine's step undid and recorded",
         With(C(F, Notice, faREMOVED, File, File), [](TCase& c) { c.LeftByUs = c.ListedBeforeLeft = c.Covered = true; }),
         {TStep::Nothing, false, None, faREMOVED}},
        {"a notice a quiet restore undid",
         With(C(F, Notice, faREMOVED, File, File), [](TCase& c) { c.LeftByUs = c.ListedBeforeLeft = true; }),
         {TStep::Nothing, false, Seen, faREMOVED}},
        {"an addition the engine took away before its notice was judged",
         With(C(F, Notice, faMODIFIED, Missing, Missing), [](TCase& c) { c.LeftByUs = c.ListedBeforeLeft = true; }),
         {TStep::Nothing, false, Seen, faADDED}},
        {"a look at what the engine left", With(C(F, Look, faADDED, File, File), ours), {TStep::Nothing, false, None, faADDED}},
        {"a retry the engine's own step made right", With(C(F, Retry, faREMOVED, File, File), ours),
         {TStep::Nothing, false, Seen, faREMOVED}},
        {"a write told after the engine's copy: read",
         With(C(F, Notice, faMODIFIED, File, File), [](TCase& c) { c.LeftByUs = c.WriteAfterLeft = true; }),
         {TStep::ReadContent, false, None, faMODIFIED}},
        {"a write told after the engine's copy, same bytes",
         With(C(F, Notice, faMODIFIED, File, File), [](TCase& c) { c.LeftByUs = c.WriteAfterLeft = true; c.SameContent = TTri::Yes; }),
         {TStep::Nothing, false, None, faMODIFIED}},
        {"a write told after the engine's copy, other bytes",
         With(C(F, Notice, faMODIFIED, File, File), [](TCase& c) { c.LeftByUs = c.WriteAfterLeft = true; c.SameContent = TTri::No; }),
         {TStep::CopyBack, true, Changed, faMODIFIED}},
        {"a write told of a name the engine emptied", With(C(F, Notice, faMODIFIED, Missing, Missing), [](TCase& c) {
             // With nothing at the name in the tree or the backup, a write told after the engine's
             // copy leaves no step and no record.
             c.LeftByUs = c.WriteAfterLeft = true;
         }),
         {TStep::Nothing, false, None, faMODIFIED}},
        {"a scan's file below a new folder", With(C(F, Look, faADDED, File, Missing), [](TCase& c) { c.BelowNewFolder = true; }),
         {TStep::LookAtFolder, false, None, faADDED}},
        {"a scan's folder below a new folder", With(C(D, Look, faADDED, Dir, Missing), [](TCase& c) { c.BelowNewFolder = true; }),
         {TStep::LookAtFolder, false, None, faADDED}},
        {"a file made below a new folder is its own change",
         With(C(F, Notice, faADDED, File, Missing), [](TCase& c) { c.BelowNewFolder = true; }),
         {TStep::Remove, true, Changed, faADDED}},
        {"a folder at a file's name", C(F, Notice, faREMOVED, Dir, File), {TStep::LookAtFolder, false, None, faREMOVED}},
        {"added and gone again", C(F, Notice, faADDED, Missing, Missing), {TStep::Nothing, false, Seen, faADDED}},
        {"a look where nothing is", C(F, Look, faADDED, Missing, Missing), {TStep::Nothing, false, None, faADDED}},
        {"a file removed", C(F, Notice, faREMOVED, Missing, File), {TStep::CopyBack, false, Changed, faREMOVED}},
        {"a new file", C(F, Notice, faMODIFIED, File, Missing), {TStep::Remove, true, Changed, faADDED}},
        {"a new link", C(F, Notice, faADDED, Other, Missing), {TStep::Remove, false, Changed, faADDED}},
        {"a link at a page", C(F, Notice, faADDED, Other, File), {TStep::CopyBack, false, Changed, faREMOVED}},
        {"a page: content unknown", C(F, Notice, faMODIFIED, File, File), {TStep::ReadContent, false, None, faMODIFIED}},
        {"a page written", With(C(F, Notice, faMODIFIED, File, File), differs), {TStep::CopyBack, true, Changed, faMODIFIED}},
        {"a page replaced by a rename", With(C(F, Notice, faADDED, File, File), differs), {TStep::CopyBack, true, Changed, faMODIFIED}},
        {"a page with a second name, same bytes", With(C(F, Notice, faMODIFIED, File, File), [](TCase& c) {
             // Same bytes under a second name still call for CopyBack, unlike "a page touched",
             // but the verdict's second field stays false.
             c.SameContent = TTri::Yes;
             c.SecondName = true;
         }),
         {TStep::CopyBack, false, Changed, faMODIFIED}},
        {"a page with a second name, other bytes", With(C(F, Notice, faMODIFIED, File, File), [](TCase& c) {
             // With other bytes the second field turns true, as it does for an ordinary written
             // page.
             c.SameContent = TTri::No;
             c.SecondName = true;
         }),
         {TStep::CopyBack, true, Changed, faMODIFIED}},
        {"a page given another mode", With(C(F, Notice, faMODIFIED, File, File), [](TCase& c) {
             // Content matching the backup but mode or owner not matching asks only for
             // GiveModeAndOwner, recorded as Changed.
             c.SameContent = TTri::Yes;
             c.ModeAndOwnerAsBackup = false;
         }),
         {TStep::GiveModeAndOwner, false, Changed, faMODIFIED}},
        {"a page touched", With(C(F, Notice, faMODIFIED, File, File), same), {TStep::Nothing, false, Seen, faMODIFIED}},
        {"a look at a page as it was", With(C(F, Look, faMODIFIED, File, File), same), {TStep::Nothing, false, None, faMODIFIED}},
        {"a look that finds a change", With(C(F, Look, faMODIFIED, File, File), differs), {TStep::CopyBack, true, Changed, faMODIFIED}},
        {"a folder's file put back", C(F, Restore, faREMOVED, Missing, File), {TStep::CopyBack, false, None, faREMOVED}},
        {"a folder's file as it was", With(C(F, Restore, faREMOVED, File, File), same), {TStep::Nothing, false, None, faREMOVED}},
        {"a retry that came right", With(C(F, Retry, faMODIFIED, File, File), same), {TStep::Nothing, false, Seen, faMODIFIED}},
        {"a retry still to do", C(F, Retry, faREMOVED, Missing, File), {TStep::CopyBack, false, Changed, faREMOVED}},

        {"a new folder", C(D, Notice, faADDED, Dir, Missing), {TStep::RemoveFolder, true, Changed, faADDED}},
        {"a folder moved in", C(D, Notice, faRENAMED_NEW_NAME, Dir, Missing), {TStep::RemoveFolder, true, Changed, faADDED}},
        {"a folder made and gone", C(D, Notice, faADDED, Missing, Missing), {TStep::Nothing, false, Seen, faADDED}},
        {"a file where the backup has no folder", C(D, Notice, faREMOVED, File, Missing), {TStep::Nothing, false, Seen, faREMOVED}},
        {"a folder removed", C(D, Notice, faREMOVED, Missing, Dir), {TStep::RestoreFolder, false, Changed, faREMOVED}},
        {"a file at a folder's name", C(D, Notice, faREMOVED, File, Dir), {TStep::RestoreFolder, false, Changed, faREMOVED}},
        {"a folder made again", C(D, Notice, faADDED, Dir, Dir), {TStep::RestoreFolder, false, Changed, faADDED}},
        {"a folder given another mode", With(C(D, Notice, faMODIFIED, Dir, Dir), [](TCase& c) { c.ModeAndOwnerAsBackup = false; }),
         {TStep::GiveModeAndOwner, false, Changed, faMODIFIED}},
        {"a folder as it was", C(D, Notice, faMODIFIED, Dir, Dir), {TStep::Nothing, false, Seen, faMODIFIED}},
        {"a look at a folder as it was", C(D, Look, faADDED, Dir, Dir), {TStep::Nothing, false, None, faADDED}},
        {"the folder's own echo", With(C(D, Notice, faADDED, Dir, Dir), ours), {TStep::Nothing, false, None, faADDED}},
    };
    // Want is the expected value and Decide's result the actual one; this needs TVerdict to
    // support operator==.
    for (const Row& r : rows) EXPECT_EQ(r.Want, Decide(r.Case)) << r.What;
}

}  // namespace
