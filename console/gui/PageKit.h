#pragma once
// Small pieces the pages share: the page heading, a framed section, the plus and minus pictures
// of the list buttons, the buttons of the grid pages' speed bars.

#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QString>
#include <QStyle>
#include <QToolButton>

inline QString Q(const char* Utf8) { return QString::fromUtf8(Utf8); }
inline QString Q(const std::string& Utf8) { return QString::fromStdString(Utf8); }
inline std::string S(const QString& Text) { return Text.toStdString(); }

// The page's title line.
QLabel* PageTitle(const char* Text, QWidget* Parent);
// A white framed section with a bold heading label named HeadingName.
QFrame* PageSection(const char* Heading, const char* HeadingName, QWidget* Parent);
// Green plus, red minus, a folder: the pictures of the speed buttons.
QIcon PlusIcon();
QIcon MinusIcon();
QIcon FolderIcon();
// The style of the pages' main buttons.
void StylePrimaryButton(QWidget* Button);
// A flat speed-bar button of the protected-directory and change-log pages: the caption beside a
// standard picture, the hint as its tool tip.
QToolButton* SpeedBarButton(QWidget* Parent, const char* Name, const char* Caption, const char* Hint,
                            QStyle::StandardPixmap Icon);
