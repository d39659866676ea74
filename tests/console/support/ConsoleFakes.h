#pragma once
// Fakes of the console's services for tests and screenshots: message boxes and choosers that
// answer from a queue, a launcher and a tray that record what they were asked.

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "console/ConsoleServices.h"
#include "console/gui/Main.h"

struct TShownBox {
    std::string Text;
    TMsgDlgType Type;
    TMsgDlgButtons Buttons;
};

// Information and error boxes are recorded and answered OK; a question takes the next answer of
// Answers (a question that finds the queue empty fails the running test and is answered No or
// Cancel, unless AnswerAllYes).
class TFakeMessageBoxes : public IMessageBoxes {
public:
    TModalResult MessageDlg(const std::string& Text, TMsgDlgType Type, TMsgDlgButtons Buttons) override;

    std::deque<TModalResult> Answers;
    std::vector<TShownBox> Shown;
    bool AnswerAllYes = false;  // screenshots: every question Yes / OK
    // Runs while a box is up, as what the person or the system does meanwhile (the box's own
    // loop lets clicks and signals through); the box is answered after it.
    std::function<void(const TShownBox&)> WhileShown;

    // The texts shown, in order.
    std::vector<std::string> Texts() const;
    bool WasShown(const std::string& Text) const;
    void Clear() { Shown.clear(); }
};

class TFakeFileDialogs : public IFileDialogs {
public:
    std::string ChooseDirectory(const std::string& Title, const std::string& StartDir) override;
    std::string ChooseSaveFile(const std::string& Title, const std::string& StartPath, const std::string& Filter,
                               const std::string& DefaultSuffix) override;
    std::deque<std::string> Answers;  // "" when empty: cancelled
    std::vector<std::string> Titles;
    // As a real chooser: a modal dialog takes the focus and the events run before the answer
    // comes (the widget that opened the chooser may be gone by then).
    bool TakesFocus = false;
};

class TFakeLauncher : public IProcessLauncher {
public:
    struct TStart {
        std::string Program;
        std::vector<std::string> Args;
    };
    bool StartDetached(const std::string& Program, const std::vector<std::string>& Args) override
    {
        Started.push_back({Program, Args});
        return Result;
    }
    std::vector<TStart> Started;
    bool Result = false;  // as if TRHUpdate were missing
};

class TFakeTray : public ITrayIcon {
public:
    bool IsAvailable() const override { return Available; }
    void SetVisible(bool Visible) override { FVisible = Visible; }
    bool IsVisible() const override { return FVisible; }
    void SetMenu(QMenu* Menu) override { this->Menu = Menu; }
    bool Available = true;
    QMenu* Menu = nullptr;

private:
    bool FVisible = false;
};

// All the fakes together, ready to hand to a core or a window.
struct TFakeServices {
    TFakeMessageBoxes Boxes;
    TFakeFileDialogs Dialogs;
    TFakeLauncher Launcher;
    TFakeTray Tray;
    TConsoleServices Services()
    {
        TConsoleServices s;
        s.MessageBoxes = &Boxes;
        s.FileDialogs = &Dialogs;
        s.Launcher = &Launcher;
        return s;
    }
};
