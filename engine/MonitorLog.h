#pragma once
// The change log: one record per handled change, newest first, under a lock of its own; saved as
// "Monitor.log", mailed, exported as CSV and shown page by page by the console.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SyncObjs.h"
#include "foundation/SysUtils.h"
#include "foundation/TObject.h"

// The nine fields of a record, as they were inserted.
struct TMonitorLogRecord {
    std::string Name;           // WatchName of the protected directory
    std::string Time;           // capture time, "yyyy-mm-dd hh:nn:ss"
    std::string AlterResource;  // full path; for a rename the old one
    std::string IsDir;          // "0" or "1"
    std::string Action;         // the action digit
    std::string ProtectStatus;  // "1" monitoring, "2" protecting
    std::string ReverseStatus;  // "-1", "0" or "1"
    std::string Desc;
    std::string SuspiciousIP;   // ", "-separated; empty in a record of eight fields

    bool operator==(const TMonitorLogRecord&) const = default;
};

class TMonitorLog : public TObject {
public:
    TMonitorLog();
    ~TMonitorLog() override;
    TMonitorLog(const TMonitorLog&) = delete;
    TMonitorLog& operator=(const TMonitorLog&) = delete;

    // Inserts a record at Index (0 = top, Count = end); EListError outside 0..Count.
    void InsertLog(int Index, const std::string& Name, const std::string& Time, const std::string& AlterResource,
                   const std::string& IsDir, const std::string& Action, const std::string& ProtectStatus,
                   const std::string& ReverseStatus, const std::string& Desc, const std::string& SuspiciousIP);
    // The number of records; read without the lock, so it may miss an insertion under way.
    int Count() const { return FCount.load(std::memory_order_acquire); }
    // A record was inserted since the last save.
    bool IsEdit() const;

    // Replaces every record by the lines of the file; raises the file error, records unchanged.
    void LoadFromFile(const std::string& FileName);
    // Writes every record, whole or not at all, in the encoding the loaded file had (ANSI when
    // none was loaded); IsEdit becomes False unless a record was inserted meanwhile. The records
    // are taken under the lock, the file is written outside it. Unless one came meanwhile, the
    // records are then read from the file written (in a UTF-8 code page), as loaded ones are.
    void SaveToFile(const std::string& FileName);

    // Copies the line index into pieces of its own, for an idle engine: a burst's insertions
    // leave them scattered among what the passes freed, each keeping a page from being given back.
    void CompactIndex();

    // The alert-mail text of records BeginIndex..EndIndex (bounded by the log) whose time is not
    // before LimitDT (0: every record), one line each.
    void GetLog(std::string& S, int BeginIndex, int EndIndex, TDateTime LimitDT) const;
    // A copy of records BeginIndex..EndIndex (bounded by the log), taken under the lock: the
    // console's log page fills itself from it.
    std::vector<TMonitorLogRecord> CopyRecords(int BeginIndex, int EndIndex) const;
    // The CSV export of records BeginIndex..EndIndex; -1 for EndIndex (or beyond the end) is the
    // last record, a negative BeginIndex the first.
    void ExportToCSV(const std::string& FileName, int BeginIndex, int EndIndex) const;

    enum class TTextEncoding { Ansi, Utf8, Utf16LE, Utf16BE };

    // Bytes that hold records, never moved once written: a loaded file, or where inserted
    // records are put one after another.
    struct TChunk;
    class TLineReader;

private:
    // A record's place: its bytes in a chunk.
    struct TLineRef {
        uint32_t Chunk;
        uint32_t Len;
        uint64_t Off;
    };
    std::string_view LineAt(size_t Index) const;
    // A record as UTF-8 text (a loaded line is converted when read).
    std::string LineText(size_t Index) const;
    void Append(const std::string& Line, size_t Index);
    // The two file writes, without the report of characters the code page lacked.
    void SaveLines(const std::string& FileName);
    void ExportLines(const std::string& FileName, int BeginIndex, int EndIndex) const;

    mutable TCriticalSection FCSLog;
    // Index 0 = newest. Records are kept as bytes with a line index, so loading a million of
    // them is one read and one scan, and a pass's insertions near the top move no line.
    std::deque<TLineRef> FMonitorLog;
    std::vector<std::shared_ptr<TChunk>> FChunks;
    bool FIsEdit = false;
    uint64_t FEdits = 0;  // insertions and loads so far, so a save knows whether one came while it wrote
    std::atomic<int> FCount{0};
    TTextEncoding FEncoding = TTextEncoding::Ansi;
    std::mutex FSaveLock;  // one save at a time
    std::unique_ptr<TLineReader> FReader;  // under the lock
};
