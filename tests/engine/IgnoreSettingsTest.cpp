/*
 * Tests the ignore rules in TIgnoreSettings: lookup of the deepest rule that contains a directory,
 * lookup by exact name, saving to and loading from a TSSRSection tree, copying lists and single
 * rules, and the daily automatic-protection timing. Each test builds its own list through AddRule.
 * The timing tests drive IsAutoProtectDue with set clock values and stamp AutoProtectExecuteDttm
 * after each run, as a real run would. DailyRuns replays minute ticks over spans of time and
 * checks which ticks start a run.
 */
#include "engine/IgnoreSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/SSRBase.h"
#include "foundation/SysUtils.h"

namespace {

// Returns the new rule so a test can set more fields on it.
TIgnoreSettingItem* AddRule(TIgnoreSettings& list, const std::string& dirName)
{
    TIgnoreSettingItem* r = list.Add();
    r->SetDirName(dirName);
    return r;
}

// The DirName of the rule found, or "-" for none.
std::string Nearest(const TIgnoreSettings& list, const std::string& dir)
{
    const TIgnoreSettingItem* r = list.FindItemOfNearestDirSettings(dir);
    return r ? r->DirName() : "-";
}

}  // namespace

TEST(IgnoreSettings, NearestRuleIsTheDeepestContainingDirectoryExactInCase)
{
    struct Case {
        std::vector<std::string> Rules;
        std::string Dir;
        std::string Expected;
    };
    const std::vector<std::string> web = {"/srv/web", "/srv/web/img"};
    // A rule contains a directory only when the match ends at a separator: "/srv/web" covers
    // "/srv/web/imgx" but not "/srv/webcam". A trailing slash on either side is ignored. Case must
    // match exactly, so "/srv/web/IMG/a" falls back to "/srv/web". The rule "/" contains every
    // path.
    const std::vector<Case> cases = {
        {web, "/srv/web/img/a", "/srv/web/img"},
        {web, "/srv/web/img", "/srv/web/img"},
        {web, "/srv/web/img/", "/srv/web/img"},
        {web, "/srv/web/css", "/srv/web"},
        {web, "/srv/web", "/srv/web"},
        {web, "/srv/web/", "/srv/web"},
        {web, "/srv/web/imgx", "/srv/web"},
        {web, "/srv/webcam", "-"},
        {web, "/srv", "-"},
        {web, "/srv/Web/css", "-"},
        {web, "/SRV/WEB/IMG/a", "-"},
        {web, "/srv/web/IMG/a", "/srv/web"},
        {{"/srv/web/img", "/srv/web"}, "/srv/web/img/a", "/srv/web/img"},  // order does not matter
        {{"/", "/srv/web"}, "/etc", "/"},
        {{"/", "/srv/web"}, "/", "/"},
        {{"/", "/srv/web"}, "/srv/web/x/y", "/srv/web"},
        {{"/srv/web/"}, "/srv/web/x", "/srv/web/"},
        {{"/srv/web/"}, "/srv/web", "/srv/web/"},
        {{"/srv/web/"}, "/srv/webcam", "-"},
        {{""}, "/srv/web", "-"},  // an empty name is not the root
        {{}, "/srv/web", "-"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.Dir);
        TIgnoreSettings list;
        for (const auto& r : tc.Rules) AddRule(list, r);
        EXPECT_EQ(Nearest(list, tc.Dir), tc.Expected);
    }
}

TEST(IgnoreSettings, EqualNamesResolveToTheFirstRule)
{
    TIgnoreSettings list;
    TIgnoreSettingItem* first = AddRule(list, "/srv/web");
    AddRule(list, "/srv/web/");
    AddRule(list, "/srv/web");
    // "/srv/web" and "/srv/web/" are equally deep for the nearest lookup, so the first added wins;
    // FindItemByName still tells them apart.
    EXPECT_EQ(list.FindItemOfNearestDirSettings("/srv/web/x"), first);
    EXPECT_EQ(list.FindItemByName("/srv/web"), first);
    EXPECT_EQ(list.FindItemByName("/srv/web/"), list.Items(1));
    // Paths on this system differ by case.
    EXPECT_EQ(list.FindItemByName("/SRV/WEB"), nullptr);
    EXPECT_EQ(list.FindItemByName("/srv"), nullptr);
}

TEST(IgnoreSettings, RulesSaveAndLoadThroughTheirSection)
{
    TIgnoreSettings list;
    TIgnoreSettingItem* r = AddRule(list, "/srv/web");
    r->IgnoreFiles().Add("*.log");
    r->IgnoreFiles().Add("index.html");
    r->SetIgnoreAll(true);
    r->SetAutoProtectNewFile(true);
    r->SetAutoProtectTime(EncodeTime(2, 0, 0, 0));
    AddRule(list, "/srv/web/img");

    TSSRSection parent;
    // Saving adds one child section named "IgnoreSettings" to the parent, with one subsection per
    // rule named by its index.
    list.SaveTo(&parent);
    ASSERT_EQ(parent.Count(), 1);
    TSSRSection* sec = parent.GetSection(0);
    EXPECT_EQ(sec->Name(), "IgnoreSettings");
    ASSERT_EQ(sec->Count(), 2);
    EXPECT_EQ(sec->GetSection(0)->Name(), "IgnoreSettings-Item0");
    EXPECT_EQ(sec->GetSection(1)->Name(), "IgnoreSettings-Item1");
    // Each file pattern is followed by "\r\n", including the last; a rule with no patterns stores
    // an empty string.
    EXPECT_EQ(sec->GetSection(0)->Values()->ReadString("IgnoreFiles", "?"), "*.log\r\nindex.html\r\n");
    EXPECT_EQ(sec->GetSection(1)->Values()->ReadString("IgnoreFiles", "?"), "");

    TIgnoreSettings loaded;
    loaded.LoadFrom(&parent);
    ASSERT_EQ(loaded.Count(), 2);
    const TIgnoreSettingItem* l = loaded.Items(0);
    EXPECT_EQ(l->DirName(), "/srv/web");
    EXPECT_EQ(l->IgnoreFiles().Items(), (std::vector<std::string>{"*.log", "index.html"}));
    EXPECT_TRUE(l->IgnoreAll());
    EXPECT_TRUE(l->AutoProtectNewFile());
    EXPECT_EQ(l->AutoProtectTime(), EncodeTime(2, 0, 0, 0));
    EXPECT_EQ(loaded.Items(1)->DirName(), "/srv/web/img");
    EXPECT_EQ(loaded.Items(1)->IgnoreFiles().Count(), 0);

    // Loading appends after the rules already there.
    loaded.LoadFrom(&parent);
    EXPECT_EQ(loaded.Count(), 4);
}

// Even an empty list writes its section, with no subsections and no values.
TEST(IgnoreSettings, EmptyListWritesAnEmptySectionAndLoadsNothing)
{
    TIgnoreSettings list;
    TSSRSection parent;
    list.SaveTo(&parent);
    ASSERT_EQ(parent.Count(), 1);
    EXPECT_EQ(parent.GetSection(0)->Name(), "IgnoreSettings");
    EXPECT_EQ(parent.GetSection(0)->Count(), 0);
    EXPECT_EQ(parent.GetSection(0)->Values()->Count(), 0);

    TIgnoreSettings loaded;
    loaded.LoadFrom(&parent);
    EXPECT_EQ(loaded.Count(), 0);
    TSSRSection none;
    loaded.LoadFrom(&none);  // no "IgnoreSettings" child
    EXPECT_EQ(loaded.Count(), 0);
}

TEST(IgnoreSettings, HandWrittenRuleSectionsLoadWhatIsPresent)
{
    TSSRSection parent;
    // The section name and the value names match in any case ("ignoresettings", "dirname",
    // "IGNOREALL").
    TSSRSection* sec = parent.AddSection("ignoresettings");
    // Any child name is a rule; missing values keep a new rule's defaults.
    TSSRSection* a = sec->AddSection("whatever");
    a->Values()->AddValue("dirname", std::string("/srv/a"));
    // Patterns split at "\n", "\r" and "\r\n" alike, giving four entries.
    a->Values()->AddValue("IgnoreFiles", std::string("one\ntwo\rthree\r\nfour"));
    // "yEs" reads as true, while "true" leaves IncludeSubDir false.
    a->Values()->AddValue("IGNOREALL", std::string("yEs"));
    a->Values()->AddValue("IncludeSubDir", std::string("true"));
    a->Values()->AddValue("AutoProtectTime", int32_t(5));  // not 8 bytes: 0
    // A subsection with no values still loads as a rule, with an empty DirName and default flags.
    sec->AddSection("empty");

    TIgnoreSettings list;
    list.LoadFrom(&parent);
    ASSERT_EQ(list.Count(), 2);
    const TIgnoreSettingItem* r = list.Items(0);
    EXPECT_EQ(r->DirName(), "/srv/a");
    EXPECT_EQ(r->IgnoreFiles().Items(), (std::vector<std::string>{"one", "two", "three", "four"}));
    EXPECT_TRUE(r->IgnoreAll());
    EXPECT_FALSE(r->IncludeSubDir());
    EXPECT_EQ(r->AutoProtectTime(), 0.0);
    EXPECT_FALSE(r->IgnoreFileNotExistInBackup());
    EXPECT_FALSE(r->IgnoreDirNotExistInBackup());
    EXPECT_FALSE(r->AutoProtectNewFile());
    const TIgnoreSettingItem* e = list.Items(1);
    EXPECT_EQ(e->DirName(), "");
    EXPECT_EQ(e->IgnoreFiles().Count(), 0);
    EXPECT_FALSE(e->IgnoreAll());
}

// CopyFrom(source, false) appends after the existing rules (2 + 3 = 5); CopyFrom(source, true)
// first removes them (3).
TEST(IgnoreSettings, CopyFromAppendsOrReplacesWithNewRules)
{
    TIgnoreSettings source;
    for (const char* d : {"/a", "/b", "/c"}) {
        TIgnoreSettingItem* r = AddRule(source, d);
        // d + 1 skips the leading '/', so "/a" gets the pattern "a.x".
        r->IgnoreFiles().Add(std::string(d + 1) + ".x");
        r->IgnoreFiles().Add("z");
        r->SetIncludeSubDir(true);
        r->SetIgnoreAll(true);
        r->SetIgnoreFileNotExistInBackup(true);
        r->SetIgnoreDirNotExistInBackup(true);
        r->SetAutoProtectNewFile(true);
        r->SetAutoProtectTime(0.75);
        r->SetAutoProtectExecuteDttm(45000.0);
    }

    TIgnoreSettings appended;
    AddRule(appended, "/old1");
    AddRule(appended, "/old2");
    appended.CopyFrom(source, false);
    ASSERT_EQ(appended.Count(), 5);
    EXPECT_EQ(appended.Items(0)->DirName(), "/old1");
    EXPECT_EQ(appended.Items(4)->DirName(), "/c");

    TIgnoreSettings replaced;
    AddRule(replaced, "/old");
    replaced.CopyFrom(source, true);
    ASSERT_EQ(replaced.Count(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const TIgnoreSettingItem* s = source.Items(i);
        const TIgnoreSettingItem* d = replaced.Items(i);
        // The copies are new objects with their own pattern lists, so adding "later" to the source
        // leaves the copy at two patterns.
        EXPECT_NE(d, s);
        EXPECT_EQ(d->DirName(), s->DirName());
        EXPECT_EQ(d->IgnoreFiles().Items(), s->IgnoreFiles().Items());
        EXPECT_TRUE(d->IncludeSubDir() && d->IgnoreAll() && d->IgnoreFileNotExistInBackup() &&
                    d->IgnoreDirNotExistInBackup() && d->AutoProtectNewFile());
        EXPECT_EQ(d->AutoProtectTime(), 0.75);
        EXPECT_EQ(d->AutoProtectExecuteDttm(), 0.0);  // run-time state is not copied
    }
    source.Items(0)->IgnoreFiles().Add("later");
    EXPECT_EQ(replaced.Items(0)->IgnoreFiles().Count(), 2);

    // A rule copied into keeps its own run-time stamp.
    TIgnoreSettingItem own;
    own.SetAutoProtectExecuteDttm(12.5);
    own.CopyFrom(*source.Items(1));
    EXPECT_EQ(own.AutoProtectExecuteDttm(), 12.5);
    EXPECT_EQ(own.DirName(), "/b");
}

// AutoProtectDueTime puts the rule's time of day on the date of now: at 09:00 on the 10th it gives
// 02:00 on the 10th. The rule is due from that moment, unless it already ran at or after it; after
// a run at 02:01 on the 10th it is next due at 02:00 on the 11th. With AutoProtectNewFile off, it
// is never due.
TEST(IgnoreSettings, DailyAutomaticProtectionIsDueOncePerDayAfterItsTime)
{
    TIgnoreSettingItem r;
    r.SetAutoProtectNewFile(true);
    // The date part is whatever the picker held; only the time of day counts.
    r.SetAutoProtectTime(EncodeDateTime(2019, 7, 1, 2, 0, 0, 0));
    const auto at = [](int day, int h, int m) { return EncodeDateTime(2024, 1, day, h, m, 0, 0); };

    EXPECT_EQ(r.AutoProtectDueTime(at(10, 9, 0)), at(10, 2, 0));
    EXPECT_FALSE(r.IsAutoProtectDue(at(10, 1, 59)));
    EXPECT_TRUE(r.IsAutoProtectDue(at(10, 2, 0)));
    EXPECT_TRUE(r.IsAutoProtectDue(at(10, 9, 0)));  // after a start later that day

    r.SetAutoProtectExecuteDttm(at(10, 2, 1));
    EXPECT_FALSE(r.IsAutoProtectDue(at(10, 2, 2)));
    EXPECT_FALSE(r.IsAutoProtectDue(at(10, 23, 59)));
    EXPECT_FALSE(r.IsAutoProtectDue(at(11, 1, 0)));
    EXPECT_TRUE(r.IsAutoProtectDue(at(11, 2, 0)));

    r.SetAutoProtectNewFile(false);
    r.SetAutoProtectExecuteDttm(0);
    EXPECT_FALSE(r.IsAutoProtectDue(at(11, 2, 0)));
}

namespace {

// A rule's daily check as the save-log ticks make it: at :10 past every minute of each span
// (wall-clock time: a DST change shows as a jump of the ticks), the run started when due.
struct TDailyCase {
    const char* What;
    TDateTime Time;                                        // AutoProtectTime
    std::vector<std::pair<TDateTime, TDateTime>> Spans;    // first and last tick of each span
    std::vector<TDateTime> Runs;                           // the ticks that start a run
};

// Steps one minute (1/1440 of a day) from each span's first tick to its last; the half-minute
// slack keeps the last tick despite floating-point error. The first tick of all spans is passed as
// the start time, and each run stamps AutoProtectExecuteDttm as a real run would.
std::vector<TDateTime> DailyRuns(const TDailyCase& c)
{
    TIgnoreSettingItem r;
    r.SetAutoProtectNewFile(true);
    r.SetAutoProtectTime(c.Time);
    std::vector<TDateTime> runs;
    const double minute = 1.0 / 1440;
    const TDateTime since = c.Spans.front().first;
    for (const auto& [first, last] : c.Spans)
        for (int i = 0; first + i * minute <= last + minute / 2; ++i) {
            const TDateTime now = first + i * minute;
            if (!r.IsAutoProtectDue(now, since)) continue;
            r.SetAutoProtectExecuteDttm(now);
            runs.push_back(now);
        }
    return runs;
}

std::string Texts(const std::vector<TDateTime>& Times)
{
    std::string s;
    // The times are compared as text, so a failure shows readable times.
    for (TDateTime t : Times) s += FormatDateTime("yyyy-mm-dd hh:nn:ss", t) + "; ";
    return s;
}

}  // namespace

TEST(IgnoreSettings, DailyRunStartsAtTheFirstCheckAtOrAfterItsTimeOnceADay)
{
    const auto at = [](int month, int day, int h, int m, int s) { return EncodeDateTime(2026, month, day, h, m, s, 0); };
    // Times of day carry an unrelated date, since only the time of day counts.
    const auto time = [](int h, int m, int s) { return EncodeDateTime(2019, 7, 1, h, m, s, 0); };
    // Trace of the first case: ticks fall at :10, so 02:00:00 is first reached at 02:00:10 on 3/5;
    // that run is stamped and the next is 02:00:10 on 3/6, while 3/7 stops at 00:00:10. A time of
    // 23:59:59 likewise first runs at 00:00:10 next day. When checks stop before the time and
    // resume the next morning, the first tick back runs it. When the clock goes back, 02:30:10
    // comes twice but runs once. When it jumps past 02:30, the first tick after the jump runs it.
    const std::vector<TDailyCase> cases = {
        {"02:00 while protecting for two days", time(2, 0, 0), {{at(3, 5, 1, 30, 10), at(3, 7, 0, 0, 10)}},
         {at(3, 5, 2, 0, 10), at(3, 6, 2, 0, 10)}},
        {"midnight, started at noon: at once, then just after each midnight", time(0, 0, 0),
         {{at(3, 5, 12, 0, 10), at(3, 7, 0, 0, 10)}},
         {at(3, 5, 12, 0, 10), at(3, 6, 0, 0, 10), at(3, 7, 0, 0, 10)}},
        {"02:00, started after it: at once, then at 02:00", time(2, 0, 0), {{at(3, 5, 9, 0, 10), at(3, 6, 12, 0, 10)}},
         {at(3, 5, 9, 0, 10), at(3, 6, 2, 0, 10)}},
        {"a tick on the very second runs it there, not again after midnight", time(23, 59, 10),
         {{at(3, 5, 23, 0, 10), at(3, 6, 12, 0, 10)}}, {at(3, 5, 23, 59, 10)}},
        {"the last minute: the first tick of the next day", time(23, 59, 30), {{at(3, 5, 23, 0, 10), at(3, 7, 12, 0, 10)}},
         {at(3, 6, 0, 0, 10), at(3, 7, 0, 0, 10)}},
        {"the last second", time(23, 59, 59), {{at(3, 5, 22, 0, 10), at(3, 6, 12, 0, 10)}}, {at(3, 6, 0, 0, 10)}},
        {"the last minute, checks stopped over midnight and back later", time(23, 59, 30),
         {{at(3, 5, 23, 0, 10), at(3, 5, 23, 30, 10)}, {at(3, 6, 9, 0, 10), at(3, 6, 12, 0, 10)}}, {at(3, 6, 9, 0, 10)}},
        {"the clock goes forward over the time", time(2, 30, 0),
         {{at(3, 29, 1, 0, 10), at(3, 29, 1, 59, 10)}, {at(3, 29, 3, 0, 10), at(3, 30, 3, 0, 10)}},
         {at(3, 29, 3, 0, 10), at(3, 30, 2, 30, 10)}},
        {"the clock goes back over the time: once", time(2, 30, 0),
         {{at(10, 25, 1, 0, 10), at(10, 25, 2, 59, 10)}, {at(10, 25, 2, 0, 10), at(10, 25, 12, 0, 10)}},
         {at(10, 25, 2, 30, 10)}},
    };
    // Each case's expected runs are compared with the simulated ones, and a failure is labelled
    // with the case's name.
    for (const TDailyCase& c : cases) EXPECT_EQ(Texts(DailyRuns(c)), Texts(c.Runs)) << c.What;
}
