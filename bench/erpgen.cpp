#include "erpgen.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <stdexcept>

#include "auth.h"
#include "dbsetup.h"
#include "sefazsim.h"
#include "sqlscript.h"

namespace {

const char Base36[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

struct TState {
    const char *sigla;
    const char *ibge;
};
const TState States[] = {{"SP", "35"}, {"PR", "41"}, {"RS", "43"}};

QString CompanyCode(int company)
{
    const int n = company + 1; // "01" first
    return QString(QLatin1Char(Base36[(n / 36) % 36])) + QLatin1Char(Base36[n % 36]);
}

QString InscEsta(int company, int registration)
{
    return QStringLiteral("1%1%2").arg(company, 6, 10, QLatin1Char('0')).arg(registration, 5, 10, QLatin1Char('0'));
}

QString InscMuni(int company, int registration)
{
    return QStringLiteral("9%1%2").arg(company, 5, 10, QLatin1Char('0')).arg(registration, 4, 10, QLatin1Char('0'));
}

QString Cnpj(int company, int registration)
{
    return QStringLiteral("%1%2").arg(10000000 + company, 8, 10, QLatin1Char('0')).arg(registration + 1, 4, 10, QLatin1Char('0')) +
           QStringLiteral("00");
}

QString AccessKey(const QString &ibge, const QDate &issued, const QString &cnpj, int serie, int numero)
{
    const QString first43 = ibge + issued.toString(QStringLiteral("yyMM")) + cnpj + QStringLiteral("55") +
                            QStringLiteral("%1").arg(serie, 3, 10, QLatin1Char('0')) +
                            QStringLiteral("%1").arg(numero, 9, 10, QLatin1Char('0')) + QStringLiteral("1") +
                            QStringLiteral("%1").arg((numero * 7919) % 100000000, 8, 10, QLatin1Char('0'));
    return first43 + TSefazSim::CheckDigit(first43);
}

[[noreturn]] void Fail(const QString &what, const QSqlError &error)
{
    throw std::runtime_error(QStringLiteral("erpgen: %1: %2").arg(what, error.text()).toStdString());
}

// One prepared INSERT, run row after row.
class TInserter {
public:
    TInserter(QSqlDatabase db, const QString &table, const QStringList &columns)
        : m_query(db), m_table(table)
    {
        QStringList marks;
        for (int i = 0; i < columns.size(); ++i)
            marks << QStringLiteral("?");
        if (!m_query.prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                 .arg(table, columns.join(QLatin1Char(',')), marks.join(QLatin1Char(',')))))
            Fail(table, m_query.lastError());
    }
    void Row(const QVariantList &values)
    {
        for (int i = 0; i < values.size(); ++i)
            m_query.bindValue(i, values.at(i));
        if (!m_query.exec())
            Fail(m_table, m_query.lastError());
    }

private:
    QSqlQuery m_query;
    QString m_table;
};

QVariant Null()
{
    return QVariant(QMetaType::fromType<QString>());
}

} // namespace

QString TErpScale::Tag() const
{
    return QStringLiteral("b%1-c%2-s%3-n%4-p%5").arg(branches).arg(companies).arg(seriesRows).arg(invoices).arg(periodInvoices);
}

TErpHot HotRegistration()
{
    TErpHot hot;
    hot.inscEsta = InscEsta(0, 0);
    hot.inscMuni = InscMuni(0, 0);
    hot.certificado = QStringLiteral("CERT-BENCH-000000");
    hot.last = QDate(2026, 3, 16);
    hot.first = hot.last.addDays(-9);
    return hot;
}

QString TErpHot::Numero(int n)
{
    return QStringLiteral("%1").arg(n, 9, 10, QLatin1Char('0'));
}

QString TErpHot::Lancto(int n)
{
    return QStringLiteral("H%1").arg(n, 9, 10, QLatin1Char('0'));
}

QString TErpHot::Chave(int n) const
{
    const QDate issued = first.addDays(n % 10);
    return AccessKey(cdEstadoIbge, issued, Cnpj(0, 0), 1, n);
}

QString TErpHot::Lote(int n)
{
    return QStringLiteral("L%1").arg(n / 100, 10, 10, QLatin1Char('0'));
}

void GenerateErp(QSqlDatabase db, const TErpScale &scale, const std::function<void(const QString &)> &progress)
{
    const auto say = [&](const QString &text) {
        if (progress)
            progress(text);
    };
    const int perCompany = qMax(1, scale.branches / scale.companies);
    const int seriesPer = qMax(1, scale.seriesRows / qMax(1, scale.companies * perCompany));
    const TErpHot hot = HotRegistration();
    QElapsedTimer clock;
    clock.start();

    if (!db.transaction())
        Fail(QStringLiteral("BEGIN"), db.lastError());

    TInserter estado(db, QStringLiteral("ESTADO"), {"CDPAIS", "SGESTADO", "NMESTADO", "CDESTADOIBGE"});
    for (const TState &s : States)
        estado.Row({"105", s.sigla, QStringLiteral("Estado %1").arg(QLatin1String(s.sigla)), s.ibge});

    TInserter empresa(db, QStringLiteral("EMPRESA"), {"CDEMPRESA", "NMRAZSOCEMPR"});
    TInserter inscr(db, QStringLiteral("INSCRESTAD"),
                    {"CDEMPRESA", "CDINSCESTA", "NMREPRINSEST", "NRSERIECERTIFIC", "IDTPAMBIENTENFE", "SGESTADO", "CDPAIS", "NRCNPJ"});
    TInserter serie(db, QStringLiteral("SERIENF"),
                    {"CDEMPRESA", "CDINSCESTA", "CDINSCMUNI", "CDSERIE", "DSSERIE", "CDEXPSERIENF", "CDSERIENFE", "CDSERIENFESCAN"});
    TInserter filial(db, QStringLiteral("FILIAL"), {"CDFILIAL", "NMFILIAL", "CDEMPRESA", "CDINSCESTA", "CDINSCMUNI", "CDSERIE"});
    for (int c = 0; c < scale.companies; ++c) {
        const QString code = CompanyCode(c);
        const TState &state = States[c % 3];
        empresa.Row({code, QStringLiteral("Empresa de Carga %1 Ltda").arg(c + 1)});
        for (int r = 0; r < perCompany; ++r) {
            inscr.Row({code, InscEsta(c, r), QStringLiteral("Responsável %1").arg(r), QStringLiteral("CERT-BENCH-%1").arg(c, 6, 10, QLatin1Char('0')),
                       "2", state.sigla, "105", Cnpj(c, r)});
            for (int s = 1; s <= seriesPer; ++s)
                serie.Row({code, InscEsta(c, r), InscMuni(c, r), QString::number(s), QStringLiteral("Série %1").arg(s),
                           QStringLiteral("EXP%1").arg(s), QString::number(s), QString::number(900 + s)});
        }
    }
    for (int b = 0; b < scale.branches; ++b) {
        const int c = b % scale.companies;
        const int r = (b / scale.companies) % perCompany;
        filial.Row({QStringLiteral("%1").arg(b, 4, 10, QLatin1Char('0')), QStringLiteral("Filial %1").arg(b),
                    CompanyCode(c), InscEsta(c, r), InscMuni(c, r), "1"});
    }
    say(QStringLiteral("cadastros: %1 ms").arg(clock.elapsed()));

    TInserter lote(db, QStringLiteral("LOTENFE"), {"NRLOTENFE", "CDFILIAL", "IDSITUACAO", "DTCONCLUSAO"});
    TInserter nota(db, QStringLiteral("NOTAFISCAL"),
                   {"CDFILIAL", "NRLANCTONF", "NRNOTAFISCALELE", "NRACESSONFE", "IDTIPOEMISNFE", "IDSTATUSNFE", "IDSTATUS",
                    "CDEMPRESA", "CDINSCESTA", "CDINSCMUNI", "CDSERIE", "DTEMISSAO", "NRLOTENFE"});
    TInserter sefaz(db, QStringLiteral("SEFAZ_NFE"),
                    {"NRACESSONFE", "CDAMBIENTE", "CDPROTOCOLO", "DTHRPROTOCOLO", "CDSTATUS", "DSSTATUS"});
    TInserter evento(db, QStringLiteral("SEFAZ_EVENTO"),
                     {"NRACESSONFE", "TPEVENTO", "NRSEQUENCIA", "CDAMBIENTE", "CDPROTOCOLO", "DTHRPROTOCOLO", "DSCORRECAO",
                      "DSCONDUSO", "DSMOTCANCELA", "CDSTATUS", "DSSTATUS"});

    const int hotCount = qMin(scale.periodInvoices, scale.invoices);
    for (int n = 1; n <= hotCount; ++n) {
        const QDate issued = hot.first.addDays(n % 10);
        const QString chave = hot.Chave(n);
        const bool transmitted = n % 10 == 0 || n % 10 == 5;
        const bool held = n % 10 != 5;
        if (n % 100 == 0 || n == 1 || (n / 100 != (n - 1) / 100))
            lote.Row({TErpHot::Lote(n), hot.filial, "A", Null()});
        nota.Row({hot.filial, TErpHot::Lancto(n), TErpHot::Numero(n), chave, "1", transmitted ? "T" : "A", "P",
                  hot.empresa, hot.inscEsta, hot.inscMuni, hot.serie, issued, TErpHot::Lote(n)});
        if (!held)
            continue;
        const QString dh = issued.toString(Qt::ISODate) + QStringLiteral("T10:00:00");
        sefaz.Row({chave, hot.ambiente, QStringLiteral("1352600%1").arg(n, 8, 10, QLatin1Char('0')), dh, "100",
                   "Autorizado o uso da NF-e"});
        if (!transmitted && n % 20 == 2) {
            for (int seq = 1; seq <= 2; ++seq)
                evento.Row({chave, "110110", QString::number(seq), hot.ambiente, QStringLiteral("1352610%1").arg(n, 8, 10, QLatin1Char('0')),
                            dh, QStringLiteral("Correção %1 do endereço de entrega").arg(seq),
                            "A Carta de Correção é disciplinada pelo § 1º-A do art. 7º do Convênio S/N...", Null(), "135",
                            "Evento registrado e vinculado a NF-e"});
        } else if (!transmitted && n % 50 == 1) {
            evento.Row({chave, "110111", "1", hot.ambiente, QStringLiteral("1352620%1").arg(n, 8, 10, QLatin1Char('0')), dh, Null(), Null(),
                        "Nota emitida em duplicidade", "135", "Evento registrado e vinculado a NF-e"});
        }
    }
    say(QStringLiteral("%1 notas do período: %2 ms").arg(hotCount).arg(clock.elapsed()));

    // The rest: every other registration and series, over the year before.
    const int others = scale.invoices - hotCount;
    const int slotCount = qMax(1, (scale.branches - 1) * seriesPer);
    for (int k = 0; k < others; ++k) {
        const int slot = k % slotCount;
        const int b = 1 + slot / seriesPer;
        const int s = 1 + slot % seriesPer;
        const int c = b % scale.companies;
        const int r = (b / scale.companies) % perCompany;
        const int numero = 1 + k / slotCount;
        const QDate issued = hot.first.addDays(-1 - (k % 365));
        nota.Row({QStringLiteral("%1").arg(b, 4, 10, QLatin1Char('0')), QStringLiteral("O%1").arg(k, 9, 10, QLatin1Char('0')),
                  TErpHot::Numero(numero), AccessKey(States[c % 3].ibge, issued, Cnpj(c, r), s, numero), "1", "A", "P",
                  CompanyCode(c), InscEsta(c, r), InscMuni(c, r), QString::number(s), issued, Null()});
        if (k % 200000 == 199999)
            say(QStringLiteral("%1 notas: %2 ms").arg(hotCount + k + 1).arg(clock.elapsed()));
    }
    if (!db.commit())
        Fail(QStringLiteral("COMMIT"), db.lastError());
    say(QStringLiteral("%1 notas gravadas: %2 ms").arg(scale.invoices).arg(clock.elapsed()));
}

void AddOperators(QSqlDatabase db, const QStringList &operators, const QString &password, int iterations)
{
    for (const QString &op : operators)
        TDbAuthenticator::Store(db, PasswordHash::Make(op, password, iterations), QStringLiteral("Operador %1").arg(op));
}

QString CachedSqliteErp(const QString &cacheDir, const QString &schemaFile, const TErpScale &scale,
                        const std::function<void(const QString &)> &progress)
{
    QDir().mkpath(cacheDir);
    // A changed schema makes a new file: the cache never serves an old one.
    QFile schema(schemaFile);
    if (!schema.open(QIODevice::ReadOnly))
        throw std::runtime_error(("erpgen: cannot read " + schemaFile).toStdString());
    const QString version = QString::fromLatin1(QCryptographicHash::hash(schema.readAll(), QCryptographicHash::Sha1).toHex().left(8));
    const QString path = QDir(cacheDir).filePath(QStringLiteral("erp-%1-%2.db").arg(scale.Tag(), version));
    if (QFileInfo(path).isFile())
        return path;
    const QString building = path + QStringLiteral(".novo");
    // The server's own tables (operators, audit) in their file, as kvdbinit
    // makes it.
    const QString serverPath = DefaultServerDatabase(path);
    const QString serverBuilding = serverPath + QStringLiteral(".novo");
    QFile::remove(building);
    QFile::remove(serverBuilding);
    const QString name = QStringLiteral("erpgen-%1").arg(scale.Tag());
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(building);
        if (!db.open())
            Fail(building, db.lastError());
        QSqlQuery pragma(db);
        // A file made once and then only read: no journal while filling it.
        for (const char *sql : {"PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF", "PRAGMA cache_size=-262144"})
            pragma.exec(QString::fromLatin1(sql));
        AttachNewServerDatabase(db, serverBuilding);
        RunSqlScript(db, schemaFile);
        GenerateErp(db, scale, progress);
        pragma.exec(QStringLiteral("PRAGMA journal_mode=DELETE"));
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    QFile::remove(serverPath);
    if (!QFile::rename(serverBuilding, serverPath))
        throw std::runtime_error(("erpgen: cannot rename " + serverBuilding).toStdString());
    if (!QFile::rename(building, path))
        throw std::runtime_error(("erpgen: cannot rename " + building).toStdString());
    return path;
}
