// Queries through dtmDBGeral on each engine (KV_TEST_ENGINE): a SQLite file
// opened read-only, or a PostgreSQL or Firebird database reached as the
// screen's reader.
#include "adoibquery.h"
#include "dbgeral.h"
#include "hostexceptions.h"
#include "testengine.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QStringList g_warnings;

void CollectWarnings(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        g_warnings.append(text);
}

const QStringList ValidEmprSql = {
    QStringLiteral("SELECT CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE"),
    QStringLiteral("FROM FILIAL"),
    QStringLiteral("WHERE (CDEMPRESA = :P_CDEMPRESA) AND"),
    QStringLiteral("               (CDFILIAL       = :P_CDFILIAL)"),
    QStringLiteral("UNION ALL"),
    QStringLiteral("SELECT CDEMPRESA, CDINSCESTA, CDINSCMUNI, CDSERIE        "),
    QStringLiteral("FROM EMPRCNTRFIL EC"),
    QStringLiteral("WHERE (CDEMPRESA = :P_CDEMPRESA) AND"),
    QStringLiteral("               (CDFILIAL       = :P_CDFILIAL)"),
};

// How each engine words the refusal of a write through the screen's
// connection: SQLite opened the file read-only, PostgreSQL runs read-only
// transactions, Firebird's reader holds no write privilege.
QString WriteRefusal()
{
    switch (TestEngine()) {
    case TTestEngine::Psql:
        return QStringLiteral("read-only transaction");
    case TTestEngine::Ibase:
        return QStringLiteral("no permission for INSERT");
    case TTestEngine::Sqlite:
        break;
    }
    return QStringLiteral("readonly");
}

const QStringList VdFilialSql = {
    QStringLiteral("SELECT F.CDEMPRESA, F.NMFILIAL, F.CDFILIAL, F.CDINSCESTA"),
    QStringLiteral("  FROM FILIAL F"),
    QStringLiteral(" WHERE (F.CDFILIAL = :P_CDFILIAL OR :P_TCDFILIAL = 'T')"),
    QStringLiteral(" ORDER BY F.CDFILIAL "),
};

// The fixture's own two tables, on the engine the run is for; the queries
// read them through dtmDBGeral as the screen's read-only user.
class ErpQuery : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!TestEngineUnavailable().isEmpty())
            return;
        s_db = new TTestDatabase;
        const QString seed = QStringLiteral("seed");
        {
            QSqlDatabase db = s_db->Connect(seed);
            QSqlQuery q(db);
            for (const char *sql : {
                     "CREATE TABLE FILIAL (CDFILIAL VARCHAR(20), NMFILIAL VARCHAR(30), CDEMPRESA VARCHAR(20),"
                     " CDINSCESTA VARCHAR(20), CDINSCMUNI VARCHAR(20), CDSERIE VARCHAR(20))",
                     "CREATE TABLE EMPRCNTRFIL (CDEMPRESA VARCHAR(20), CDFILIAL VARCHAR(20), CDINSCESTA VARCHAR(20),"
                     " CDINSCMUNI VARCHAR(20), CDSERIE VARCHAR(20))",
                     "INSERT INTO FILIAL VALUES ('0001', 'Matriz', '01', '111', 'M111', '1')",
                     "INSERT INTO FILIAL VALUES ('0002', 'Filial Sul', '02', '222', NULL, '2')",
                     "INSERT INTO EMPRCNTRFIL VALUES ('01', '0001', '112', 'M112', '3')",
                     "INSERT INTO EMPRCNTRFIL VALUES ('03', '0001', '333', 'M333', '4')",
                 })
                ASSERT_TRUE(q.exec(QString::fromLatin1(sql))) << sql << ": " << q.lastError().text().toStdString();
            s_db->GrantReader(db);
            db.close();
        }
        QSqlDatabase::removeDatabase(seed);
    }
    static void TearDownTestSuite()
    {
        delete s_db;
        s_db = nullptr;
    }

    void SetUp() override
    {
        KV_SKIP_WITHOUT_ENGINE();
        ASSERT_NE(s_db, nullptr);
        g_warnings.clear();
        m_previousHandler = qInstallMessageHandler(CollectWarnings);
        dtmDBGeral::Open(s_db->Reader());
        qry.setObjectName(QStringLiteral("qryTeste"));
    }
    void TearDown() override
    {
        if (!s_db)
            return;
        qry.Close();
        dtmDBGeral::Close();
        qInstallMessageHandler(m_previousHandler);
        // A QSqlQuery kept alive would make removeDatabase complain.
        EXPECT_TRUE(g_warnings.isEmpty()) << g_warnings.join(QLatin1Char('\n')).toStdString();
    }

    QStringList Column(const QString &name)
    {
        QStringList values;
        const int index = qry.FieldIndex(qry.FieldByName(name));
        for (int row = 0; row < qry.RecordCount(); ++row)
            values.append(qry.Value(row, index));
        return values;
    }

    QString OpenFailure()
    {
        try {
            qry.Open();
        } catch (const EDatabaseError &error) {
            EXPECT_FALSE(qry.Active());
            return error.Message();
        }
        return QString();
    }

    static TTestDatabase *s_db;
    QtMessageHandler m_previousHandler = nullptr;
    TADOIBQuery qry;
};

TTestDatabase *ErpQuery::s_db = nullptr;

TEST_F(ErpQuery, RepeatedNameIsBoundInBothHalvesOfUnion)
{
    qry.SQL = ValidEmprSql;
    EXPECT_EQ(qry.ParamNames(), (QStringList{QStringLiteral("P_CDEMPRESA"), QStringLiteral("P_CDFILIAL")}));
    const struct {
        const char *empresa;
        QStringList inscricoes;
    } cases[] = {
        {"01", {QStringLiteral("111"), QStringLiteral("112")}}, // FILIAL row first, then the relation
        {"03", {QStringLiteral("333")}},                         // only the relation
        {"02", {}},                                              // company of another branch
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.empresa);
        qry.Close();
        qry.ParamByName(QStringLiteral("P_CDEMPRESA")).SetAsString(QString::fromLatin1(c.empresa));
        qry.ParamByName(QStringLiteral("P_CDFILIAL")).SetAsString(QStringLiteral("0001"));
        qry.Open();
        EXPECT_TRUE(qry.Active());
        EXPECT_EQ(Column(QStringLiteral("CDINSCESTA")), c.inscricoes);
        EXPECT_EQ(qry.RecNo(), c.inscricoes.isEmpty() ? -1 : 0);
    }
}

TEST_F(ErpQuery, SwitchParameterAndValuesThatLookLikeSql)
{
    qry.SQL = VdFilialSql;
    const struct {
        const char *name;
        QString filial;
        QString chave;
        QStringList filiais;
    } cases[] = {
        {"switch T lets every row through", QStringLiteral("9999"), QStringLiteral("T"),
         {QStringLiteral("0001"), QStringLiteral("0002")}},
        {"empty switch matches the key only", QStringLiteral("0002"), QStringLiteral(""), {QStringLiteral("0002")}},
        {"unknown key", QStringLiteral("0003"), QStringLiteral(""), {}},
        {"a quote trick is a value", QStringLiteral("'OR'1'='1"), QStringLiteral(""), {}},
        {"an empty key", QStringLiteral(""), QStringLiteral(""), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qry.Close();
        qry.ParamByName(QStringLiteral("P_CDFILIAL")).SetAsString(c.filial);
        qry.ParamByName(QStringLiteral("p_tcdfilial")).SetAsString(c.chave);
        qry.Open();
        EXPECT_EQ(Column(QStringLiteral("CDFILIAL")), c.filiais);
    }
}

TEST_F(ErpQuery, NullParameterAndNullColumn)
{
    // PostgreSQL and Firebird type a parameter only from its context: a bare
    // ":P IS NULL" fails to prepare on one and is never null on the other.
    qry.SQL = QStringList{QStringLiteral("SELECT CDFILIAL, CDINSCMUNI FROM FILIAL"),
                          QStringLiteral(" WHERE (CAST(:P_X AS VARCHAR(10)) IS NULL) AND CDFILIAL = '0002'")};
    qry.Open(); // never set: null
    ASSERT_EQ(qry.RecordCount(), 1);
    EXPECT_TRUE(qry.FieldByName(QStringLiteral("CDINSCMUNI"))->IsNull());
    EXPECT_FALSE(qry.FieldByName(QStringLiteral("CDFILIAL"))->IsNull());

    qry.ParamByName(QStringLiteral("P_X")).SetAsString(QString());
    qry.Open(); // an empty text is a value, not null
    EXPECT_TRUE(qry.IsEmpty());

    qry.ParamByName(QStringLiteral("P_X")).Clear();
    qry.Open();
    EXPECT_EQ(qry.RecordCount(), 1);
}

TEST_F(ErpQuery, PlaceholdersSkipQuotedTextAndCasts)
{
    qry.SQL = QStringList{QStringLiteral("SELECT 'a:NAO' || :P_A AS X, ':NEM''AQUI' AS Y, :P_B::text,"),
                          QStringLiteral("  :p_a, x:P_C FROM T")};
    EXPECT_EQ(qry.ParamNames(),
              (QStringList{QStringLiteral("P_A"), QStringLiteral("P_B"), QStringLiteral("P_C")}));
    try {
        qry.ParamByName(QStringLiteral("NAO"));
        ADD_FAILURE() << "found";
    } catch (const EDatabaseError &error) {
        EXPECT_TRUE(error.Message().contains(QStringLiteral("NAO")));
        EXPECT_TRUE(error.Message().contains(QStringLiteral("qryTeste")));
    }
}

TEST_F(ErpQuery, FailuresNameTheQueryAndLeaveItClosed)
{
    const struct {
        const char *name;
        QStringList sql;
        QString driverWords;
    } cases[] = {
        {"prepare", {QStringLiteral("SELECT * FROM NAOEXISTE")}, QStringLiteral("NAOEXISTE")},
        {"write on the read-only connection",
         {QStringLiteral("INSERT INTO FILIAL (CDFILIAL) VALUES ('0009')")}, WriteRefusal()},
        {"declared field without column", {QStringLiteral("SELECT NMFILIAL FROM FILIAL")}, QStringLiteral("CDFILIAL")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qry.SQL = c.sql;
        if (QString::fromLatin1(c.name).startsWith(QLatin1String("declared"))) {
            qry.AddField(QStringLiteral("NMFILIAL"), TFieldKind::String, 30);
            qry.AddField(QStringLiteral("CDFILIAL"), TFieldKind::String, 4);
        }
        const QString message = OpenFailure();
        EXPECT_TRUE(message.startsWith(QStringLiteral("Erro no banco de dados (qryTeste): "))) << message.toStdString();
        EXPECT_TRUE(message.contains(c.driverWords, Qt::CaseInsensitive)) << message.toStdString();
    }

    // Nothing was written.
    TADOIBQuery count;
    count.SQL = QStringList{QStringLiteral("SELECT COUNT(*) AS N FROM FILIAL")};
    count.Open();
    EXPECT_EQ(count.FieldByName(QStringLiteral("N"))->AsString(), QStringLiteral("2"));
}

TEST_F(ErpQuery, DeclaredFieldsKeepTheirOrderAndResultFieldsAreRenewed)
{
    qry.SQL = VdFilialSql;
    qry.AddField(QStringLiteral("nmfilial"), TFieldKind::String, 30, QStringLiteral("Nome"), 20);
    qry.AddField(QStringLiteral("CDFILIAL"), TFieldKind::String, 4, QStringLiteral("Código"), 0, false);
    qry.AddField(QStringLiteral("CDEMPRESA"), TFieldKind::String, 2);
    qry.ParamByName(QStringLiteral("P_TCDFILIAL")).SetAsString(QStringLiteral("T"));
    qry.Open();
    qry.Open(); // again: declared fields stay, never doubled
    QStringList names;
    for (const TField *field : qry.Fields())
        names.append(field->FieldName());
    EXPECT_EQ(names, (QStringList{QStringLiteral("nmfilial"), QStringLiteral("CDFILIAL"), QStringLiteral("CDEMPRESA")}));
    EXPECT_EQ(qry.Value(1, 0), QStringLiteral("Filial Sul"));
    EXPECT_EQ(qry.Value(1, 1), QStringLiteral("0002"));
    EXPECT_FALSE(qry.Fields().at(1)->Visible);

    TADOIBQuery byColumns;
    byColumns.SQL = QStringList{QStringLiteral("SELECT CDFILIAL, NMFILIAL FROM FILIAL")};
    byColumns.Open();
    EXPECT_EQ(byColumns.Fields().size(), 2);
    byColumns.SQL = QStringList{QStringLiteral("SELECT CDSERIE FROM FILIAL ORDER BY CDSERIE")};
    byColumns.Open();
    ASSERT_EQ(byColumns.Fields().size(), 1);
    EXPECT_EQ(byColumns.Fields().at(0)->FieldName(), QStringLiteral("CDSERIE"));
    EXPECT_EQ(byColumns.FieldByName(QStringLiteral("CDSERIE"))->AsString(), QStringLiteral("1"));
    byColumns.Close();
    EXPECT_FALSE(byColumns.Active());
    EXPECT_TRUE(byColumns.IsEmpty());
}

// Firebird types the switch of ":P_TCDFILIAL = 'T'" CHAR(1) and reports a
// longer value only when the rows are read; that must surface as a failure,
// never as an empty list. Elsewhere the value simply differs from 'T'.
TEST_F(ErpQuery, AFailureWhileReadingTheRowsIsAFailure)
{
    qry.SQL = VdFilialSql;
    qry.ParamByName(QStringLiteral("P_CDFILIAL")).SetAsString(QStringLiteral("0001"));
    qry.ParamByName(QStringLiteral("P_TCDFILIAL")).SetAsString(QStringLiteral("TT"));
    if (TestEngine() == TTestEngine::Ibase) {
        const QString message = OpenFailure();
        EXPECT_TRUE(message.startsWith(QStringLiteral("Erro no banco de dados (qryTeste): "))) << message.toStdString();
        EXPECT_TRUE(message.contains(QStringLiteral("truncation"))) << message.toStdString();
    } else {
        qry.Open();
        EXPECT_EQ(Column(QStringLiteral("CDFILIAL")), QStringList{QStringLiteral("0001")});
    }
}

// Read-only is the connection's, not only the reader user's: the owner
// opened for the screen cannot write either. On Firebird, where only the
// user's privileges can stop a write, such a user is refused outright.
TEST_F(ErpQuery, TheScreensConnectionNeverWritesEvenAsTheOwner)
{
    dtmDBGeral::Close();
    TDbSettings owner = s_db->Owner();
    owner.readOnly = true;
    if (TestEngine() == TTestEngine::Ibase) {
        try {
            dtmDBGeral::Open(owner);
            ADD_FAILURE() << "a user who can write was accepted";
        } catch (const EDatabaseError &error) {
            EXPECT_TRUE(error.Message().contains(
                QStringLiteral("o usuário %1 pode gravar no banco de dados").arg(owner.user)))
                << error.Message().toStdString();
            EXPECT_FALSE(error.Message().contains(owner.password));
        }
        EXPECT_FALSE(dtmDBGeral::IsOpen());
        dtmDBGeral::Open(s_db->Reader());
        return;
    }
    dtmDBGeral::Open(owner);
    qry.SQL = QStringList{QStringLiteral("INSERT INTO FILIAL (CDFILIAL) VALUES ('0009')")};
    const QString message = OpenFailure();
    EXPECT_TRUE(message.contains(WriteRefusal(), Qt::CaseInsensitive)) << message.toStdString();
    TADOIBQuery count;
    count.SQL = QStringList{QStringLiteral("SELECT COUNT(*) AS N FROM FILIAL")};
    count.Open();
    EXPECT_EQ(count.FieldByName(QStringLiteral("N"))->AsString(), QStringLiteral("2"));
}

TEST(ErpDatabase, MissingSqliteFileIsNeverCreated)
{
    QTemporaryDir dir;
    TDbSettings settings;
    settings.database = dir.filePath(QStringLiteral("nao_existe.db"));
    try {
        dtmDBGeral::Open(settings);
        ADD_FAILURE() << "opened";
    } catch (const EDatabaseError &error) {
        EXPECT_EQ(error.Message(), QStringLiteral("Banco de dados do ERP não encontrado: ") + settings.database);
    }
    EXPECT_FALSE(dtmDBGeral::IsOpen());
    EXPECT_FALSE(QFile::exists(settings.database));
    EXPECT_THROW(dtmDBGeral::Connection(), EDatabaseError);
}

TEST(ErpDatabase, FailureTextNeverShowsThePassword)
{
    TDbSettings settings;
    settings.driver = QStringLiteral("QNAOHA");
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = 1;
    settings.database = QStringLiteral("erp");
    settings.user = QStringLiteral("kv");
    settings.password = QStringLiteral("segredo-42");
    try {
        dtmDBGeral::Open(settings);
        ADD_FAILURE() << "opened";
    } catch (const EDatabaseError &error) {
        EXPECT_TRUE(error.Message().startsWith(
            QStringLiteral("Não foi possível abrir o banco de dados do ERP (QNAOHA 127.0.0.1:1/erp): ")))
            << error.what();
        EXPECT_FALSE(error.Message().contains(settings.password));
    }
    EXPECT_FALSE(dtmDBGeral::IsOpen());
}

} // namespace
