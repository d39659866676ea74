#pragma once
// Small pieces the settings and ignore-rule pages share: the page heading, a framed section, the
// plus and minus pictures of the list buttons.

#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QString>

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
