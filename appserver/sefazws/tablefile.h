#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// Where a line-oriented table file failed: line 0 is the file itself.
struct TTableError {
    int line = 0;
    QString reason; // empty when every line was read
};

// Reads a UTF-8 table of lines of words separated by blanks; blank lines
// and lines starting with # are skipped. `parse` takes each line's words
// and returns why it is wrong, or empty; the first failure stops the read.
TTableError ReadTableFile(const QString &path, const std::function<QString(const QStringList &words)> &parse);
