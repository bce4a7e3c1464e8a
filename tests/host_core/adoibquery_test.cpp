// Queries on a real SQLite file opened read-only through dtmDBGeral.
#include "adoibquery.h"
#include "dbgeral.h"
#include "hostexceptions.h"

#include <QFile>
#include <QSqlDatabase>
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

const QStringList VdFilialSql = {
    QStringLiteral("SELECT F.CDEMPRESA, F.NMFILIAL, F.CDFILIAL, F.CDINSCESTA"),
    QStringLiteral("  FROM FILIAL F"),
    QStringLiteral(" WHERE (F.CDFILIAL = :P_CDFILIAL OR :P_TCDFILIAL = 'T')"),
    QStringLiteral(" ORDER BY F.CDFILIAL "),
};

class ErpQuery : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new QTemporaryDir;
        ASSERT_TRUE(s_dir->isValid());
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("seed"));
            db.setDatabaseName(Path());
            ASSERT_TRUE(db.open());
            QSqlQuery q(db);
            for (const char *sql : {
                     "CREATE TABLE FILIAL (CDFILIAL TEXT, NMFILIAL TEXT, CDEMPRESA TEXT, CDINSCESTA TEXT,"
                     " CDINSCMUNI TEXT, CDSERIE TEXT)",
                     "CREATE TABLE EMPRCNTRFIL (CDEMPRESA TEXT, CDFILIAL TEXT, CDINSCESTA TEXT,"
                     " CDINSCMUNI TEXT, CDSERIE TEXT)",
                     "INSERT INTO FILIAL VALUES ('0001', 'Matriz', '01', '111', 'M111', '1'),"
                     " ('0002', 'Filial Sul', '02', '222', NULL, '2')",
                     "INSERT INTO EMPRCNTRFIL VALUES ('01', '0001', '112', 'M112', '3'),"
                     " ('03', '0001', '333', 'M333', '4')",
                 })
                ASSERT_TRUE(q.exec(QString::fromLatin1(sql))) << sql;
        }
        QSqlDatabase::removeDatabase(QStringLiteral("seed"));
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    static QString Path() { return s_dir->filePath(QStringLiteral("erp.db")); }

    void SetUp() override
    {
        g_warnings.clear();
        m_previousHandler = qInstallMessageHandler(CollectWarnings);
        TDbSettings settings;
        settings.database = Path();
        dtmDBGeral::Open(settings);
        qry.setObjectName(QStringLiteral("qryTeste"));
    }
    void TearDown() override
    {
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

    static QTemporaryDir *s_dir;
    QtMessageHandler m_previousHandler = nullptr;
    TADOIBQuery qry;
};

QTemporaryDir *ErpQuery::s_dir = nullptr;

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
    qry.SQL = QStringList{QStringLiteral("SELECT CDFILIAL, CDINSCMUNI FROM FILIAL"),
                          QStringLiteral(" WHERE (:P_X IS NULL) AND CDFILIAL = '0002'")};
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
         {QStringLiteral("INSERT INTO FILIAL (CDFILIAL) VALUES ('0009')")}, QStringLiteral("readonly")},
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
