#pragma once
// TfrmAbout, the About box: the maker, its site and support address, the product and the file
// version of the running program. It lives only while it is shown.

#include <QDialog>

#include <functional>

class QLabel;
class QPushButton;

class TfrmAbout : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAbout(QWidget* Parent = nullptr);

    QLabel* urlKorvane;
    QLabel* ProductName;
    QLabel* lblFileVersion;
    QPushButton* OKButton;

    // How the box is shown modally; tests replace it so that no test waits for a person.
    static std::function<int(TfrmAbout&)>& ShowModal();
};

// nbAboutClick: a box made, shown modally and freed.
void ShowAboutBox(QWidget* Parent);
