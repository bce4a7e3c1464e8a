#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

// What the stand-in does for one key.
struct TBehaviour {
    enum Kind {
        Reply,          // `status` with the file's content
        Endless,        // a 200 whose body never ends
        Large,          // a 200 of `bytes` bytes, its length declared
        LargeUndeclared, // the same in chunks, no length declared
        GzipBomb         // a 200 gzip-compressed that inflates to `bytes` blanks
    };
    Kind kind = Reply;
    QByteArray encoding; // Reply: "gzip" compresses the file; any other is only declared
    int status = 200;
    int delayMs = 0;
    qint64 bytes = 0;
    QByteArray body;
};

// The fixture table (respostas.txt): "<chave> <comportamento> [arquivo]" a
// line, # comments; comportamento is an HTTP status (200, 500, ...),
// optionally "atraso=<ms>," and "codificacao=<gzip|br|...>," before it,
// "sem-fim", "grande=<bytes>", "grande-sem-tamanho=<bytes>" or
// "bomba-gzip=<bytes>". Files are read from the table's folder;
// their @CHAVE@ and @AMBIENTE@ become the request's. A key without a line
// gets nao-consta.xml.
class TReplyTable {
public:
    QString Load(const QString &path); // empty on success

    TBehaviour For(const QString &chave, const QString &ambiente) const;
    // A rejection of a malformed request (cStat 215, falha-schema.xml),
    // `reason` for its @MOTIVO@.
    TBehaviour SchemaFailure(const QString &reason) const;

private:
    QHash<QString, TBehaviour> m_byKey;
    QByteArray m_notHeld;
    QByteArray m_schemaFailure;
};
