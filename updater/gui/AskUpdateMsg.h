#pragma once
// The question before the download: "確定" downloads, "取消" or the close box does not.

#include <QDialog>

class TfrmAskUpdateMsg : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAskUpdateMsg(QWidget* parent = nullptr);
    // Shown in the middle of the screen, not over the window.
    void setVisible(bool visible) override;
};
