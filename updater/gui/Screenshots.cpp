// Renders every page of the updater window and its question to PNG files in the given folder.

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>

#include <cstdio>

#include "updater/DownloadThread.h"
#include "updater/HttpsClient.h"
#include "updater/UpdateFlow.h"
#include "updater/gui/AskUpdateMsg.h"
#include "updater/gui/UpdateMain.h"

using updater::TUpdatePage;
using updater::TUpdateWindowState;

namespace {

// Shows the widget, lets pending events run so it paints, grabs it and hides it again; true only
// when the picture holds more than one colour and was written.
bool Save(QWidget& w, const QString& dir, const char* name)
{
    w.show();
    QApplication::processEvents();
    const QString path = QDir(dir).filePath(QString(name) + ".png");
    const QImage image = w.grab().toImage();
    // A picture of one colour means nothing was drawn.
    bool drawn = false;
    // A null image has width and height 0, so the loops find nothing drawn and no save is tried.
    const QRgb first = image.isNull() ? 0 : image.pixel(0, 0);
    for (int y = 0; y < image.height() && !drawn; y += 3)
        for (int x = 0; x < image.width() && !drawn; x += 3) drawn = image.pixel(x, y) != first;
    // drawn is tested first, so a blank picture is never written.
    const bool ok = drawn && image.save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toUtf8().constData());
    w.hide();
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Exit code 2 for a missing folder keeps it apart from 1, which means some picture failed.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    // Missing parents are made too; if this fails, every save below fails.
    QDir().mkpath(dir);
    // Each Save is folded in with &=, so the later pages are still rendered after one fails.
    bool ok = true;

    // The window has no flow, so ShowState alone sets its controls and no click does anything.
    TfrmUpdateMain window;
    TUpdateWindowState s;
    s.WelcomeHtml =
        "<h2>Tarnhold 網站監控防護</h2><p>歡迎使用 Tarnhold。更新程式將檢查是否有新版本的程式檔案。</p>"
        "<p><img src=\"https://example.invalid/banner.png\"> 遠端圖片不會載入。</p>";
    s.Desc = "3 秒後開始進行更新程序 ...";
    s.TolStatus = "狀態:";
    s.Downloading = "正在下載...";
    s.Progress = "準備下載中...";
    s.Complete = "更新檔案已下載完成，但尚未生效，請點按 [立即更新] \r\n\r\n按鍵套用設定。";
    s.ConfirmCaption = "立即更新";
    s.StartMainCaption = "更新完成後，啟動Tarnhold";
    window.ShowState(s);
    ok &= Save(window, dir, "updater-1-advertise");

    s.Page = TUpdatePage::tsDownload;
    s.BottomVisible = false;
    s.Desc.clear();
    s.TolStatus = "共更新 3 個檔案, 正在下載第 2 個檔案";
    s.Downloading = "正在下載... TarnholdService";
    s.ProgressMax = 2400000;
    s.ProgressPosition = 1048576;
    // Both 1048576 and 2400000 fit an int, so the bar shows them unscaled.
    s.Progress = updater::ByteCountText(1048576, 2400000);
    window.ShowState(s);
    ok &= Save(window, dir, "updater-2-download");

    // An answer without a length: the bytes alone, the bar without an end.
    s.ProgressMax = 0;
    s.ProgressPosition = 38436864;
    s.Progress = updater::ByteCountText(38436864, 0);
    window.ShowState(s);
    ok &= Save(window, dir, "updater-2-download-unknown-size");

    TUpdateFileSettingItem item;
    item.SetLocalFilePath("lib/");
    item.SetLocalFileName("TarnholdService");
    item.SetServerFileUrl("https://update.korvane.com/update/trh/free/release/lib/TarnholdServicefile");
    s.ProgressMax = 100;
    s.ProgressPosition = 0;
    // This reason is wider than the byte count's row, so the window wraps it in the area below the
    // bar.
    s.Progress = "下載失敗: " + DownloadFailureText(item, "更新伺服器的憑證驗證失敗 (SSL: no alternative certificate "
                                                          "subject name matches target host name 'update.korvane.com')");
    window.ShowState(s);
    ok &= Save(window, dir, "updater-3-download-failed");

    s.Progress = "下載失敗: " + DownloadFailureText(item, "伺服器回應 404");
    window.ShowState(s);
    ok &= Save(window, dir, "updater-3-download-failed-404");

    s.Progress = "下載失敗: " + DownloadFailureText(item, updater::EncodingRefusedText("gzip"));
    window.ShowState(s);
    ok &= Save(window, dir, "updater-3-download-failed-encoding");

    s.Page = TUpdatePage::tsReadyToUpdate;
    window.ShowState(s);
    ok &= Save(window, dir, "updater-4-ready");

    // The result page reuses the ready page with other captions and the box unchecked.
    s.Complete = "您已更新到最新版本 !";
    s.ConfirmCaption = "離開";
    s.StartMainCaption = "啟動 Tarnhold";
    s.StartMainChecked = false;
    window.ShowState(s);
    ok &= Save(window, dir, "updater-5-result");

    s.Complete = "無法取得更新資訊: " + updater::EncodingRefusedText("gzip");
    window.ShowState(s);
    ok &= Save(window, dir, "updater-5-result-encoding");

    // Rendered without a parent, and centred by its own setVisible.
    TfrmAskUpdateMsg ask;
    ok &= Save(ask, dir, "updater-6-ask");
    return ok ? 0 : 1;
}
