#pragma once
// Driving the real modal dialogs and boxes from inside their own event loops.

#include <functional>
#include <vector>

class QAbstractButton;
class QWidget;

// Each step is given the modal widget on top until it returns true; the steps run inside the
// dialogs' own loops while Run blocks. Fails the running test when not every step was taken, or
// when a dialog no step expects stays up (it is closed then).
void WithModalSteps(std::vector<std::function<bool(QWidget*)>> Steps, const std::function<void()>& Run);
// A click that may open another dialog, queued: the step that makes it cannot run again while
// its own handler waits in that dialog's loop.
void QueuedClick(QAbstractButton* Button);
