#pragma once
// The Qt implementations of the console's services, the tray icon and the main-thread pump.

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

#include "console/ConsoleServices.h"
#include "console/gui/Main.h"

class QFileDialog;
class QMessageBox;
class QPainter;

namespace platform {
class TEventFd;
}

// The boxes and dialogs the services show, made but not shown (the caller owns them): the
// screenshots draw them as a person sees them.
QMessageBox* NewMessageBox(const std::string& Text, TMsgDlgType Type, TMsgDlgButtons Buttons, QWidget* Parent);
QFileDialog* NewDirectoryDialog(const std::string& Title, const std::string& StartDir, QWidget* Parent);
QFileDialog* NewSaveDialog(const std::string& Title, const std::string& StartPath, const std::string& Filter,
                           const std::string& DefaultSuffix, QWidget* Parent);

// QMessageBox with the application title; Parent (when set and visible) owns the box.
class TQtMessageBoxes : public IMessageBoxes {
public:
    void SetParent(QWidget* Parent) { FParent = Parent; }
    TModalResult MessageDlg(const std::string& Text, TMsgDlgType Type, TMsgDlgButtons Buttons) override;

private:
    QPointer<QWidget> FParent;
};

// Qt's own dialogs, never the desktop's: their texts come from Qt's Traditional Chinese
// translation whatever the locale, and the save dialog adds the default suffix before it asks.
class TQtFileDialogs : public IFileDialogs {
public:
    void SetParent(QWidget* Parent) { FParent = Parent; }
    std::string ChooseDirectory(const std::string& Title, const std::string& StartDir) override;
    std::string ChooseSaveFile(const std::string& Title, const std::string& StartPath, const std::string& Filter,
                               const std::string& DefaultSuffix) override;

private:
    QPointer<QWidget> FParent;
};

class TQtTrayIcon : public QObject, public ITrayIcon {
    Q_OBJECT
public:
    TQtTrayIcon();
    bool IsAvailable() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }
    void SetVisible(bool Visible) override { FIcon.setVisible(Visible); }
    bool IsVisible() const override { return FIcon.isVisible(); }
    void SetMenu(QMenu* Menu) override { FIcon.setContextMenu(Menu); }

private:
    QSystemTrayIcon FIcon;
};

// Drains the main-thread queue from the Qt loop: a queued call signals an eventfd, its notifier
// runs CheckSynchronize. One pump at a time is installed (the queue has one wake handler).
class TMainThreadPump : public QObject {
    Q_OBJECT
public:
    TMainThreadPump();
    ~TMainThreadPump() override;

private:
    std::shared_ptr<platform::TEventFd> FWake;
    std::unique_ptr<QSocketNotifier> FNotifier;
};

// A transparent Width x Height picture drawn by Paint with an antialiased painter: the console's
// icons and pictures are drawn, so the program needs no image files.
QPixmap DrawnPixmap(int Width, int Height, const std::function<void(QPainter&)>& Paint);
// The application's icon (a shield, drawn here, so the program needs no image files).
QIcon ApplicationIcon();
// The shield with its tick into the 64 x 64 square at the painter's origin (scale the painter
// for other sizes).
void PaintShield(QPainter& Painter);
