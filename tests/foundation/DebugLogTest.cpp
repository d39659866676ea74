/*
 * Tests the debug log: which of a sink, stderr or a log file receive lines, the header written
 * before the first entry after each opening, code-page conversion, whole entries under eight
 * writer threads, refusal to write through a symbolic link, and the text helpers for numbers,
 * exception records, version notes and the module list. The fixture points the log at a temporary
 * file, collects sink output under a mutex and pins the clock to one fixed instant, so every
 * expected timestamp is the same; TearDown undoes each setting. Crash handling is checked in child
 * processes started from the crash probe, whose wait status and log file are inspected afterwards.
 */
#include "foundation/DebugLog.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <regex>
#include <string>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/SysUtils.h"
#include "platform/ProcessInfo.h"
#include "platform/Text.h"
#include "platform/VersionNote.h"
#include "support/TestSupport.h"

// The process environment, copied entry by entry in RunProbe so a child can get its own TZ while
// inheriting everything else.
extern char** environ;

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

// Counts non-overlapping occurrences, since each search resumes past the previous match: "aa" in
// "aaa" counts 1. The needle must be non-empty, as an empty one is found at the same position
// again and again.
size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
    return n;
}

// The log file name, sink, clock and code page are logger settings that outlive a test, so each
// one set here or in a test body is reset in TearDown.
class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogFile = Dir / "debug.log";
        SetDebugLogFileName(LogFile);
        // The sink may be called from several threads at once (see
        // EightThreadsNeverInterleaveEntries), hence the lock around the vector.
        SetDebugOutputSink([this](const std::string& s) {
            std::lock_guard<std::mutex> guard(OutputLock);
            Output.push_back(s);
        });
        SetClock({[] { return EncodeDateTime(2024, 5, 6, 7, 8, 9, 0); }, nullptr});
    }
    void TearDown() override
    {
        // Logging goes off before closing: a line logged after CloseDebugLog while logging is on
        // opens the file again, as HeaderPrecedesOnlyTheFirstEntryAfterOpening relies on.
        g_DebugLogEnabled = false;
        CloseDebugLog();
        SetDebugLogFileName("debug.log");
        SetDebugLogMainWindowCaption("");
        SetDebugOutputSink(nullptr);
        ResetClock();
        platform::SetAnsiCodePage("");
    }

    TempDir Dir;
    std::string LogFile;
    std::mutex OutputLock;
    std::vector<std::string> Output;
};

// With file logging off, the exception and error handlers, given a record, an error code and a
// thrown exception, leave neither sink output nor a file; only the plain DebugOutput line reaches
// the sink.
TEST_F(DebugLogTest, FileLoggingOffSendsOnlyTheDebuggerOutput)
{
    DebugOutput("x");
    TExceptionRecord record;
    record.ExceptionCode = 11;
    DebugExceptClsProc(record);
    DebugErrorProc(6, 0x1234);
    DebugExceptProc(std::make_exception_ptr(Exception("boom")), 0);

    EXPECT_EQ(Output, std::vector<std::string>{"x"});
    EXPECT_FALSE(testsupport::Exists(LogFile));
}

// Stderr replaced for one test, and TARNHOLD_DEBUG_OUTPUT as the test sets it; both put back after.
class TStderrAs {
public:
    // The current stderr is duplicated before being replaced, so the destructor can put back the
    // same open file; Fd stays owned by the caller, who closes it.
    explicit TStderrAs(int Fd) : FSaved(::dup(2)) { ::dup2(Fd, 2); }
    ~TStderrAs()
    {
        ::dup2(FSaved, 2);
        ::close(FSaved);
    }
    // A null value removes the variable, which is a different case from setting it to any string.
    void SetVariable(const char* Value)
    {
        if (Value)
            FEnv.Set(cVariable, Value);
        else
            FEnv.Unset(cVariable);
    }
    static constexpr const char* cVariable = "TARNHOLD_DEBUG_OUTPUT";

private:
    int FSaved;
    testsupport::EnvGuard FEnv;
};

// What came out of a non-blocking reading end so far.
std::string Drain(int Fd)
{
    std::string got;
    char buf[512];
    // Stops at the first read that returns 0 or -1; on a non-blocking end with nothing left, read
    // fails with EAGAIN, so this never waits.
    for (ssize_t n; (n = ::read(Fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
}

TEST_F(DebugLogTest, DebuggerOutputIsOneLineOnStderrWhenAskedFor)
{
    // Without a sink, whether output is wanted depends only on stderr and the variable.
    SetDebugOutputSink(nullptr);
    const std::string capture = Dir / "stderr";
    const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    {
        TStderrAs err(fd);
        err.SetVariable("1");
        // Where stderr goes is looked at again within a fraction of a second.
        ASSERT_TRUE(testsupport::WaitUntil([] { return DebugOutputWanted(); }, 2000));
        DebugOutput("(act)first");
        DebugOutput("second");
    }
    ::close(fd);
    // Stderr lines carry no timestamp and end in a bare LF, unlike file entries; stderr was
    // restored when the guard left scope, so nothing more can reach the file once it is read.
    EXPECT_EQ(ReadFile(capture), "(act)first\nsecond\n");
}

TEST_F(DebugLogTest, StderrTakesTheDebuggerOutputOnlyAsATerminalOrWhenAskedFor)
{
    // A sink alone makes output wanted (checked at the end of this test), so it is removed for the
    // stderr cases to count.
    SetDebugOutputSink(nullptr);
    // A terminal: the other end of a pseudo-terminal, read from its master.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // O_NOCTTY keeps the slave from becoming this process's controlling terminal.
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    // A pipe that is read, as a desktop session's or a unit's journal reads it.
    int pipe[2];
    // Both pipe ends are non-blocking, so Drain returns at once when nothing has been written.
    ASSERT_EQ(::pipe2(pipe, O_NONBLOCK | O_CLOEXEC), 0);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);

    // Takes is the answer DebugOutputWanted must give; the cases show that a terminal takes output
    // whatever the variable says, a pipe only when it is "1", and /dev/null not even then.
    struct TCase {
        const char* What;
        int Stderr;        // what stderr is
        int Reader;        // where what was written there is read, or -1
        const char* Variable;
        bool Takes;
    };
    // Each case answers otherwise than the one before, so that waiting for its answer waits for
    // stderr to be looked at again.
    const std::vector<TCase> cases = {
        {"a terminal", terminal, master, nullptr, true},
        {"a pipe", pipe[1], pipe[0], nullptr, false},
        {"a pipe, asked for", pipe[1], pipe[0], "1", true},
        {"a pipe, the variable not 1", pipe[1], pipe[0], "0", false},
        {"a terminal, the variable not 1", terminal, master, "0", true},
        {"/dev/null, asked for", null, -1, "1", false},
        {"a pipe, asked for again", pipe[1], pipe[0], "1", true},
    };
    {
        // Stderr starts as /dev/null so the test's own stderr is saved once; each case then writes
        // over descriptor 2 directly, and the guard restores the saved one at the end.
        TStderrAs err(null);
        for (const TCase& c : cases) {
            ::dup2(c.Stderr, 2);
            err.SetVariable(c.Variable);
            // The wait is needed because the logger looks at stderr again only from time to time;
            // a case whose answer matched the previous one could pass before that look.
            ASSERT_TRUE(testsupport::WaitUntil([&] { return DebugOutputWanted() == c.Takes; }, 2000)) << c.What;
            DebugOutput(std::string("line for ") + c.What);
            // /dev/null has no reading end, so only the answer is checked for it.
            if (c.Reader < 0) continue;
            // A terminal turns the line's end into CR LF.
            std::string got;
            // Each poll appends what has arrived; a case that does not take output stops waiting
            // at once, because no line is expected, and the final Drain collects any remainder.
            testsupport::WaitUntil([&] { return (got += Drain(c.Reader)).find('\n') != std::string::npos || !c.Takes; }, 2000);
            got += Drain(c.Reader);
            // For a case that does not take output this checks that the line is absent from what
            // was read.
            EXPECT_EQ(got.find(std::string("line for ") + c.What) != std::string::npos, c.Takes) << c.What << ": " << got;
        }
        // File logging and a sink take every line wherever stderr goes.
        ::dup2(null, 2);
        // Back to /dev/null and no variable, so the answer is false again before file logging and
        // the sink are each tried alone.
        err.SetVariable(nullptr);
        ASSERT_TRUE(testsupport::WaitUntil([] { return !DebugOutputWanted(); }, 2000));
        g_DebugLogEnabled = true;
        // No wait here: file logging or a sink makes the answer true at once, not at the next look
        // at stderr.
        EXPECT_TRUE(DebugOutputWanted());
        g_DebugLogEnabled = false;
        SetDebugOutputSink([](const std::string&) {});
        EXPECT_TRUE(DebugOutputWanted());
        SetDebugOutputSink(nullptr);
    }
    // Closed only after the guard has put the original stderr back.
    for (int fd : {master, terminal, pipe[0], pipe[1], null}) ::close(fd);
}

TEST_F(DebugLogTest, HeaderPrecedesOnlyTheFirstEntryAfterOpening)
{
    g_DebugLogEnabled = true;
    DebugOutput("one");
    DebugOutput("two");
    CloseDebugLog();  // as at the next start of the program
    DebugOutput("three");

    const std::string text = ReadFile(LogFile);
    // The expected header is built from the same platform calls. Memory is shown in KiB:
    // 8589934592 bytes >> 10 gives 8388608, printed as "8,388,608Kb". The header opens with CR LF
    // and ends with a blank line.
    const std::string header = "\r\n" + platform::SystemVersionText() +
                               "\r\nMemory Available to Windows: " +
                               FormatThousands(static_cast<int64_t>(platform::TotalPhysicalMemory() >> 10), ",") +
                               "Kb\r\nExe Name : " + platform::ExecutablePath() +
                               "\r\nDebug Log Opened 2024-05-06 07:08:09\r\n\r\n";
    EXPECT_EQ(text, header + "2024-05-06 07:08:09 one\r\n2024-05-06 07:08:09 two\r\n" + header +
                        "2024-05-06 07:08:09 three\r\n");
    // The sink gets each message without timestamp, alongside the file entries.
    EXPECT_EQ(Output, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(DebugLogTest, HeaderNamesTheMainWindowOnceThereIsOne)
{
    // Before a caption is set the header has no "Programm Name" line; afterwards it sits between
    // the memory line and the "Exe Name" line.
    EXPECT_EQ(GetDebugLogHeader().find("Programm Name : "), std::string::npos);
    SetDebugLogMainWindowCaption("Tarnhold");
    const std::string header = GetDebugLogHeader();
    EXPECT_NE(header.find("Kb\r\nProgramm Name : Tarnhold\r\nExe Name : "), std::string::npos) << header;
}

TEST_F(DebugLogTest, EntriesAreWrittenInTheAnsiCodePage)
{
    platform::SetAnsiCodePage("BIG5");
    g_DebugLogEnabled = true;
    WriteDebugLog("\xE6\xB8\xAC\xE8\xA9\xA6");  // 測試
    const std::string text = ReadFile(LogFile);
    // The file must hold the bytes converted to the set code page after the timestamp, not the
    // bytes passed in.
    EXPECT_NE(text.find("2024-05-06 07:08:09 \xB4\xFA\xB8\xD5\r\n"), std::string::npos);
}

TEST_F(DebugLogTest, EightThreadsNeverInterleaveEntries)
{
    g_DebugLogEnabled = true;
    constexpr int kThreads = 8;
    constexpr int kEntries = 200;
    // Each entry is over 500 characters, so any interleaving of two writers would break a line the
    // regex below rejects.
    const std::string filler(500, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &filler] {
            for (int i = 0; i < kEntries; ++i) DebugOutput("T" + std::to_string(t) + "-" + std::to_string(i) + filler);
        });
    for (auto& th : threads) th.join();

    const std::string text = ReadFile(LogFile);
    // The search starts past the header's leading CR LF; the first blank line ends the header, and
    // +4 lands on the first entry.
    const size_t body = text.find("\r\n\r\n", 2) + 4;
    // Exactly one header proves the file was opened once, even though eight threads wrote their
    // first entries concurrently.
    ASSERT_EQ(CountOf(text, "Debug Log Opened "), 1u);
    std::vector<int> next(kThreads, 0);
    // Exactly 500 x's are required, so a line with another entry's text spliced in fails to match.
    const std::regex line("2024-05-06 07:08:09 T([0-9])-([0-9]+)x{500}");
    size_t pos = body;
    int lines = 0;
    while (pos < text.size()) {
        const size_t end = text.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        std::smatch m;
        const std::string one = text.substr(pos, end - pos);
        ASSERT_TRUE(std::regex_match(one, m, line)) << one.substr(0, 80);
        const int t = std::stoi(m[1]);
        // Each thread's numbers must appear as 0, 1, 2 and so on, so one thread's entries also
        // keep their order.
        EXPECT_EQ(std::stoi(m[2]), next[static_cast<size_t>(t)]++);
        ++lines;
        pos = end + 2;
    }
    // 8 threads times 200 entries gives 1600 lines, none lost.
    EXPECT_EQ(lines, kThreads * kEntries);
}

TEST_F(DebugLogTest, LogIsNotWrittenThroughASymbolicLink)
{
    const std::string target = Dir / "elsewhere";
    testsupport::WriteFile(target, "keep");
    ASSERT_EQ(::symlink(target.c_str(), LogFile.c_str()), 0);
    g_DebugLogEnabled = true;
    DebugOutput("line");
    // The target keeps its content, so nothing was written through the link, while the sink still
    // receives the line.
    EXPECT_EQ(ReadFile(target), "keep");
    EXPECT_EQ(Output, std::vector<std::string>{"line"});
}

// Groups of three digits from the right, with the sign kept outside the groups; INT64_MIN, whose
// magnitude 9223372036854775808 is above INT64_MAX, must still come out whole. The separator may
// be several characters or empty.
TEST(FormatThousandsTest, GroupsDigitsFromTheRight)
{
    const struct {
        int64_t Value;
        const char* Separator;
        const char* Text;
    } cases[] = {
        {0, ",", "0"},
        {100, ",", "100"},
        {999, ",", "999"},
        {1000, ",", "1,000"},
        {123456, ",", "123,456"},
        {1234567, ",", "1,234,567"},
        {-1, ",", "-1"},
        {-999, ",", "-999"},
        {-1000, ",", "-1,000"},
        {-123456, ",", "-123,456"},
        {INT64_MIN, ",", "-9,223,372,036,854,775,808"},
        {1234567, " ' ", "1 ' 234 ' 567"},
        {1234567, "", "1234567"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatThousands(c.Value, c.Separator), c.Text) << c.Value;
}

TEST(FormatExceptionRecordTest, LinesFollowTheRecord)
{
    TExceptionRecord nested;
    nested.ExceptionCode = 0xC0000005u;
    nested.ExceptionAddress = 0xABCDEF12345;

    TExceptionRecord record;
    record.ExceptionCode = 11;
    record.ExceptionFlags = 2;
    record.ExceptionAddress = 0x401a2b;
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = 1;
    record.ExceptionInformation[1] = 0xdeadbeef;
    record.ExceptionRecord = &nested;

    // The code is printed in decimal and unsigned (0xC0000005 gives 3221225477), flags and
    // parameters as eight uppercase hex digits, addresses with at least eight: 0x401a2b becomes
    // 0x00401A2B while 0xABCDEF12345 keeps all eleven digits. The nested record, given no
    // parameters, contributes only its three lines after "Next Exception Record".
    EXPECT_EQ(FormatExceptionRecord(record),
              "Exception Code - 11\r\n"
              "Exception Flags - 0x00000002\r\n"
              "Exception Address - 0x00401A2B\r\n"
              "Number Parameters - 2\r\n"
              "Parameter 0 - 0x00000001\r\n"
              "Parameter 1 - 0xDEADBEEF\r\n"
              "Next Exception Record\r\n"
              "Exception Code - 3221225477\r\n"
              "Exception Flags - 0x00000000\r\n"
              "Exception Address - 0xABCDEF12345\r\n");

    // A count beyond the record's room prints what the record holds.
    TExceptionRecord wild;
    wild.NumberParameters = 1000;
    // With 1000 asked for, the line reports 15, the number of parameter slots the record has.
    EXPECT_NE(FormatExceptionRecord(wild).find("Number Parameters - 15\r\n"), std::string::npos);
}

// Every note gets the same single string table, keyed "040404B0", whatever translations are
// passed, so lookups succeed only when the first translation names that key.
platform::TVersionNote Note(std::vector<platform::TVersionTranslation> translations)
{
    platform::TVersionNote note;
    note.Translations = std::move(translations);
    note.StringTables.push_back({"040404B0", {{"FileVersion", "1.2.3.4"}, {"LegalTrademarks", "TM"}, {"Comments", ""}}});
    return note;
}

TEST(VersionBlockTest, StringsComeFromTheFirstTranslation)
{
    const auto note = Note({{0x0404, 0x04B0}, {0x0409, 0x04E4}});
    // The key is language then code page, each as four uppercase hex digits, from the first pair
    // only: {0x0404, 0x04B0} gives "040404B0".
    EXPECT_EQ(GetVersionTranslation(note), "040404B0");
    EXPECT_EQ(GetVersionString(note, "FileVersion"), "1.2.3.4");
    EXPECT_EQ(GetVersionString(note, "LegalTradeMarks"), "TM");  // names match without regard to case
    // A name missing from the table gives an empty string.
    EXPECT_EQ(GetVersionString(note, "CompanyName"), "");

    const auto bare = Note({});
    // With no translations there is no key, so even a name present in the table is not found.
    EXPECT_EQ(GetVersionTranslation(bare), "");
    EXPECT_EQ(GetVersionString(bare, "FileVersion"), "");

    const auto other = Note({{0x0409, 0x04B0}});
    // The first translation gives "040904B0", which has no table; there is no fallback to another
    // table.
    EXPECT_EQ(GetVersionString(other, "FileVersion"), "");
}

TEST(ModuleListTest, ListsMappedFilesWithTheirVersionLines)
{
    const std::string text = GetModuleListText();
    // "--- Heap List ---\r\n" is 17 + 2 = 19 characters, checked as the list's very end.
    ASSERT_EQ(text.rfind("--- Modules ---\r\n", 0), 0u);
    ASSERT_GE(text.size(), 19u);
    EXPECT_EQ(text.substr(text.size() - 19), "--- Heap List ---\r\n");

    const std::string exe = platform::ExecutablePath();
    const std::string name = exe.substr(exe.rfind('/') + 1);
    // The lazy (.*\r\n)*? groups let other version lines sit between the expected ones; a blank
    // line closes each module's block.
    const std::regex ours("Module : " + name + "\r\nExe Path : " + exe +
                          "\r\nBase Addr : 0x[0-9A-F]{8,16}\r\nBase Size : [0-9]{1,3}(,[0-9]{3})*\r\n"
                          "Company Name : [^\r]+\r\nProduct Name : Tarnhold\r\n(.*\r\n)*?"
                          "File Version : " TARNHOLD_PROJECT_VERSION "\r\n(.*\r\n)*?\r\n");
    EXPECT_TRUE(std::regex_search(text, ours)) << text.substr(0, 800);

    // A system library has no version note: its four lines and the blank line only.
    const std::regex libc("Module : libc\\.so\\.6\r\nExe Path : [^\r]+\r\nBase Addr : 0x[0-9A-F]+\r\n"
                          "Base Size : [0-9,]+\r\n\r\n");
    EXPECT_TRUE(std::regex_search(text, libc));
}

// InitDebugLog installs a SA_SIGINFO handler for SIGSEGV and a terminate handler, and names the
// log after the executable's directory; DoneDebugLog restores both handlers and clears the name.
TEST(DebugLogHooksTest, InstalledAtInitialisationAndPutBackAtTheEnd)
{
    struct sigaction before {};
    ::sigaction(SIGSEGV, nullptr, &before);
    const std::terminate_handler terminateBefore = std::get_terminate();

    InitDebugLog();
    struct sigaction during {};
    ::sigaction(SIGSEGV, nullptr, &during);
    EXPECT_TRUE(during.sa_flags & SA_SIGINFO);
    EXPECT_NE(reinterpret_cast<void*>(during.sa_sigaction), reinterpret_cast<void*>(before.sa_sigaction));
    EXPECT_NE(std::get_terminate(), terminateBefore);
    EXPECT_EQ(GetDebugLogFileName(), platform::ExecutableDir() + "debug.log");

    DoneDebugLog();
    struct sigaction after {};
    ::sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(reinterpret_cast<void*>(after.sa_sigaction), reinterpret_cast<void*>(before.sa_sigaction));
    EXPECT_EQ(std::get_terminate(), terminateBefore);
    EXPECT_EQ(GetDebugLogFileName(), "");
    // A plain TEST has no TearDown, so the default name is put back here for later tests.
    SetDebugLogFileName("debug.log");
}

// Runs the crash probe; returns its wait status.
int RunProbe(const std::string& mode, const std::string& logFile, const char* timeZone = nullptr)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TZ=", 3) != 0 || !timeZone) env.push_back(*e);
    if (timeZone) env.push_back(std::string("TZ=") + timeZone);
    std::vector<char*> envp;
    // The strings in env and args outlive the spawn, so their data pointers stay valid for it.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout and stderr go to /dev/null, so nothing it prints reaches the test's
    // output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {TARNHOLD_CRASH_PROBE, mode, logFile};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, TARNHOLD_CRASH_PROBE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // Retries a wait interrupted by a signal, so the child's status is never lost.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerOwnsSignals = true;  // its own handler reports and exits instead
#else
constexpr bool kSanitizerOwnsSignals = false;
#endif

TEST(CrashReportTest, ChildLeavesAReportAndDiesAsItWould)
{
    const struct {
        const char* Mode;
        int Signal;
        std::vector<std::string> Texts;
    } cases[] = {
        {"segv", SIGSEGV, {"Exception Code - 11\r\nException Flags - 0x00000001\r\nException Address - 0x",
                           "Number Parameters - 1\r\nParameter 0 - 0x00000000\r\n--- Modules ---\r\n"}},
        {"abort", SIGABRT, {"\r\nError Proc\r\nErrorCode : 6\r\nErrorAddr : 0x"}},
        {"throw", SIGABRT, {"\r\nException\r\nClass Name : EInOutError\r\nExcept Addr : 0x00000000\r\n\r\n",
                            " Excpetion Message : probe failure\r\n\r\n", "\r\nError Proc\r\nErrorCode : 6\r\n"}},
    };
    const std::string probe = TARNHOLD_CRASH_PROBE;
    const std::string probeName = probe.substr(probe.rfind('/') + 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mode);
        TempDir dir;
        const std::string log = dir / "debug.log";
        const int status = RunProbe(c.Mode, log);
        // Under a sanitizer the child's way of ending is not checked, only its log.
        if (!kSanitizerOwnsSignals) {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.Signal);
        }
        const std::string text = ReadFile(log);
        // A single header shows the report went into the log already opened for "probe started".
        EXPECT_EQ(CountOf(text, "Debug Log Opened "), 1u);
        EXPECT_NE(text.find(" probe started\r\n"), std::string::npos);
        for (const auto& t : c.Texts) EXPECT_NE(text.find(t), std::string::npos) << t << "\n---\n" << text;
        // The probe carries its own version note, so its block also has File Description and
        // Comments lines.
        const std::regex module("Module : " + probeName + "\r\nExe Path : " + probe +
                                "\r\nBase Addr : 0x[0-9A-F]+\r\nBase Size : [0-9,]+\r\n"
                                "Company Name : [^\r]+\r\nProduct Name : Tarnhold\r\n"
                                "File Description : Crash probe\r\n(.*\r\n)*?"
                                "File Version : " TARNHOLD_PROJECT_VERSION "\r\n(.*\r\n)*?"
                                "Comments : test program\r\n\r\n");
        EXPECT_TRUE(std::regex_search(text, module)) << text;
        // 21 characters: the 19-character heap list line plus the blank line ending the report.
        EXPECT_EQ(text.substr(text.size() - 21), "--- Heap List ---\r\n\r\n");
    }
}

TEST(CrashReportTest, TwoThreadsFaultingAtOnceLeaveAWholeReport)
{
    // The second fault must not end the process while the first report is still being made.
    for (int run = 0; run < 10; ++run) {
        // A run is repeated ten times because two faults coincide only on some runs.
        SCOPED_TRACE(run);
        TempDir dir;
        const std::string log = dir / "debug.log";
        const int status = RunProbe("segv2", log);
        if (!kSanitizerOwnsSignals) {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), SIGSEGV);
        }
        const std::string text = ReadFile(log);
        EXPECT_NE(text.find("Exception Code - 11\r\n"), std::string::npos) << text;
        // Guards the substr below against a log shorter than the expected ending.
        ASSERT_GE(text.size(), 21u);
        EXPECT_EQ(text.substr(text.size() - 21), "--- Heap List ---\r\n\r\n");
    }
}

TEST(CrashReportTest, ReportAsFirstEntryCarriesTheHeaderInLocalTime)
{
    TempDir dir;
    const std::string log = dir / "debug.log";
    // The clock the report reads: time() reads a coarser one, which may still be in the
    // previous second when the report's is in the next.
    const auto seconds = [] {
        struct timespec ts {};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<double>(ts.tv_sec);
    };
    const double before = seconds();
    RunProbe("bare-segv", log, "CST-8");  // eight hours east of UTC, without a zone file
    const double after = seconds();
    const std::string text = ReadFile(log);

    // Regex metacharacters in the version text are escaped so it matches literally.
    const std::regex layout("\r\n" + std::regex_replace(platform::SystemVersionText(), std::regex("[.^$|()\\[*+?{}]"), "\\$&") +
                            "\r\nMemory Available to Windows: [0-9,]+Kb\r\nExe Name : " TARNHOLD_CRASH_PROBE
                            "\r\nDebug Log Opened ([0-9-]{10} [0-9:]{8})\r\n\r\n([0-9-]{10} [0-9:]{8}) "
                            "Exception Code - 11\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, layout)) << text.substr(0, 400);
    // The report's header is the first thing in the file.
    EXPECT_EQ(m.position(0), 0);
    // The header's opening time equals the first entry's timestamp.
    EXPECT_EQ(m[1], m[2]);
    // As UTC + 8 h, between the two readings of the clock.
    const std::string stamp = m[1];
    int y, mo, d, h, mi, s;
    ASSERT_EQ(std::sscanf(stamp.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s), 6);
    // Whole seconds: the day fraction is off by a microsecond either way.
    const double unix = std::round((EncodeDateTime(y, mo, d, h, mi, s, 0) - UnixDateDelta) * 86400.0) - 8 * 3600.0;
    // One second of slack on each side absorbs the rounding and the coarser clocks.
    EXPECT_GE(unix, before - 1);
    EXPECT_LE(unix, after + 1);
}

// With file logging off in the child, the hooks let it die by the same signal and leave no log
// file.
TEST(CrashReportTest, WithFileLoggingOffTheHooksOnlyPassOn)
{
    const struct {
        const char* Mode;
        int Signal;
    } cases[] = {{"off-segv", SIGSEGV}, {"off-abort", SIGABRT}, {"off-throw", SIGABRT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mode);
        TempDir dir;
        const int status = RunProbe(c.Mode, dir / "debug.log");
        if (!kSanitizerOwnsSignals) {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.Signal);
        }
        EXPECT_FALSE(testsupport::Exists(dir / "debug.log"));
    }
}

TEST(CrashReportTest, OrdinaryEndWritesNoReport)
{
    TempDir dir;
    const std::string log = dir / "debug.log";
    const int status = RunProbe("exit", log);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string text = ReadFile(log);
    // "probe started\r\n" is 15 characters; an ordinary exit leaves that line last and no module
    // list.
    EXPECT_EQ(text.substr(text.size() - 15), "probe started\r\n");
    EXPECT_EQ(text.find("--- Modules ---"), std::string::npos);
}

}  // namespace
