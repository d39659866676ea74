#pragma once
// Qt's own texts in both programs: the file dialogs and the buttons of message boxes read
// Traditional Chinese, like every text of ours, whatever the locale (a fresh server has none).

class QMessageBox;

// Installs Qt's own Traditional Chinese translation ("qtbase_zh_TW" from Qt's translations
// folder) into the running application; false when it is not installed on this machine.
bool InstallQtTranslation();

// The standard buttons of Box in Traditional Chinese where Qt's translation lacks them
// (是/否, 確定/取消), and Box wide enough for its caption in a title bar.
void FitMessageBox(QMessageBox& Box);
