/*
 * Turns the install description text into InstallCommand records, one per line that is neither
 * blank nor a "#" comment, and stops at the first malformed line. Each line splits on runs of
 * blanks into kind, an optional "optional", the program and its arguments.
 */
#include "installcommands.h"

#include "productini.h"

#include <QRegularExpression>

bool parseInstallCommands(const QString &text, QList<InstallCommand> *out, QString *error)
{
    // Cleared first, so after a failure out holds the commands of the lines before the bad one.
    out->clear();
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QString where = "line " + QString::number(i + 1) + ": ";
        QStringList words = line.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
        InstallCommand command;
        // Never empty here, because the trimmed line has at least one word.
        const QString kind = words.takeFirst();
        if (kind != "preinstall" && kind != "postinstall") {
            *error = where + "expected preinstall or postinstall, found '" + kind + "'";
            return false;
        }
        command.preInstall = kind == "preinstall";
        if (!words.isEmpty() && words.front() == "optional") {
            command.optional = true;
            words.removeFirst();
        }
        if (words.isEmpty()) {
            *error = where + "no program given";
            return false;
        }
        command.program = words.takeFirst();
        command.args = words;
        // Appended after args was copied, so the separator check covers the program too without
        // adding it to args.
        words.append(command.program);
        for (const QString &word : words) {
            const QString separator = ProductIni::FIELD_SEPARATOR;
            if (word.contains(separator) || word.contains(QLatin1Char(','))) {
                *error = where + "'" + word + "' contains '" + separator +
                         "' or ',', which the product ini cannot hold";
                return false;
            }
        }
        // "postinstall optional setup.exe" fails here.
        if (command.optional && command.args.isEmpty()) {
            *error = where + "an optional command needs at least one argument";
            return false;
        }
        out->append(command);
    }
    return true;
}
