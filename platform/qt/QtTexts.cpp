#include "platform/qt/QtTexts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QSpacerItem>
#include <QTranslator>

namespace {

bool IsAscii(const QString& Text)
{
    for (QChar c : Text)
        if (c.unicode() > 0x7f) return false;
    return true;
}

}  // namespace

bool InstallQtTranslation()
{
    // Owned by the application, so it stays for the program's life.
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load("qtbase_zh_TW", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

void FitMessageBox(QMessageBox& Box)
{
    const std::pair<QMessageBox::StandardButton, const char*> texts[] = {
        {QMessageBox::Yes, "是"}, {QMessageBox::No, "否"}, {QMessageBox::Ok, "確定"}, {QMessageBox::Cancel, "取消"}};
    for (const auto& [which, text] : texts)
        if (QAbstractButton* b = Box.button(which); b && IsAscii(b->text())) b->setText(QString::fromUtf8(text));

    // A window manager draws the caption in a bold face beside its icon and three buttons; Qt
    // sizes the box for a narrower title bar, so a long caption would be cut.
    QFont bold = QApplication::font();
    bold.setBold(true);
    const int width = QFontMetrics(bold).horizontalAdvance(Box.windowTitle()) + 160;
    if (auto* grid = qobject_cast<QGridLayout*>(Box.layout()))
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                      grid->columnCount());
}
