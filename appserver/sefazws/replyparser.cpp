#include "replyparser.h"

#include <QMap>

#include <algorithm>

#include "protocolmoment.h"
#include "soapnames.h"
#include "xmltree.h"

namespace {

const QString CartaCorrecao = QStringLiteral("110110");
const QStringList Cancelamentos = {QStringLiteral("110111"), QStringLiteral("110112")};
const QStringList HeldCodes = {QStringLiteral("100"), QStringLiteral("150"), QStringLiteral("101"),
                               QStringLiteral("151"), QStringLiteral("155"), QStringLiteral("110"),
                               QStringLiteral("301"), QStringLiteral("302"), QStringLiteral("303")};
const QString NaoConsta = QStringLiteral("217");
const QString ConsumoIndevido = QStringLiteral("656");

// Reads elements of a known namespace. The first thing missing or out of
// place is kept as the failure, naming the element's path; later reads
// then give empty elements, so a caller checks Failure() once at the end.
class TReader {
public:
    const TXmlElement &Need(const TXmlElement &parent, const QString &name, const QString &ns, const QString &path)
    {
        const TXmlElement *child = parent.Child(name);
        if (!child)
            return Fail(QStringLiteral("elemento %1 ausente").arg(path));
        if (!CheckNs(*child, ns, path))
            return Empty();
        return *child;
    }

    QString Text(const TXmlElement &parent, const QString &name, const QString &path)
    {
        return Need(parent, name, SefazNs::Nfe, path + QLatin1Char('/') + name).text;
    }

    bool CheckNs(const TXmlElement &element, const QString &ns, const QString &path)
    {
        if (element.ns == ns)
            return true;
        Fail(QStringLiteral("elemento %1 no namespace \"%2\", esperado \"%3\"").arg(path, element.ns, ns));
        return false;
    }

    // Every element below `element` in the NF-e namespace, but signatures.
    void CheckTree(const TXmlElement &element, const QString &path)
    {
        for (const TXmlElement &child : element.children) {
            if (!m_failure.isEmpty())
                return;
            const QString at = path + QLatin1Char('/') + child.name;
            if (child.name == QLatin1String("Signature") && child.ns == SefazNs::XmlDsig)
                continue;
            if (CheckNs(child, SefazNs::Nfe, at))
                CheckTree(child, at);
        }
    }

    // "AAAA-MM-DDThh:mm:ss±hh:mm" as the operator reads it.
    QString Moment(const QString &value, const QString &path)
    {
        const QString shown = ProtocolMoment::ForOperator(value);
        if (shown.isEmpty())
            Fail(QStringLiteral("%1 \"%2\" não é data e hora AAAA-MM-DDThh:mm:ss").arg(path, value));
        return shown;
    }

    void CheckKey(const QString &chave, const QString &path, const ReplyParser::TQuery &query)
    {
        if (chave != query.chave)
            Fail(QStringLiteral("%1/chNFe %2 difere da chave consultada %3").arg(path, chave, query.chave));
    }

    const TXmlElement &Fail(const QString &failure)
    {
        if (m_failure.isEmpty())
            m_failure = failure;
        return Empty();
    }

    const QString &Failure() const { return m_failure; }

private:
    static const TXmlElement &Empty()
    {
        static const TXmlElement empty;
        return empty;
    }

    QString m_failure;
};

QStringList Row(const TDataPacket &packet, const QMap<QString, QString> &values)
{
    QStringList row;
    for (const TPacketField &field : packet.fields)
        row.append(values.value(field.name));
    return row;
}

TDataPacket Authorization(TReader &reader, const TXmlElement &ret, const ReplyParser::TQuery &query)
{
    TDataPacket packet;
    packet.fields = SefazPacket::AuthorizationFields();
    const TXmlElement *prot = ret.Child(QStringLiteral("protNFe"));
    if (!prot)
        return packet;
    const QString path = QStringLiteral("protNFe/infProt");
    const TXmlElement &inf = reader.Need(*prot, QStringLiteral("infProt"), SefazNs::Nfe, path);
    const QString chave = reader.Text(inf, QStringLiteral("chNFe"), path);
    reader.CheckKey(chave, path, query);
    packet.rows.append(
        Row(packet, {{QStringLiteral("CDAMBIENTE"), reader.Text(inf, QStringLiteral("tpAmb"), path)},
                     {QStringLiteral("CDPROTOCOLO"), reader.Text(inf, QStringLiteral("nProt"), path)},
                     {QStringLiteral("DTHRPROTOCOLO"),
                      reader.Moment(reader.Text(inf, QStringLiteral("dhRecbto"), path), path + "/dhRecbto")},
                     {QStringLiteral("CDSTATUS"), reader.Text(inf, QStringLiteral("cStat"), path)},
                     {QStringLiteral("DSSTATUS"), reader.Text(inf, QStringLiteral("xMotivo"), path)},
                     {QStringLiteral("NRACESSONFE"), chave}}));
    return packet;
}

// One procEventoNFe as a row of the correction letters' or the
// cancellation's packet; other event types are no concern of the screen.
void Event(TReader &reader, const TXmlElement &proc, const QString &path, const ReplyParser::TQuery &query,
           TDataPacket &cartas, TDataPacket &cancelamento)
{
    const QString eventoPath = path + QStringLiteral("/evento/infEvento");
    const QString retPath = path + QStringLiteral("/retEvento/infEvento");
    const TXmlElement &evento =
        reader.Need(reader.Need(proc, QStringLiteral("evento"), SefazNs::Nfe, path + "/evento"),
                    QStringLiteral("infEvento"), SefazNs::Nfe, eventoPath);
    const QString tpEvento = reader.Text(evento, QStringLiteral("tpEvento"), eventoPath);
    const bool cancellation = Cancelamentos.contains(tpEvento);
    if (tpEvento != CartaCorrecao && !cancellation)
        return;
    const TXmlElement &ret =
        reader.Need(reader.Need(proc, QStringLiteral("retEvento"), SefazNs::Nfe, path + "/retEvento"),
                    QStringLiteral("infEvento"), SefazNs::Nfe, retPath);
    const QString chave = reader.Text(evento, QStringLiteral("chNFe"), eventoPath);
    reader.CheckKey(chave, eventoPath, query);
    const QString detPath = eventoPath + QStringLiteral("/detEvento");
    const TXmlElement &det = reader.Need(evento, QStringLiteral("detEvento"), SefazNs::Nfe, detPath);

    QMap<QString, QString> values{
        {QStringLiteral("CDAMBIENTE"), reader.Text(ret, QStringLiteral("tpAmb"), retPath)},
        {QStringLiteral("DTHRPROTOCOLO"),
         reader.Moment(reader.Text(ret, QStringLiteral("dhRegEvento"), retPath), retPath + "/dhRegEvento")},
        {QStringLiteral("CDPROTOCOLO"), reader.Text(ret, QStringLiteral("nProt"), retPath)},
        {QStringLiteral("CDSTATUS"), reader.Text(ret, QStringLiteral("cStat"), retPath)},
        {QStringLiteral("DSSTATUS"), reader.Text(ret, QStringLiteral("xMotivo"), retPath)},
        {QStringLiteral("NRACESSONFE"), chave}};
    if (cancellation) {
        values.insert(QStringLiteral("DSMOTCANCELA"), reader.Text(det, QStringLiteral("xJust"), detPath));
        cancelamento.rows.append(Row(cancelamento, values));
        return;
    }
    bool number = false;
    const int sequence = reader.Text(evento, QStringLiteral("nSeqEvento"), eventoPath).toInt(&number);
    if (!number || sequence < 1 || sequence > 99)
        reader.Fail(QStringLiteral("%1/nSeqEvento não é um número de 1 a 99").arg(eventoPath));
    values.insert(QStringLiteral("NRSEQUENCIA"), QString::number(sequence));
    values.insert(QStringLiteral("DSCORRECAO"), reader.Text(det, QStringLiteral("xCorrecao"), detPath));
    values.insert(QStringLiteral("DSCONDUSO"), reader.Text(det, QStringLiteral("xCondUso"), detPath));
    cartas.rows.append(Row(cartas, values));
}

void Events(TReader &reader, const TXmlElement &ret, const ReplyParser::TQuery &query, TSefazAnswer &answer)
{
    answer.cartasCorrecao.fields = SefazPacket::CorrectionFields();
    answer.cancelamento.fields = SefazPacket::CancellationFields();
    int index = 0;
    for (const TXmlElement &child : ret.children) {
        if (!reader.Failure().isEmpty())
            return;
        if (child.name != QLatin1String("procEventoNFe"))
            continue;
        Event(reader, child, QStringLiteral("procEventoNFe[%1]").arg(++index), query, answer.cartasCorrecao,
              answer.cancelamento);
    }
    const int sequence = answer.cartasCorrecao.IndexOf(QStringLiteral("NRSEQUENCIA"));
    std::stable_sort(answer.cartasCorrecao.rows.begin(), answer.cartasCorrecao.rows.end(),
                     [sequence](const QStringList &a, const QStringList &b) {
                         return a.at(sequence).toInt() < b.at(sequence).toInt();
                     });
}

const TXmlElement &Body(TReader &reader, const TXmlElement &envelope)
{
    if (envelope.name != QLatin1String("Envelope"))
        return reader.Fail(QStringLiteral("elemento raiz %1, esperado Envelope").arg(envelope.name));
    if (!reader.CheckNs(envelope, SefazNs::Soap, QStringLiteral("Envelope")))
        return envelope;
    return reader.Need(envelope, QStringLiteral("Body"), SefazNs::Soap, QStringLiteral("Envelope/Body"));
}

// "<Reason/Text> (<Code/Value>)" of a SOAP 1.2 Fault.
QString FaultText(const TXmlElement &fault)
{
    const TXmlElement *reason = fault.Child(QStringLiteral("Reason"));
    const TXmlElement *text = reason ? reason->Child(QStringLiteral("Text")) : nullptr;
    const TXmlElement *code = fault.Child(QStringLiteral("Code"));
    const TXmlElement *value = code ? code->Child(QStringLiteral("Value")) : nullptr;
    const QString reasonText = text && !text->text.isEmpty() ? text->text : QStringLiteral("sem motivo informado");
    return value ? QStringLiteral("%1 (%2)").arg(reasonText, value->text) : reasonText;
}

TSefazAnswer Refused(TSefazRefusal refusal, const QString &message)
{
    TSefazAnswer answer;
    answer.refusal = refusal;
    answer.message = message;
    return answer;
}

TSefazAnswer Answer(TReader &reader, const TXmlElement &ret, const ReplyParser::TQuery &query)
{
    if (ret.Attribute(QStringLiteral("versao")) != SefazNs::Versao) {
        reader.Fail(QStringLiteral("retConsSitNFe na versão \"%1\", esperada %2")
                        .arg(ret.Attribute(QStringLiteral("versao")), SefazNs::Versao));
        return {};
    }
    const QString path = QStringLiteral("retConsSitNFe");
    reader.CheckTree(ret, path);
    const QString tpAmb = reader.Text(ret, QStringLiteral("tpAmb"), path);
    const QString cStat = reader.Text(ret, QStringLiteral("cStat"), path);
    const QString xMotivo = reader.Text(ret, QStringLiteral("xMotivo"), path);
    if (!reader.Failure().isEmpty())
        return {};
    if (tpAmb != query.ambiente)
        reader.Fail(QStringLiteral("retConsSitNFe/tpAmb %1 difere do ambiente consultado %2").arg(tpAmb, query.ambiente));
    if (const TXmlElement *chave = ret.Child(QStringLiteral("chNFe")))
        reader.CheckKey(chave->text, path, query);
    if (!reader.Failure().isEmpty())
        return {};

    if (!HeldCodes.contains(cStat)) {
        TSefazAnswer answer = Refused(TSefazRefusal::Authority, cStat == NaoConsta ? SefazPacket::NaoConstaText()
                                                                                    : cStat + QStringLiteral(" - ") + xMotivo);
        answer.cStat = cStat;
        answer.consumoIndevido = cStat == ConsumoIndevido;
        return answer;
    }
    TSefazAnswer answer;
    answer.held = true;
    // A cancellation registered after the deadline is "cancelled, late".
    answer.cStat = cStat == QLatin1String("155") ? QStringLiteral("151") : cStat;
    answer.autorizacao = Authorization(reader, ret, query);
    Events(reader, ret, query, answer);
    return answer;
}

} // namespace

TSefazAnswer ReplyParser::Parse(const QByteArray &body, qint64 maxBytes, const TQuery &query)
{
    TXmlElement envelope;
    const QString unreadable = ReadXmlTree(body, maxBytes, envelope);
    if (!unreadable.isEmpty())
        return Refused(TSefazRefusal::Failed,
                       QStringLiteral("Resposta ilegível do autorizador %1: %2").arg(query.who, unreadable));
    TReader reader;
    TSefazAnswer answer;
    const TXmlElement &soapBody = Body(reader, envelope);
    if (const TXmlElement *fault = soapBody.Child(QStringLiteral("Fault")); fault && reader.Failure().isEmpty()) {
        if (reader.CheckNs(*fault, SefazNs::Soap, QStringLiteral("Body/Fault")))
            return Refused(TSefazRefusal::Failed,
                           QStringLiteral("Falha SOAP do autorizador %1: %2").arg(query.who, FaultText(*fault)));
    } else {
        const TXmlElement &result = reader.Need(soapBody, QStringLiteral("nfeResultMsg"), SefazNs::Wsdl,
                                                QStringLiteral("Body/nfeResultMsg"));
        const TXmlElement &ret = reader.Need(result, QStringLiteral("retConsSitNFe"), SefazNs::Nfe,
                                             QStringLiteral("nfeResultMsg/retConsSitNFe"));
        if (reader.Failure().isEmpty())
            answer = Answer(reader, ret, query);
    }
    if (!reader.Failure().isEmpty())
        return Refused(TSefazRefusal::Failed,
                       QStringLiteral("Resposta inválida do autorizador %1: %2").arg(query.who, reader.Failure()));
    return answer;
}

QString ReplyParser::SoapFault(const QByteArray &body, qint64 maxBytes)
{
    TXmlElement envelope;
    if (!ReadXmlTree(body, maxBytes, envelope).isEmpty())
        return {};
    TReader reader;
    const TXmlElement *fault = Body(reader, envelope).Child(QStringLiteral("Fault"));
    return reader.Failure().isEmpty() && fault && fault->ns == SefazNs::Soap ? FaultText(*fault) : QString();
}
