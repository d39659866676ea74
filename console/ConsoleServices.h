#pragma once
// The small services through which the console reaches a person or the system: message boxes,
// file and directory choosers, process launches. The window hands Qt implementations to the
// core; tests hand fakes that answer from a queue, so no test waits for a person.
// The clock is the foundation's (Now(), SetClock in foundation/SysUtils.h): the engine's records
// and the console's ticks read the same one.

#include <string>
#include <vector>

#include "foundation/SysUtils.h"

// The silent abort: ends the current user operation without a message (the message that
// explains it, if any, has been shown already). The console's entry points swallow it.
class EAbort : public Exception {
public:
    EAbort() : Exception("Operation aborted") {}
};

enum class TMsgDlgType { mtInformation, mtConfirmation, mtError, mtWarning };
enum class TMsgDlgButtons { mbOK, mbOKCancel, mbYesNo };
enum class TModalResult { mrOK, mrCancel, mrYes, mrNo };

// Modal message boxes with the application title as their caption.
class IMessageBoxes {
public:
    virtual ~IMessageBoxes() = default;
    virtual TModalResult MessageDlg(const std::string& Text, TMsgDlgType Type, TMsgDlgButtons Buttons) = 0;

    void Information(const std::string& Text) { MessageDlg(Text, TMsgDlgType::mtInformation, TMsgDlgButtons::mbOK); }
    void Error(const std::string& Text) { MessageDlg(Text, TMsgDlgType::mtError, TMsgDlgButtons::mbOK); }
    // A question; the result is one of the buttons' results.
    TModalResult Confirm(const std::string& Text, TMsgDlgButtons Buttons)
    {
        return MessageDlg(Text, TMsgDlgType::mtConfirmation, Buttons);
    }
};

// Choosers for a folder and for a file to write; "" when the person cancels.
class IFileDialogs {
public:
    virtual ~IFileDialogs() = default;
    virtual std::string ChooseDirectory(const std::string& Title, const std::string& StartDir) = 0;
    // Filter as Qt writes it, for example "CSV (*.csv)". DefaultSuffix (without the dot) is added
    // to a name typed without one before the dialog asks whether to replace an existing file.
    virtual std::string ChooseSaveFile(const std::string& Title, const std::string& StartPath,
                                       const std::string& Filter, const std::string& DefaultSuffix) = 0;
};

// Starts a program without a shell and without waiting for it; false when it could not start.
class IProcessLauncher {
public:
    virtual ~IProcessLauncher() = default;
    virtual bool StartDetached(const std::string& Program, const std::vector<std::string>& Args) = 0;
};

// QProcess::startDetached: an argument list, no shell.
class TQtProcessLauncher : public IProcessLauncher {
public:
    bool StartDetached(const std::string& Program, const std::vector<std::string>& Args) override;
};

// What the console is given by its program body (or by a test).
struct TConsoleServices {
    IMessageBoxes* MessageBoxes = nullptr;
    IFileDialogs* FileDialogs = nullptr;
    IProcessLauncher* Launcher = nullptr;
};
