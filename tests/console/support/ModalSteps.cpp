/*
 * Drives modal dialogs from a 10 ms timer, whose timeouts keep arriving while a nested dialog loop
 * runs inside Run. Each tick hands the top modal widget to the current step. When no step remains,
 * or a step is not yet satisfied, unexpected dialogs are counted and then rejected. After Run
 * returns, the function checks that every step was taken.
 */
#include "ModalSteps.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

void WithModalSteps(std::vector<std::function<bool(QWidget*)>> Steps, const std::function<void()>& Run)
{
    size_t next = 0;
    int unexpected = 0;
    QTimer poll;
    // The lambda captures locals by reference, which stays valid because the timer is stopped
    // before this function returns.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* top = QApplication::activeModalWidget();
        if (top && next < Steps.size()) {
            // A step that returns false is tried again on the next tick, for example while the
            // expected dialog has not fully appeared.
            if (Steps[next](top)) ++next;
            return;
        }
        // A dialog no step expects would wait for a person: after a second it fails the test and goes.
        unexpected = top ? unexpected + 1 : 0;
        if (unexpected < 100) return;
        unexpected = 0;
        auto* box = qobject_cast<QMessageBox*>(top);
        ADD_FAILURE() << "an unexpected dialog: " << top->metaObject()->className() << " "
                      << (box ? box->text() : top->windowTitle()).toStdString();
        // Only a QDialog can be rejected here. Any other modal widget is reported again every 100
        // ticks.
        if (auto* dialog = qobject_cast<QDialog*>(top)) dialog->reject();
    });
    poll.start(10);
    Run();
    poll.stop();
    EXPECT_EQ(next, Steps.size()) << "not every expected dialog came";
}

void QueuedClick(QAbstractButton* Button)
{
    // Queued, the click happens after the step returns to the event loop, so the step's own
    // handler is not blocked in a dialog that the click opens.
    QMetaObject::invokeMethod(Button, &QAbstractButton::click, Qt::QueuedConnection);
}
