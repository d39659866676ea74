/*
 * Converts the program and each argument to Qt strings and hands them to QProcess::startDetached,
 * which starts the program without waiting for it.
 */
#include "console/ConsoleServices.h"

#include <QProcess>
#include <QString>
#include <QStringList>

bool TQtProcessLauncher::StartDetached(const std::string& Program, const std::vector<std::string>& Args)
{
    QStringList args;
    for (const std::string& a : Args) args << QString::fromStdString(a);
    return QProcess::startDetached(QString::fromStdString(Program), args);
}
