#pragma once
// The console's two jobs on the foundation's worker thread: the daily automatic protection of new
// files and the alert mail. Each job gets copies of what it reads, never pointers into objects
// that the main thread may replace meanwhile.

#include <string>

#include "engine/TarnholdConfig.h"
#include "foundation/SysUtils.h"

class TDoJobThread2;

// "緊急通知 !!" ... followed by the records, as the alert mail carries them.
std::string AlertMailBody(const std::string& Records);
constexpr const char* cAlertMailSubject = "Tarnhold 資料防護通知郵件";

struct TAlertMailJobData {
    TEmailSettings Mail;   // a copy of g_Config's mail settings
    std::string Records;   // the 15 newest records since yesterday, read on the main thread
};
// Sends the mail (failures are logged by the sender); the tick cleared g_HasNewAlert when it took
// the records.
void SendAlertMailJob(TDoJobThread2* Thread, void* Data);

// One run of an ignore rule's automatic protection, resolved on the main thread.
struct TAutoProtectJobData {
    std::string DirName;      // the rule's directory: what is taken into the backup
    std::string BackupPath;   // g_Config.BackupPath
    bool HasItem = false;     // a protected directory holds DirName
    std::string WatchPath;    // of that directory
    std::string WatchName;
    bool IsWatching = false;
    // Results for the main thread.
    bool ShowErrorBox = false;
};
// Creates the backup counterparts of DirName's directories, then copies every file that has no
// backup copy yet; the first failure ends the copying (the rest waits for the next run). Nothing
// below the protected directory or the backup root follows a link.
void AutoProtectNewFilesJob(TDoJobThread2* Thread, void* Data);
// "自動防護新增檔案發生錯誤!! 詳見系統訊息紀錄"
extern const char* const cAutoProtectErrorText;
