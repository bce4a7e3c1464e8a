/*
 * Answers the period methods from data a test has set beforehand, so a screen can be driven
 * without a real run behind it. Invoke records the call, runs the test's hook and then builds the
 * reply from the object's public fields, where a reply built here is an array starting with S.
 * Packets hold text only and come from one helper. CallsOf and Trace read the recorded calls back
 * for the test's checks.
 */
#include "period_module.h"

#include <QJsonDocument>

namespace {
// Each field becomes a string column of width 20 and the rows go in as given, so a row must list
// its values in the order of the field names; nothing here compares the two.
TDataPacket MakePacket(const QList<const char *> &fields, const QList<QStringList> &rows)
{
    TDataPacket packet;
    for (const char *name : fields)
        packet.fields.append({QString::fromLatin1(name), TFieldKind::String, 20});
    packet.rows = rows;
    return packet;
}

QString ArgText(const QJsonValue &v)
{
    if (v.isString())
        return v.toString();
    // QJsonDocument takes only an array or object at its top, so the value is wrapped in an array
    // and the brackets are cut off again: 7 becomes [7], then 7.
    return QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}
} // namespace

bool TScriptedPeriodModule::HasMethod(const QString &method) const
{
    return QStringList{QStringLiteral("IniciaConciliacao"), QStringLiteral("ProgressoConciliacao"),
                       QStringLiteral("LinhasConciliacao"), QStringLiteral("CancelaConciliacao"),
                       QStringLiteral("AplicaConciliacao")}
        .contains(method);
}

TRemoteReturn TScriptedPeriodModule::Invoke(const QString &method, const QJsonArray &args, const TCallContext &)
{
    QStringList texts;
    for (const QJsonValue &v : args)
        texts << ArgText(v);
    // Recorded ahead of the hook, so the hook already finds this call in the list.
    calls.append({method, texts});
    if (before)
        before(method);

    if (method == QLatin1String("IniciaConciliacao")) {
        if (!inicio.isEmpty())
            return {inicio, {}};
        return {QJsonArray{QStringLiteral("S"), nrConciliacao, juntou ? QStringLiteral("S") : QStringLiteral("N")}, {}};
    }
    if (method == QLatin1String("ProgressoConciliacao")) {
        if (!progressoFalha.isEmpty())
            return {progressoFalha, {}};
        const TDataPacket packet = MakePacket({"IDSITUACAO", "QTTOTAL", "QTCONSULTADAS", "QTDIFERENCAS", "QTSEMCHAVE",
                                               "QTSEGRESTANTES", "DSAVISO"},
                                              {progresso});
        return {QJsonArray{QStringLiteral("S"), packet.ToJson()}, {}};
    }
    if (method == QLatin1String("LinhasConciliacao")) {
        // Offset and size must arrive as strings; a JSON number would read as an empty string here
        // and so count as 0.
        const int inicioLinhas = args.at(1).toString().toInt();
        const int quantidade = args.at(2).toString().toInt();
        const QString tipo = args.at(3).toString();
        QList<Linha> rows;
        for (const Linha &l : linhas)
            if (tipo.isEmpty() || l.tipo == tipo)
                rows << l;
        // The kind is filtered before the page is cut, so the offset counts matching rows: with
        // kinds A, S, A and filter A, offset 1 gives the third row.
        return {QJsonArray{QStringLiteral("S"), LinhasPacket(rows.mid(inicioLinhas, quantidade))}, {}};
    }
    if (method == QLatin1String("CancelaConciliacao"))
        return {cancela, {}};

    // A name not matched above also ends here. The third argument is a comma-separated list whose
    // empty pieces are dropped, so 1,,3 gives two results.
    QList<QStringList> resultados;
    for (const QString &seq : args.at(2).toString().split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        QString recusa;
        // There is no break, so for a number listed twice the last text wins; an empty text leaves
        // the row accepted.
        for (const auto &[recusada, texto] : recusas)
            if (recusada == seq)
                recusa = texto;
        resultados << (recusa.isEmpty() ? QStringList{seq, QStringLiteral("S"), QStringLiteral("Situação atualizada.")}
                                        : QStringList{seq, QStringLiteral("N"), recusa});
    }
    return {QJsonArray{QStringLiteral("S"), MakePacket({"NRSEQ", "IDRESULTADO", "DSRESULTADO"}, resultados).ToJson()},
            {}};
}

QList<TScriptedPeriodModule::Call> TScriptedPeriodModule::CallsOf(const QString &method) const
{
    QList<Call> found;
    for (const Call &c : calls)
        if (c.method == method)
            found << c;
    return found;
}

QStringList TScriptedPeriodModule::Trace(const QString &method) const
{
    QStringList lines;
    for (const Call &c : CallsOf(method))
        lines << method + QLatin1Char('(') + c.args.join(QStringLiteral(", ")) + QLatin1Char(')');
    return lines;
}

QJsonValue TScriptedPeriodModule::LinhasPacket(const QList<Linha> &rows)
{
    QList<QStringList> values;
    for (const Linha &l : rows)
        values << QStringList{l.seq,        QStringLiteral("0001"), QStringLiteral("00000") + l.seq, l.numero,
                              l.serie,      l.emissao,              l.statusNfe,                     l.nmStatusNfe,
                              l.statusSefaz, l.codigo,              l.protocolo,                     l.tipo,
                              l.alteracao,  l.aplicada};
    return MakePacket({"NRSEQ", "CDFILIAL", "NRLANCTONF", "NRNOTAFISCALELE", "CDSERIE", "DTEMISSAO", "IDSTATUSNFE",
                       "NMSTATUSNFE", "IDSTATUSSEFAZ", "CDSTATUSSEFAZ", "CDPROTOCOLO", "IDTIPO", "DSALTERACAO",
                       "IDAPLICADA"},
                      values)
        .ToJson();
}
