/*
 * Downloads the update's files on a worker thread into the staging folder and reports to the
 * window by message. DoWork walks the updater's file list in order and publishes each file's shown
 * name in the shared update data. DownloadOne then checks that the staged path lies under the temp
 * folder, creates folders and the file beneath the program directory, streams the HTTPS body into
 * it and compares its SHA-256. The first failure stores a readable reason and sends
 * WM_DOWNLOAD_FAILED; finishing the list sends WM_DOWNLOAD_UPDATE_SUCCESS. SetUpDownloadThread
 * installs the starter that runs one such thread at a time.
 */
#include "updater/DownloadThread.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/DebugLog.h"
#include "foundation/SysUtils.h"
#include "platform/BeneathFs.h"
#include "platform/Text.h"
#include "platform/UniqueFd.h"
#include "updater/UpdateMessages.h"

namespace {

// Byte length of a UTF-8 sequence from its lead byte: 0xE4 gives 3; a continuation or invalid byte
// counts as 1, so a scan still moves forward.
size_t Utf8Length(unsigned char lead)
{
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// The path part of an https address: "/update/.../namefile".
std::string PathOfUrl(const std::string& url)
{
    const size_t scheme = url.find("://");
    const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? url : url.substr(slash);
}

}  // namespace

std::string DownloadFailureText(const TUpdateFileSettingItem& Item, const std::string& Reason)
{
    return Item.LocalFilePath() + Item.LocalFileName() + " (伺服器路徑 " + PathOfUrl(Item.ServerFileUrl()) + "): " +
           Reason;
}

// Keeps the last path component and converts it one UTF-8 character at a time through Utf8ToAnsi.
// It stops before a character would push the result past DownloadingFileNameMax bytes, so a name
// is never cut inside a character.
std::string DownloadingNameOf(const std::string& Path)
{
    const size_t slash = Path.rfind('/');
    const std::string name = slash == std::string::npos ? Path : Path.substr(slash + 1);
    std::string out;
    for (size_t i = 0; i < name.size();) {
        // A lead byte promising more bytes than remain is clamped, so a truncated sequence is
        // passed on whole and never read past the end.
        const size_t n = std::min(Utf8Length(static_cast<unsigned char>(name[i])), name.size() - i);
        const std::string ch = platform::Utf8ToAnsi(std::string_view(name).substr(i, n));
        if (out.size() + ch.size() > DownloadingFileNameMax) break;
        out += ch;
        i += n;
    }
    return out;
}

TDownloadUpdateFileThread::TDownloadUpdateFileThread(TBrevikUpdater2* UpdaterObj, updater::THttpsSettings Settings)
    : FUpdaterObj(UpdaterObj), FSettings(std::move(Settings))
{
}

TDownloadUpdateFileThread::~TDownloadUpdateFileThread()
{
    // Terminate first so a running transfer sees Cancelled and stops, then wait for the thread to
    // end before its members are destroyed.
    Terminate();
    if (Started() && !Finished()) WaitFor();
}

std::string TDownloadUpdateFileThread::LastError() const
{
    std::lock_guard<std::mutex> g(FLock);
    return FLastError;
}

void TDownloadUpdateFileThread::SetError(const std::string& Text)
{
    std::lock_guard<std::mutex> g(FLock);
    FLastError = Text;
}

void TDownloadUpdateFileThread::DoWork()
{
    TUpdateData* data = FUpdaterObj->Data();
    // With null data the window handle is 0 and no file name is published.
    const uintptr_t window = data ? data->CallFormHandle : 0;
    for (const auto& item : FUpdaterObj->UpdateConfigDataList()) {
        if (Terminated()) return;
        // Written before the message: the window reads it for this file when the message comes.
        if (data) data->DownloadingFileName = DownloadingNameOf(item->TmpSavePath());
        const std::string error = DownloadOne(*item);
        if (!error.empty()) {
            // A failure after termination is dropped, with no error text and no message.
            if (Terminated()) return;
            // The reason is stored before the message, so the window can read LastError when it
            // handles WM_DOWNLOAD_FAILED.
            SetError(DownloadFailureText(*item, error));
            DebugOutput("(err)Download " + item->ServerFileUrl() + " fail ! Error: " + error);
            SendUpdateMessage(window, WM_DOWNLOAD_FAILED);
            return;
        }
        if (Terminated()) return;
    }
    // FSucceeded is set only after every file in the list downloaded without termination.
    FSucceeded = true;
    SendUpdateMessage(window, WM_DOWNLOAD_UPDATE_SUCCESS);
}

std::string TDownloadUpdateFileThread::DownloadOne(const TUpdateFileSettingItem& Item)
{
    TUpdateData* data = FUpdaterObj->Data();
    const uintptr_t window = data ? data->CallFormHandle : 0;
    // The staged copy is named beneath the program directory, "Tmp/" included, so a link anywhere
    // on its way (the staging folder itself too) is refused, never followed.
    const std::string& base = FUpdaterObj->BaseDir();
    const std::string& temp = FUpdaterObj->TempDir();
    const std::string& path = Item.TmpSavePath();
    // TmpSavePath must start with the temp folder and be longer than it: with temp "/p/Tmp/",
    // "/p/Tmp/site" passes, while "/p/Tmp/" itself or "/p/other" is refused. An empty temp refuses
    // every path.
    if (temp.empty() || path.compare(0, temp.size(), temp) != 0 || path.size() == temp.size())
        return "暫存檔 " + path + " 不在暫存資料夾 " + temp + " 之下";
    const platform::TBeneathPath file = FUpdaterObj->StagedPath(Item);
    const std::string rel = file.Rel;
    const size_t slash = rel.rfind('/');
    const platform::TBeneathPath dir(file.Root, slash == std::string::npos ? std::string() : rel.substr(0, slash));
    // The staging folder itself is checked only when temp lies under the base folder; anything
    // other than a directory, or nothing at all, is refused.
    if (temp.compare(0, base.size(), base) == 0 && temp.size() > base.size()) {
        const platform::TBeneathPath staging(file.Root, temp.substr(base.size()));
        const platform::TEntryKind kind = platform::EntryKind(staging);
        if (kind != platform::TEntryKind::Directory && kind != platform::TEntryKind::Missing)
            return "暫存資料夾 " + ExcludeTrailingPathDelimiter(temp) + " 不是一般資料夾 (可能是符號連結)，不會寫入其中";
    }
    if (int e = platform::MakeDirs(dir))
        return "無法建立暫存資料夾 " + dir.FullPath() + " (" + platform::FsErrorText(e) + ")";
    // OpenRegularForWrite returns a negated errno on failure; otherwise TFd owns the descriptor.
    const int fd = platform::OpenRegularForWrite(file);
    if (fd < 0) return "無法建立暫存檔 " + path + " (" + platform::FsErrorText(-fd) + ")";
    platform::TFd out(fd);

    // Sent once the staged file is open, before any byte arrives.
    SendUpdateMessage(window, WM_DOWNLOAD_COMPLETE_ONE_FILE);

    updater::TTransferEvents events;
    // Each of the updater's work handlers is wired only when it is set, and all of them report
    // wmRead.
    if (const auto& h = FUpdaterObj->IhWorkBeg()) events.OnBegin = [&h](int64_t n) { h(TWorkMode::wmRead, n); };
    if (const auto& h = FUpdaterObj->IhWork()) events.OnWork = [&h](int64_t n) { h(TWorkMode::wmRead, n); };
    if (const auto& h = FUpdaterObj->IhWorkEnd()) events.OnEnd = [&h] { h(TWorkMode::wmRead); };
    // HttpsGet polls this, so a transfer stops once the thread is terminated.
    events.Cancelled = [this] { return Terminated(); };
    int writeError = 0;
    const updater::TTransferResult r = updater::HttpsGet(FSettings, Item.ServerFileUrl(), [&](const char* p, size_t n) {
        // Writes until the chunk is gone: EINTR retries and a short write advances. A zero write
        // counts as EIO, and returning false aborts the transfer.
        while (n > 0) {
            const ssize_t w = ::write(out.Get(), p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                writeError = w < 0 ? errno : EIO;
                return false;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }, events);
    // Release hands the descriptor to close here. A close failure is reported only when the
    // transfer succeeded; otherwise a write error outranks the transfer's own reason.
    if (::close(out.Release()) != 0 && r.Ok)
        return "無法寫入暫存檔 " + path + " (" + platform::FsErrorText(errno) + ")";
    if (!r.Ok) {
        if (writeError) return "無法寫入暫存檔 " + path + " (" + platform::FsErrorText(writeError) + ")";
        return r.Error;
    }
    // A digest mismatch fails the file even though the whole body arrived.
    if (r.Sha256 != Item.Sha256())
        return "與更新資訊的 SHA-256 不符 (收到 " + r.Sha256 + "，應為 " + Item.Sha256() + ")";
    return {};
}

void SetUpDownloadThread(TBrevikUpdater2& Updater, const updater::THttpsSettings& Settings,
                         std::shared_ptr<TDownloadUpdateFileThread>& Thread)
{
    // The starter keeps a copy of Settings and a reference to Thread, so Thread must outlive the
    // starter's use. Starting while a thread still runs throws; a finished thread is replaced.
    Updater.SetDownloadStarter([Settings, &Thread](TBrevikUpdater2& u) {
        if (Thread && !Thread->Finished()) throw EInvalidOperation("A download is already running");
        Thread = std::make_shared<TDownloadUpdateFileThread>(&u, Settings);
        Thread->Start();
    });
}
