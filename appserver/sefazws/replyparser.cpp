#include "replyparser.h"

#include <QMap>
#include <QRegularExpression>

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

// A reply that does not hold what it must; its text names the element.
struct EReply {
    QString text;
};

// Reads elements of a known namespace, failing with the element's path.
class TReader {
public:
    static const TXmlElement &Need(const TXmlElement &parent, const QString &name, const QString &ns,
                                   const QString &path)
    {
        const TXmlElement *child = parent.Child(name);
        if (!child)
            throw EReply{QStringLiteral("elemento %1 ausente").arg(path)};
        CheckNs(*child, ns, path);
        return *child;
    }

    static QString Text(const TXmlElement &parent, const QString &name, const QString &path)
    {
        return Need(parent, name, SefazNs::Nfe, path + QLatin1Char('/') + name).text;
    }

    static void CheckNs(const TXmlElement &element, const QString &ns, const QString &path)
    {
        if (element.ns != ns)
            throw EReply{QStringLiteral("elemento %1 no namespace \"%2\", esperado \"%3\"").arg(path, element.ns, ns)};
    }

    // Every element below `element` in the NF-e namespace, but signatures.
    static void CheckTree(const TXmlElement &element, const QString &path)
    {
        for (const TXmlElement &child : element.children) {
            const QString at = path + QLatin1Char('/') + child.name;
            if (child.name == QLatin1String("Signature") && child.ns == SefazNs::XmlDsig)
                continue;
            CheckNs(child, SefazNs::Nfe, at);
            CheckTree(child, at);
        }
    }
};

QString Moment(const QString &value, const QString &path)
{
    const QString shown = ProtocolMoment::ForOperator(value);
    if (shown.isEmpty())
        throw EReply{QStringLiteral("%1 \"%2\" não é data e hora AAAA-MM-DDThh:mm:ss").arg(path, value)};
    return shown;
}

QStringList Row(const TDataPacket &packet, const QMap<QString, QString> &values)
{
    QStringList row;
    for (const TPacketField &field : packet.fields)
        row.append(values.value(field.name));
    return row;
}

void CheckKey(const QString &chave, const QString &path, const ReplyParser::TQuery &query)
{
    if (chave != query.chave)
        throw EReply{QStringLiteral("%1/chNFe %2 difere da chave consultada %3").arg(path, chave, query.chave)};
}

TDataPacket Authorization(const TXmlElement &ret, const ReplyParser::TQuery &query)
{
    TDataPacket packet;
    packet.fields = SefazPacket::AuthorizationFields();
    const TXmlElement *prot = ret.Child(QStringLiteral("protNFe"));
    if (!prot)
        return packet;
    const QString path = QStringLiteral("protNFe/infProt");
    const TXmlElement &inf = TReader::Need(*prot, QStringLiteral("infProt"), SefazNs::Nfe, path);
    const QString chave = TReader::Text(inf, QStringLiteral("chNFe"), path);
    CheckKey(chave, path, query);
    packet.rows.append(Row(packet, {{QStringLiteral("CDAMBIENTE"), TReader::Text(inf, QStringLiteral("tpAmb"), path)},
                                    {QStringLiteral("CDPROTOCOLO"), TReader::Text(inf, QStringLiteral("nProt"), path)},
                                    {QStringLiteral("DTHRPROTOCOLO"),
                                     Moment(TReader::Text(inf, QStringLiteral("dhRecbto"), path), path + "/dhRecbto")},
                                    {QStringLiteral("CDSTATUS"), TReader::Text(inf, QStringLiteral("cStat"), path)},
                                    {QStringLiteral("DSSTATUS"), TReader::Text(inf, QStringLiteral("xMotivo"), path)},
                                    {QStringLiteral("NRACESSONFE"), chave}}));
    return packet;
}

// One procEventoNFe as a row of the correction letters' or the
// cancellation's packet; other event types are no concern of the screen.
void Event(const TXmlElement &proc, const QString &path, const ReplyParser::TQuery &query, TDataPacket &cartas,
           TDataPacket &cancelamento)
{
    const QString eventoPath = path + QStringLiteral("/evento/infEvento");
    const QString retPath = path + QStringLiteral("/retEvento/infEvento");
    const TXmlElement &evento = TReader::Need(TReader::Need(proc, QStringLiteral("evento"), SefazNs::Nfe, path + "/evento"),
                                              QStringLiteral("infEvento"), SefazNs::Nfe, eventoPath);
    const QString tpEvento = TReader::Text(evento, QStringLiteral("tpEvento"), eventoPath);
    const bool cancellation = Cancelamentos.contains(tpEvento);
    if (tpEvento != CartaCorrecao && !cancellation)
        return;
    const TXmlElement &ret = TReader::Need(TReader::Need(proc, QStringLiteral("retEvento"), SefazNs::Nfe, path + "/retEvento"),
                                           QStringLiteral("infEvento"), SefazNs::Nfe, retPath);
    const QString chave = TReader::Text(evento, QStringLiteral("chNFe"), eventoPath);
    CheckKey(chave, eventoPath, query);
    const TXmlElement &det = TReader::Need(evento, QStringLiteral("detEvento"), SefazNs::Nfe, eventoPath + "/detEvento");
    const QString detPath = eventoPath + QStringLiteral("/detEvento");

    QMap<QString, QString> values{
        {QStringLiteral("CDAMBIENTE"), TReader::Text(ret, QStringLiteral("tpAmb"), retPath)},
        {QStringLiteral("DTHRPROTOCOLO"),
         Moment(TReader::Text(ret, QStringLiteral("dhRegEvento"), retPath), retPath + "/dhRegEvento")},
        {QStringLiteral("CDPROTOCOLO"), TReader::Text(ret, QStringLiteral("nProt"), retPath)},
        {QStringLiteral("CDSTATUS"), TReader::Text(ret, QStringLiteral("cStat"), retPath)},
        {QStringLiteral("DSSTATUS"), TReader::Text(ret, QStringLiteral("xMotivo"), retPath)},
        {QStringLiteral("NRACESSONFE"), chave}};
    if (cancellation) {
        values.insert(QStringLiteral("DSMOTCANCELA"), TReader::Text(det, QStringLiteral("xJust"), detPath));
        cancelamento.rows.append(Row(cancelamento, values));
        return;
    }
    bool number = false;
    const int sequence = TReader::Text(evento, QStringLiteral("nSeqEvento"), eventoPath).toInt(&number);
    if (!number || sequence < 1 || sequence > 99)
        throw EReply{QStringLiteral("%1/nSeqEvento não é um número de 1 a 99").arg(eventoPath)};
    values.insert(QStringLiteral("NRSEQUENCIA"), QString::number(sequence));
    values.insert(QStringLiteral("DSCORRECAO"), TReader::Text(det, QStringLiteral("xCorrecao"), detPath));
    values.insert(QStringLiteral("DSCONDUSO"), TReader::Text(det, QStringLiteral("xCondUso"), detPath));
    cartas.rows.append(Row(cartas, values));
}

void Events(const TXmlElement &ret, const ReplyParser::TQuery &query, TSefazAnswer &answer)
{
    answer.cartasCorrecao.fields = SefazPacket::CorrectionFields();
    answer.cancelamento.fields = SefazPacket::CancellationFields();
    int index = 0;
    for (const TXmlElement &child : ret.children) {
        if (child.name != QLatin1String("procEventoNFe"))
            continue;
        Event(child, QStringLiteral("procEventoNFe[%1]").arg(++index), query, answer.cartasCorrecao, answer.cancelamento);
    }
    const int sequence = answer.cartasCorrecao.IndexOf(QStringLiteral("NRSEQUENCIA"));
    std::stable_sort(answer.cartasCorrecao.rows.begin(), answer.cartasCorrecao.rows.end(),
                     [sequence](const QStringList &a, const QStringList &b) {
                         return a.at(sequence).toInt() < b.at(sequence).toInt();
                     });
}

const TXmlElement &Body(const TXmlElement &envelope)
{
    if (envelope.name != QLatin1String("Envelope"))
        throw EReply{QStringLiteral("elemento raiz %1, esperado Envelope").arg(envelope.name)};
    TReader::CheckNs(envelope, SefazNs::Soap, QStringLiteral("Envelope"));
    return TReader::Need(envelope, QStringLiteral("Body"), SefazNs::Soap, QStringLiteral("Envelope/Body"));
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

TSefazAnswer Answer(const TXmlElement &ret, const ReplyParser::TQuery &query)
{
    if (ret.attributes.value(QStringLiteral("versao")) != SefazNs::Versao)
        throw EReply{QStringLiteral("retConsSitNFe na versão \"%1\", esperada %2")
                         .arg(ret.attributes.value(QStringLiteral("versao")), SefazNs::Versao)};
    TReader::CheckTree(ret, QStringLiteral("retConsSitNFe"));
    const QString path = QStringLiteral("retConsSitNFe");
    const QString tpAmb = TReader::Text(ret, QStringLiteral("tpAmb"), path);
    const QString cStat = TReader::Text(ret, QStringLiteral("cStat"), path);
    const QString xMotivo = TReader::Text(ret, QStringLiteral("xMotivo"), path);
    if (tpAmb != query.ambiente)
        throw EReply{QStringLiteral("retConsSitNFe/tpAmb %1 difere do ambiente consultado %2").arg(tpAmb, query.ambiente)};
    if (const TXmlElement *chave = ret.Child(QStringLiteral("chNFe")))
        CheckKey(chave->text, path, query);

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
    answer.autorizacao = Authorization(ret, query);
    Events(ret, query, answer);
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
    try {
        const TXmlElement &soapBody = Body(envelope);
        if (const TXmlElement *fault = soapBody.Child(QStringLiteral("Fault"))) {
            TReader::CheckNs(*fault, SefazNs::Soap, QStringLiteral("Body/Fault"));
            return Refused(TSefazRefusal::Failed,
                           QStringLiteral("Falha SOAP do autorizador %1: %2").arg(query.who, FaultText(*fault)));
        }
        const TXmlElement &result = TReader::Need(soapBody, QStringLiteral("nfeResultMsg"), SefazNs::Wsdl,
                                                  QStringLiteral("Body/nfeResultMsg"));
        const TXmlElement &ret = TReader::Need(result, QStringLiteral("retConsSitNFe"), SefazNs::Nfe,
                                               QStringLiteral("nfeResultMsg/retConsSitNFe"));
        return Answer(ret, query);
    } catch (const EReply &failure) {
        return Refused(TSefazRefusal::Failed,
                       QStringLiteral("Resposta inválida do autorizador %1: %2").arg(query.who, failure.text));
    }
}

QString ReplyParser::SoapFault(const QByteArray &body, qint64 maxBytes)
{
    TXmlElement envelope;
    if (!ReadXmlTree(body, maxBytes, envelope).isEmpty())
        return {};
    try {
        const TXmlElement *fault = Body(envelope).Child(QStringLiteral("Fault"));
        return fault && fault->ns == SefazNs::Soap ? FaultText(*fault) : QString();
    } catch (const EReply &) {
        return {};
    }
}
