#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// A table as Brazilian spreadsheets open a CSV file: UTF-8 with a byte
// order mark (without it they read Windows-1252), fields separated by ';'
// (the comma is the decimal separator), lines ended by CR LF, a field
// quoted when it holds a separator, a quote or a line break.
namespace Csv {

QString Campo(const QString &valor);
QByteArray Planilha(const QStringList &titulos, const QList<QStringList> &linhas);

} // namespace Csv
