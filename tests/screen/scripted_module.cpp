#include "scripted_module.h"

#include <QJsonDocument>

namespace {
TDataPacket MakePacket(const QList<std::tuple<const char *, TFieldKind, int>> &fields,
                       const QList<QStringList> &rows)
{
    TDataPacket packet;
    for (const auto &[name, kind, size] : fields)
        packet.fields.append({QString::fromLatin1(name), kind, size});
    packet.rows = rows;
    return packet;
}
constexpr auto S = TFieldKind::String;
constexpr auto M = TFieldKind::Memo;
} // namespace

bool TScriptedStatusModule::HasMethod(const QString &method) const
{
    return QStringList{QStringLiteral("GetNotaFiscal"), QStringLiteral("GetSituacao"),
                       QStringLiteral("GetAtual_Situ"), QStringLiteral("AtualizaLoteNFe")}
        .contains(method);
}

TRemoteReturn TScriptedStatusModule::Invoke(const QString &method, const QJsonArray &args,
                                            const TCallContext &)
{
    calls.append({method, args});
    if (override)
        return override(method, args);
    return Reply(method, args);
}

TRemoteReturn TScriptedStatusModule::Reply(const QString &method, const QJsonArray &args) const
{
    if (method == QLatin1String("GetNotaFiscal")) {
        const QString numero = args.at(6).toString();
        QList<Nota> rows;
        for (const Nota &n : notas)
            if (numero.isEmpty() || n.numero == numero)
                rows.append(n);
        return {NotaPacket(rows), {}};
    }
    if (method == QLatin1String("GetSituacao"))
        return {situacao, {}};
    if (method == QLatin1String("GetAtual_Situ"))
        return {atualizacao, {{4, QStringLiteral("?")}}};
    return {lote, {}};
}

QStringList TScriptedStatusModule::Methods() const
{
    QStringList methods;
    for (const Call &c : calls)
        methods << c.method;
    return methods;
}

QList<TScriptedStatusModule::Call> TScriptedStatusModule::CallsOf(const QString &method) const
{
    QList<Call> found;
    for (const Call &c : calls)
        if (c.method == method)
            found.append(c);
    return found;
}

QStringList TScriptedStatusModule::Trace() const
{
    QStringList lines;
    for (const Call &c : calls) {
        QStringList args;
        for (const QJsonValue &v : c.args)
            args << (v.isString() ? v.toString()
                                  : QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact)));
        lines << CallText(c.method, args);
    }
    return lines;
}

QString TScriptedStatusModule::CallText(const QString &method, const QStringList &args)
{
    return method + QLatin1Char('(') + args.join(QStringLiteral(", ")) + QLatin1Char(')');
}

QJsonValue TScriptedStatusModule::NotaPacket(const QList<Nota> &rows)
{
    QList<QStringList> values;
    for (const Nota &n : rows)
        values.append({n.filial, n.lancto, n.numero, n.chave, n.tipoEmis, n.statusNfe, n.status});
    return MakePacket({{"CDFILIAL", S, 4}, {"NRLANCTONF", S, 10}, {"NRNOTAFISCALELE", S, 9},
                       {"NRACESSONFE", S, 50}, {"IDTIPOEMISNFE", S, 1}, {"IDSTATUSNFE", S, 1},
                       {"IDSTATUS", S, 1}},
                      values)
        .ToJson();
}

QJsonValue TScriptedStatusModule::AutorizacaoPacket(const QList<QStringList> &rows)
{
    return MakePacket({{"CDAMBIENTE", S, 1}, {"CDPROTOCOLO", S, 15}, {"DTHRPROTOCOLO", S, 19},
                       {"CDSTATUS", S, 3}, {"DSSTATUS", M, 255}, {"NRACESSONFE", S, 44}},
                      rows)
        .ToJson();
}

QJsonValue TScriptedStatusModule::CartaCorrecaoPacket(const QList<QStringList> &rows)
{
    return MakePacket({{"CDAMBIENTE", S, 1}, {"NRSEQUENCIA", S, 2}, {"DTHRPROTOCOLO", S, 19},
                       {"CDPROTOCOLO", S, 15}, {"DSCORRECAO", M, 1000}, {"DSCONDUSO", M, 1000},
                       {"CDSTATUS", S, 3}, {"DSSTATUS", S, 255}, {"NRACESSONFE", S, 44}},
                      rows)
        .ToJson();
}

QJsonValue TScriptedStatusModule::CancelamentoPacket(const QList<QStringList> &rows)
{
    return MakePacket({{"CDAMBIENTE", S, 1}, {"DTHRPROTOCOLO", S, 19}, {"CDPROTOCOLO", S, 15},
                       {"DSMOTCANCELA", M, 255}, {"CDSTATUS", S, 3}, {"DSSTATUS", M, 255},
                       {"NRACESSONFE", S, 44}},
                      rows)
        .ToJson();
}

QJsonArray TScriptedStatusModule::Sucesso(const QString &codigo, const QList<QStringList> &autorizacao,
                                          const QList<QStringList> &cartas,
                                          const QList<QStringList> &cancelamento)
{
    return QJsonArray{QStringLiteral("S"), codigo, AutorizacaoPacket(autorizacao),
                      CartaCorrecaoPacket(cartas), CancelamentoPacket(cancelamento)};
}

