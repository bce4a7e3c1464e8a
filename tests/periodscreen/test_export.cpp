// The differences exported as a spreadsheet: the file name asked through
// the host's dialog service, the rows the grid shows, as Brazilian
// spreadsheets open a CSV.
#include "period_fixture.h"

#include <QComboBox>
#include <QFile>
#include <QPushButton>
#include <QTableView>

namespace {
using Linha = TScriptedPeriodModule::Linha;

// The marker text keeps a file that is absent or unreadable apart from one that is empty, and
// shows up readably in a failed comparison.
QByteArray Read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}
} // namespace

// Gives each test a screen whose run has already ended with two differences, one of kind A with a
// change to offer and one of kind S without a key.
class ExportTest : public PeriodScreenTest {
protected:
    void SetUp() override
    {
        PeriodScreenTest::SetUp();
        // A fatal failure or skip in the base class only returns from its own SetUp, so it has to
        // be asked for here.
        if (HasFatalFailure() || IsSkipped())
            return;
        module.linhas = {Linha(QStringLiteral("1"), QStringLiteral("A"), QStringLiteral("Passa de transmitida a aceita.")),
                         Linha(QStringLiteral("2"), QStringLiteral("S"))};
        // The semicolon is there on purpose: it is the field separator, so this cell has to come
        // out in quotes.
        module.linhas[1].nmStatusNfe = QStringLiteral("Transmitida; aguardando");
        // Status F with 2 of 2 consulted lets the run end by itself, with no hook needed to move
        // it on.
        module.progresso = {QStringLiteral("F"), QStringLiteral("2"), QStringLiteral("2"), QStringLiteral("2"),
                            QStringLiteral("1"), QStringLiteral("0"), QString()};
        ASSERT_NE(Open(), nullptr);
        Start();
        ASSERT_TRUE(WaitFor([this] { return !f->EmAndamento(); }));
        // Drops whatever the run showed, so that shown[0] in the tests is the save dialog.
        dialogs->Reset();
        path = dir.filePath(QStringLiteral("diferencas.csv"));
    }
    QString path;
};

// Starts with the UTF-8 byte order mark. Some literals are split because a hex escape takes in
// every hex digit after it: without the break, the d after \xB3 would become part of the escape.
const QByteArray kHeading = "\xEF\xBB\xBF"
                            "N\xC3\xBAmero;S\xC3\xA9rie;Emiss\xC3\xA3o;Situa\xC3\xA7\xC3\xA3o no sistema;"
                            "Situa\xC3\xA7\xC3\xA3o na SEFAZ;C\xC3\xB3" "d. SEFAZ;Protocolo;Diferen\xC3\xA7" "a;"
                            "Altera\xC3\xA7\xC3\xA3o / observa\xC3\xA7\xC3\xA3o;Resultado\r\n";
// The semicolon before the line end closes an empty last column, as nothing has been applied yet.
const QByteArray kAccepted = "000000001;1;10/12/2026;T - Transmitida;A - Aceita;100;1352600000001;"
                             "Altera\xC3\xA7\xC3\xA3o oferecida;Passa de transmitida a aceita.;\r\n";
const QByteArray kWithoutKey = "000000002;1;10/12/2026;\"T - Transmitida; aguardando\";;;;Sem chave de acesso;"
                               "Nota fiscal sem chave de acesso: n\xC3\xA3o consultada.;\r\n";

TEST_F(ExportTest, TheGridsRowsGoToTheFileChosen)
{
    // Set before the click, because the file name is asked for during it.
    dialogs->SaveAs(path);
    f->btnExportar->click();

    ASSERT_GE(dialogs->shown.size(), 1);
    EXPECT_EQ(dialogs->shown[0].what, QStringLiteral("save"));
    EXPECT_EQ(dialogs->shown[0].text, QStringLiteral("Exportar diferenças"));
    EXPECT_TRUE(dialogs->shown[0].suggested.endsWith(QStringLiteral("conciliacao-nfe-0001-01-12-2026-a-15-12-2026.csv")))
        << dialogs->shown[0].suggested.toStdString();
    EXPECT_EQ(dialogs->shown[0].filter, QStringLiteral("Planilha CSV (*.csv)"));
    EXPECT_EQ(Read(path), kHeading + kAccepted + kWithoutKey);
    EXPECT_EQ(dialogs->Texts(), QStringList{QStringLiteral("2 diferença(s) exportada(s) para %1.").arg(path)});
}

TEST_F(ExportTest, OnlyTheKindShown)
{
    // The kind box limits what is exported, so only the row without a key follows the heading.
    f->cmbTipo->setCurrentIndex(f->cmbTipo->findData(QStringLiteral("S")));
    dialogs->SaveAs(path);
    f->btnExportar->click();
    EXPECT_EQ(Read(path), kHeading + kWithoutKey);
}

// No SaveAs was scripted, so the save dialog comes back without a name; no file and no second
// dialog may follow.
TEST_F(ExportTest, CancelledWritesNothing)
{
    f->btnExportar->click();
    ASSERT_EQ(dialogs->shown.size(), 1);
    EXPECT_EQ(dialogs->shown[0].what, QStringLiteral("save"));
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(ExportTest, AFileThatCannotBeWrittenIsTold)
{
    // The folder does not exist and opening a file for writing does not create it, so the write
    // must fail.
    const QString nowhere = dir.filePath(QStringLiteral("sem-pasta/diferencas.csv"));
    dialogs->SaveAs(nowhere);
    f->btnExportar->click();
    ASSERT_EQ(dialogs->Texts().size(), 1);
    EXPECT_TRUE(dialogs->Texts()[0].startsWith(QStringLiteral("Não foi possível gravar o arquivo %1: ").arg(nowhere)))
        << dialogs->Texts()[0].toStdString();
    EXPECT_EQ(dialogs->shown.last().type, mtError);
}

TEST_F(ExportTest, NothingToExport)
{
    // Neither row is of kind E, which empties the grid without touching the data.
    f->cmbTipo->setCurrentIndex(f->cmbTipo->findData(QStringLiteral("E")));
    f->btnExportar->click();
    EXPECT_EQ(dialogs->Texts(), QStringList{QStringLiteral("Não há diferenças para exportar.")});
    EXPECT_EQ(dialogs->shown.size(), 1) << "no file name asked";
}
