#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// Reads a UTF-8 table of lines of words separated by blanks; blank lines
// and lines starting with # are skipped. `parse` takes each line's words
// and returns why it is wrong, or empty; the first failure stops the read.
// Empty on success; otherwise one line naming the table (`what`, e.g.
// "Tabela de autorizadores"), the file and, for a bad line, its number.
QString ReadTableFile(const QString &path, const QString &what,
                      const std::function<QString(const QStringList &words)> &parse);
