// Writes the seed corpus of the fuzz targets from the real code: request
// frames as the client builds them, the status module's real replies on the
// demo database, and their packets. Run once; the files are kept in
// fuzz/corpus/<target>/.
//
//   fuzz_make_corpus OUTPUT_DIR
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>

#include <cstdio>

#include "sqlscript.h"
#include "sefazsim.h"
#include "statusmodule.h"
#include "wireformat.h"

namespace {

// Set once in main from the command line, before the first Write.
QDir g_out;

// Creates the target's directory when needed and replaces a file of the same name. A failure is
// only reported on stderr; the remaining seeds are still written and the exit code stays 0.
void Write(const QString &target, const QString &name, const QByteArray &bytes)
{
    g_out.mkpath(target);
    QFile file(g_out.filePath(target + QLatin1Char('/') + name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        std::fprintf(stderr, "make_corpus: cannot write %s\n", qPrintable(file.fileName()));
}

QJsonArray Texts(const QStringList &values)
{
    QJsonArray array;
    for (const QString &v : values)
        array.append(v);
    return array;
}

// One call to record. The name only forms the seed files' names; the method and its positional
// arguments are what goes into the frame.
struct TCall {
    const char *name;
    QString method;
    QJsonArray args;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_make_corpus OUTPUT_DIR\n");
        return 2;
    }
    g_out = QDir(QString::fromLocal8Bit(argv[1]));

    // The simulator and the module are given only this connection's name. An in-memory SQLite
    // database belongs to the connection that opened it, so the scripts must run on this same one.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("corpus"));
    db.setDatabaseName(QStringLiteral(":memory:"));
    db.open();
    // The schema goes first, as the demo rows need its tables. KV_SOURCE_DIR is joined to the path
    // at compile time and so must be defined as a string literal.
    RunSqlScript(db, QStringLiteral(KV_SOURCE_DIR "/database/schema.sql"));
    RunSqlScript(db, QStringLiteral(KV_SOURCE_DIR "/database/demo.sql"));
    // Declared before the module that is built with it, and therefore destroyed after it.
    const TSefazSim sefaz(QStringLiteral("corpus"));
    TStatusModule module(QStringLiteral("corpus"), sefaz);

    // Demo invoices 1004 (transmitted, authorised) and 1007 (two letters).
    const QString chave1004 = QStringLiteral("35260345987321000160550010000010041583332083");
    const QString chave1007 = QStringLiteral("35260345987321000160550010000010071951603323");
    // The order matters: the request ids follow it, and the seed without a bind below takes entry
    // 2 by its index.
    const TCall calls[] = {
        {"notafiscal_numero", "GetNotaFiscal",
         Texts({"2026-03-16", "2026-03-16", "01", "114528731027", "48172093", "1", "000001004", "S", "T"})},
        {"notafiscal_periodo", "GetNotaFiscal",
         Texts({"2026-03-12", "2026-03-16", "01", "114528731027", "48172093", "1", "", "N", ""})},
        {"situacao_autorizada", "GetSituacao", Texts({"2", "5A3F9C0D7E21B84466C1A0F2938D7B15", chave1004, "SP", "01", "35", "1", "114528731027"})},
        {"situacao_cartas", "GetSituacao", Texts({"2", "5A3F9C0D7E21B84466C1A0F2938D7B15", chave1007, "SP", "01", "35", "1", "114528731027"})},
        {"situacao_recusada", "GetSituacao", Texts({"3", "", "123", "SP", "01", "35", "1", "114528731027"})},
        {"atual_situ", "GetAtual_Situ",
         Texts({"RALBUQUERQUE", "0001", "0000045104", "T", "A", "2", "5A3F9C0D7E21B84466C1A0F2938D7B15", chave1004,
                "SP", "35", "1", "01", "114528731027"})},
        {"lote", "AtualizaLoteNFe",
         Texts({"RALBUQUERQUE", "0001", "0000045104", "2", "5A3F9C0D7E21B84466C1A0F2938D7B15", "SP", "35", "01", "114528731027"})},
    };

    const QJsonObject bind{{"module", QString::fromLatin1(TStatusModule::ModuleName)},
                           {"operator", "RALBUQUERQUE"},
                           {"password", "demo"}};
    const QByteArray bindFrame = EncodeFrame(MakeRequest(1, QString::fromLatin1(Wire::BindMethod), bind));
    // Built by hand, since no server runs here to answer the bind.
    const QByteArray bindReply = EncodeFrame(MakeResult(1, QJsonObject{{"module", QString::fromLatin1(TStatusModule::ModuleName)}}));

    // Id 1 is taken by the bind, so the calls count from 2.
    qint64 id = 2;
    // Grows by one request per call, giving a single connection that binds once and then makes all
    // the calls.
    QByteArray session = bindFrame;
    for (const TCall &call : calls) {
        const QByteArray request = EncodeFrame(MakeRequest(id, call.method, call.args));
        QByteArray reply;
        // The module is invoked directly, without a login, so the context is filled in by hand. A
        // TRemoteError becomes an error frame, which still gives the call its reply seed.
        try {
            TCallContext context;
            context.module = QString::fromLatin1(TStatusModule::ModuleName);
            context.operador = QStringLiteral("RALBUQUERQUE");
            const TRemoteReturn answer = module.Invoke(call.method, call.args, context);
            reply = EncodeFrame(MakeResult(id, MakeCallResult(answer.value, answer.out)));
            const QJsonValue value = answer.value;
            if (value.isArray()) {
                Write("datapacket", QStringLiteral("%1_retorno.json").arg(QLatin1String(call.name)),
                      QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
                const QJsonArray items = value.toArray();
                // The number in the file name is the element's index in the array, so elements
                // that are no objects leave gaps: a text followed by two objects gives pacote1 and
                // pacote2.
                for (qsizetype i = 0; i < items.size(); ++i)
                    if (items.at(i).isObject())
                        Write("datapacket", QStringLiteral("%1_pacote%2.json").arg(QLatin1String(call.name)).arg(i),
                              QJsonDocument(items.at(i).toObject()).toJson(QJsonDocument::Compact));
            } else if (value.isObject()) {
                Write("datapacket", QStringLiteral("%1_pacote.json").arg(QLatin1String(call.name)),
                      QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
            }
        } catch (const TRemoteError &e) {
            reply = EncodeFrame(MakeError(id, e.Code(), e.Message()));
        }
        // Wire format: mode byte 0 (whole stream, default bound), then frames.
        Write("wireformat", QStringLiteral("%1_pedido").arg(QLatin1String(call.name)), QByteArray(1, '\0') + request);
        // Mode 3 keeps the default bound and feeds the reply in chunks of 1 + 3 * 7 = 22 bytes.
        Write("wireformat", QStringLiteral("%1_resposta").arg(QLatin1String(call.name)), QByteArray(1, '\x03') + reply);
        // Server: a connection that binds and makes this one call.
        Write("rpcserver", QStringLiteral("%1").arg(QLatin1String(call.name)), bindFrame + request);
        session += request;
        ++id;
    }
    Write("wireformat", QStringLiteral("bind"), QByteArray(1, '\0') + bindFrame + bindReply);
    // Mode 0x85 sets a bound of 1 byte and chunks of 1 + 5 * 7 = 36, so this frame is refused for
    // its length and the seed reaches the decoder's failure branch.
    Write("wireformat", QStringLiteral("erro"), QByteArray(1, '\x85') +
          EncodeFrame(MakeError(QJsonValue(), Wire::InvalidRequest, QStringLiteral("Quadro inválido."))));
    Write("rpcserver", QStringLiteral("sessao_completa"), session);
    // A call as the first frame of a connection, with no bind before it.
    Write("rpcserver", QStringLiteral("sem_bind"), EncodeFrame(MakeRequest(1, calls[2].method, calls[2].args)));
    // Three frames: the bind, a request put together by hand, and a JSON array in place of a
    // request object. The last is raw: four length bytes holding 5, then the five bytes of [1,2].
    // The explicit size 9 is needed because the literal starts with zero bytes, at which a plain C
    // string would end.
    Write("rpcserver", QStringLiteral("lote_de_pedidos"), bindFrame +
          EncodeFrame(QJsonObject{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "rpc.other"}}) +
          QByteArray("\0\0\0\x05[1,2]", 9));
    return 0;
}
