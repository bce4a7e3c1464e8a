/*
 * Builds a whole CSV table in memory: Planilha writes the titles and then the rows through one
 * lambda, which passes every field through Campo before joining.
 */
#include "csvexport.h"

namespace Csv {

QString Campo(const QString &valor)
{
    const bool aspas = valor.contains(QLatin1Char(';')) || valor.contains(QLatin1Char('"'))
        || valor.contains(QLatin1Char('\n')) || valor.contains(QLatin1Char('\r'));
    if (!aspas)
        return valor;
    QString campo = valor;
    // Inner quotes are doubled before the outer pair goes on, so a"b ends up as "a""b".
    campo.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + campo + QLatin1Char('"');
}

QByteArray Planilha(const QStringList &titulos, const QList<QStringList> &linhas)
{
    QByteArray csv("\xEF\xBB\xBF");
    const auto linha = [&csv](const QStringList &campos) {
        QStringList escritos;
        escritos.reserve(campos.size());
        for (const QString &campo : campos)
            escritos << Campo(campo);
        csv += escritos.join(QLatin1Char(';')).toUtf8();
        csv += "\r\n";
    };
    linha(titulos);
    for (const QStringList &campos : linhas)
        linha(campos);
    return csv;
}

} // namespace Csv
