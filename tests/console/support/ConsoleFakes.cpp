/*
 * Fake message boxes and choosers: each call is recorded, then answered from a queue the test
 * fills beforehand. MessageDlg runs the WhileShown hook with a copy of the box before it answers.
 * OK-only boxes get OK without touching the queue, and a question that finds the queue empty fails
 * the test. ChooseSaveFile shares ChooseDirectory's queue and title list, and either may first run
 * a modal dialog that takes the focus.
 */
#include "ConsoleFakes.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QTimer>

#include <algorithm>

TModalResult TFakeMessageBoxes::MessageDlg(const std::string& Text, TMsgDlgType Type, TMsgDlgButtons Buttons)
{
    Shown.push_back({Text, Type, Buttons});
    if (WhileShown) {
        // A copy, because the hook may show another box, and the push_back into Shown could move
        // the element that back() refers to.
        const TShownBox box = Shown.back();
        WhileShown(box);
    }
    if (Buttons == TMsgDlgButtons::mbOK) return TModalResult::mrOK;
    // Yes to a Yes/No question, OK to any other buttons.
    if (AnswerAllYes) return Buttons == TMsgDlgButtons::mbYesNo ? TModalResult::mrYes : TModalResult::mrOK;
    if (Answers.empty()) {
        ADD_FAILURE() << "unexpected question: " << Text;
        return Buttons == TMsgDlgButtons::mbYesNo ? TModalResult::mrNo : TModalResult::mrCancel;
    }
    const TModalResult r = Answers.front();
    Answers.pop_front();
    return r;
}

std::vector<std::string> TFakeMessageBoxes::Texts() const
{
    std::vector<std::string> t;
    for (const TShownBox& b : Shown) t.push_back(b.Text);
    return t;
}

bool TFakeMessageBoxes::WasShown(const std::string& Text) const
{
    return std::any_of(Shown.begin(), Shown.end(), [&](const TShownBox& b) { return b.Text == Text; });
}

namespace {

// A modal dialog with a line of its own that holds the focus for a few turns of its event loop.
void RunFocusTakingDialog()
{
    QDialog dlg(QApplication::activeWindow());
    auto* line = new QLineEdit(&dlg);
    line->setFocus();
    int turns = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &dlg, [&] {
        ++turns;
        // Closes once the line has held the focus after more than 5 turns, or after 200 turns in
        // any case.
        if ((turns > 5 && QApplication::focusWidget() == line) || turns > 200) dlg.accept();
    });
    poll.start(5);
    dlg.exec();
}

}  // namespace

std::string TFakeFileDialogs::ChooseDirectory(const std::string& Title, const std::string&)
{
    Titles.push_back(Title);
    if (TakesFocus) RunFocusTakingDialog();
    // An empty queue answers "", which means cancelled.
    if (Answers.empty()) return {};
    std::string a = Answers.front();
    Answers.pop_front();
    return a;
}

std::string TFakeFileDialogs::ChooseSaveFile(const std::string& Title, const std::string&, const std::string&,
                                             const std::string&)
{
    return ChooseDirectory(Title, {});
}
