// kvsefazdemo: writes the stand-in's replies for the demo invoices from what
// the simulator answers on the demo data, so that the web-service path of
// ./run tells the same story as the simulator.
//   kvsefazdemo --schema database/schema.sql --demo database/demo.sql
//               --saida tests/authority/fixtures
// Writes demo-respostas.txt there and one demo/<chave>.xml per key the
// simulator holds or refuses with another code than 217 (a key without a
// line gets nao-consta.xml, 217).

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <cstdio>

#include "authority.h"
#include "hostexceptions.h"
#include "sefazsim.h"
#include "sqlscript.h"

namespace {

const QString Connection = QStringLiteral("demo");

int Fail(const QString &text)
{
    std::fprintf(stderr, "kvsefazdemo: %s\n", qPrintable(text));
    return 2;
}

QString X(const QString &text)
{
    return text.toHtmlEscaped();
}

// The packets' "dd/mm/aaaa hh:mm:ss" back as the authority writes it, with
// Brasília's offset (the demo's states are all on it).
QString Moment(const QString &dthr)
{
    const QDateTime moment = QDateTime::fromString(dthr, QStringLiteral("dd/MM/yyyy HH:mm:ss"));
    return moment.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QStringLiteral("-03:00");
}

QString Value(const TDataPacket &packet, int row, const char *field)
{
    return packet.rows.at(row).at(packet.IndexOf(QString::fromLatin1(field)));
}

QString Element(const char *name, const QString &value, int indent)
{
    return QString(indent, QLatin1Char(' ')) + QStringLiteral("<%1>%2</%1>\n").arg(QString::fromLatin1(name), X(value));
}

QString Event(const TDataPacket &packet, int row, const QString &tpEvento, const QString &ambiente, bool cancellation)
{
    const QString chave = Value(packet, row, "NRACESSONFE");
    const QString sequence = cancellation ? QStringLiteral("1") : Value(packet, row, "NRSEQUENCIA");
    QString xml = QStringLiteral("        <procEventoNFe versao=\"1.00\">\n"
                                 "          <evento versao=\"1.00\">\n"
                                 "            <infEvento>\n");
    xml += Element("tpAmb", ambiente, 14) + Element("chNFe", chave, 14) + Element("tpEvento", tpEvento, 14)
           + Element("nSeqEvento", sequence, 14);
    xml += QStringLiteral("              <detEvento versao=\"1.00\">\n");
    if (cancellation) {
        xml += Element("descEvento", QStringLiteral("Cancelamento"), 16)
               + Element("xJust", Value(packet, row, "DSMOTCANCELA"), 16);
    } else {
        xml += Element("descEvento", QStringLiteral("Carta de Correção"), 16)
               + Element("xCorrecao", Value(packet, row, "DSCORRECAO"), 16)
               + Element("xCondUso", Value(packet, row, "DSCONDUSO"), 16);
    }
    xml += QStringLiteral("              </detEvento>\n"
                          "            </infEvento>\n"
                          "          </evento>\n"
                          "          <retEvento versao=\"1.00\">\n"
                          "            <infEvento>\n");
    xml += Element("tpAmb", Value(packet, row, "CDAMBIENTE"), 14) + Element("cStat", Value(packet, row, "CDSTATUS"), 14)
           + Element("xMotivo", Value(packet, row, "DSSTATUS"), 14) + Element("chNFe", chave, 14)
           + Element("tpEvento", tpEvento, 14) + Element("nSeqEvento", sequence, 14)
           + Element("dhRegEvento", Moment(Value(packet, row, "DTHRPROTOCOLO")), 14)
           + Element("nProt", Value(packet, row, "CDPROTOCOLO"), 14);
    xml += QStringLiteral("            </infEvento>\n"
                          "          </retEvento>\n"
                          "        </procEventoNFe>\n");
    return xml;
}

// The reply the authority would give for the simulator's answer.
QString Reply(const TSefazRequest &request, const TSefazAnswer &answer)
{
    QString cStat = answer.cStat;
    QString xMotivo = QStringLiteral("Autorizado o uso da NF-e");
    if (!answer.held) {
        const qsizetype dash = answer.message.indexOf(QLatin1String(" - "));
        cStat = answer.message.left(dash);
        xMotivo = answer.message.mid(dash + 3);
    } else if (cStat == QLatin1String("101")) {
        xMotivo = QStringLiteral("Cancelamento de NF-e homologado");
    } else if (cStat == QLatin1String("151")) {
        xMotivo = QStringLiteral("Cancelamento de NF-e homologado fora de prazo");
    } else if (!answer.autorizacao.rows.isEmpty()) {
        xMotivo = Value(answer.autorizacao, 0, "DSSTATUS");
    }
    QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                 "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\">\n"
                                 "  <soap:Body>\n"
                                 "    <nfeResultMsg xmlns=\"http://www.portalfiscal.inf.br/nfe/wsdl/NFeConsultaProtocolo4\">\n"
                                 "      <retConsSitNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\">\n");
    xml += Element("tpAmb", request.ambiente, 8) + Element("verAplic", QStringLiteral("KV_DEMO"), 8)
           + Element("cStat", cStat, 8) + Element("xMotivo", xMotivo, 8) + Element("cUF", request.chave.left(2), 8)
           + Element("chNFe", request.chave, 8);
    for (int row = 0; row < answer.autorizacao.rows.size(); ++row) {
        xml += QStringLiteral("        <protNFe versao=\"4.00\">\n"
                              "          <infProt>\n");
        xml += Element("tpAmb", Value(answer.autorizacao, row, "CDAMBIENTE"), 12)
               + Element("chNFe", Value(answer.autorizacao, row, "NRACESSONFE"), 12)
               + Element("dhRecbto", Moment(Value(answer.autorizacao, row, "DTHRPROTOCOLO")), 12)
               + Element("nProt", Value(answer.autorizacao, row, "CDPROTOCOLO"), 12)
               + Element("cStat", Value(answer.autorizacao, row, "CDSTATUS"), 12)
               + Element("xMotivo", Value(answer.autorizacao, row, "DSSTATUS"), 12);
        xml += QStringLiteral("          </infProt>\n"
                              "        </protNFe>\n");
    }
    for (int row = 0; row < answer.cartasCorrecao.rows.size(); ++row)
        xml += Event(answer.cartasCorrecao, row, QStringLiteral("110110"), request.ambiente, false);
    for (int row = 0; row < answer.cancelamento.rows.size(); ++row)
        xml += Event(answer.cancelamento, row, QStringLiteral("110111"), request.ambiente, true);
    xml += QStringLiteral("      </retConsSitNFe>\n"
                          "    </nfeResultMsg>\n"
                          "  </soap:Body>\n"
                          "</soap:Envelope>\n");
    return xml;
}

bool Write(const QString &path, const QString &text)
{
    QFile file(path);
    const QByteArray bytes = text.toUtf8();
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Every demo invoice with a key, asked as the status module asks.
QList<TSefazRequest> Requests()
{
    QSqlQuery query(QSqlDatabase::database(Connection));
    query.exec(QStringLiteral("SELECT NF.NRACESSONFE, NF.IDTIPOEMISNFE, IE.IDTPAMBIENTENFE, IE.NRSERIECERTIFIC,"
                              "       IE.SGESTADO, ES.CDESTADOIBGE"
                              "  FROM NOTAFISCAL NF"
                              "  JOIN INSCRESTAD IE ON IE.CDEMPRESA = NF.CDEMPRESA AND IE.CDINSCESTA = NF.CDINSCESTA"
                              "  JOIN ESTADO ES ON ES.CDPAIS = IE.CDPAIS AND ES.SGESTADO = IE.SGESTADO"
                              " WHERE NF.NRACESSONFE IS NOT NULL AND NF.NRACESSONFE <> ''"
                              " ORDER BY NF.NRACESSONFE"));
    QList<TSefazRequest> requests;
    while (query.next()) {
        TSefazRequest request;
        request.chave = query.value(0).toString();
        request.tipoEmissao = query.value(1).toString();
        request.ambiente = query.value(2).toString();
        request.certificado = query.value(3).toString();
        request.sgEstado = query.value(4).toString();
        request.cdEstadoIbge = query.value(5).toString();
        requests.append(request);
    }
    return requests;
}

int Generate(const QString &schema, const QString &demo, const QString &out)
{
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), Connection);
        db.setDatabaseName(QStringLiteral(":memory:"));
        if (!db.open())
            return Fail(QStringLiteral("SQLite em memória não abriu"));
        try {
            RunSqlScript(db, schema);
            RunSqlScript(db, demo);
        } catch (const EHostError &error) {
            return Fail(error.Message());
        }
    }
    const QDir folder(out);
    if (!folder.mkpath(QStringLiteral("demo")))
        return Fail(QStringLiteral("pasta %1/demo não pôde ser criada").arg(out));
    QString table = QStringLiteral("# Respostas do kvsefazstandin para as notas do banco de demonstração (./run --authority\n"
                                   "# webservice), geradas por kvsefazdemo a partir das respostas do simulador:\n"
                                   "# não editar à mão. Chave sem linha: nao-consta.xml (217).\n");
    TSefazSim sim(Connection);
    for (const TSefazRequest &request : Requests()) {
        TSefazAnswer answer;
        try {
            answer = sim.QueryStatus(request);
        } catch (const EHostError &error) {
            return Fail(error.Message());
        }
        if (!answer.held && answer.message == SefazPacket::NaoConstaText())
            continue;
        const QString name = QStringLiteral("demo/%1.xml").arg(request.chave);
        if (!Write(folder.filePath(name), Reply(request, answer)))
            return Fail(QStringLiteral("%1 não pôde ser gravado").arg(folder.filePath(name)));
        table += QStringLiteral("%1   200   %2\n").arg(request.chave, name);
    }
    if (!Write(folder.filePath(QStringLiteral("demo-respostas.txt")), table))
        return Fail(QStringLiteral("demo-respostas.txt não pôde ser gravado"));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser options;
    const QCommandLineOption schema(QStringLiteral("schema"), QStringLiteral("database/schema.sql"),
                                    QStringLiteral("arquivo"));
    const QCommandLineOption demo(QStringLiteral("demo"), QStringLiteral("database/demo.sql"), QStringLiteral("arquivo"));
    const QCommandLineOption out(QStringLiteral("saida"), QStringLiteral("pasta das respostas"), QStringLiteral("pasta"));
    options.addOptions({schema, demo, out});
    options.process(app);
    if (!options.isSet(schema) || !options.isSet(demo) || !options.isSet(out))
        return Fail(QStringLiteral("informe --schema, --demo e --saida"));
    const int code = Generate(options.value(schema), options.value(demo), options.value(out));
    QSqlDatabase::removeDatabase(Connection);
    return code;
}
