// The period screen's own parts without a window: the CSV as spreadsheets
// read it and the grid's model over a client data set.
#include "csvexport.h"
#include "dataset.h"
#include "diferencasmodel.h"
#include "qtdialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QItemSelectionModel>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include "qt_print.h"

// One row of the table: the test's name, the field as it comes in and the field as it must stand
// in the CSV.
struct CampoCase {
    const char *name;
    QString valor;
    QString escrito;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the bytes of the struct.
void PrintTo(const CampoCase &c, std::ostream *os)
{
    *os << c.name;
}

class CsvCampo : public ::testing::TestWithParam<CampoCase> {};

TEST_P(CsvCampo, QuotesOnlyWhatASpreadsheetWouldSplit)
{
    EXPECT_EQ(Csv::Campo(GetParam().valor), GetParam().escrito);
}

// The separator is the semicolon, so "1,5" stays bare while "T; A" gains quotes. Inner quotes are
// doubled inside the outer pair: nota "fria" becomes "nota ""fria""". A line break also forces
// quotes and is kept as CR LF within the field. The lambda turns each name into the test's suffix,
// so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Campos, CsvCampo,
    ::testing::Values(
        CampoCase{"Plain", QStringLiteral("000001004"), QStringLiteral("000001004")},
        CampoCase{"Empty", QString(), QString()},
        CampoCase{"Accents", QStringLiteral("Não consta na SEFAZ"), QStringLiteral("Não consta na SEFAZ")},
        CampoCase{"Comma", QStringLiteral("1,5"), QStringLiteral("1,5")},
        CampoCase{"Semicolon", QStringLiteral("T; A"), QStringLiteral("\"T; A\"")},
        CampoCase{"Quote", QStringLiteral("nota \"fria\""), QStringLiteral("\"nota \"\"fria\"\"\"")},
        CampoCase{"LineBreak", QStringLiteral("656 - Rejeição\r\nConsumo indevido"),
                  QStringLiteral("\"656 - Rejeição\r\nConsumo indevido\"")}),
    [](const ::testing::TestParamInfo<CampoCase> &info) { return std::string(info.param.name); });

TEST(CsvPlanilha, Utf8WithByteOrderMarkSemicolonsAndCrLf)
{
    const QByteArray csv = Csv::Planilha({QStringLiteral("Número"), QStringLiteral("Situação")},
                                         {{QStringLiteral("1004"), QStringLiteral("T - TRANSMITIDA")},
                                          {QStringLiteral("1005"), QStringLiteral("a;b")}});
    // Compared byte by byte: EF BB BF comes once at the start, ú is C3 BA, and the header and both
    // rows end in CR LF, the last one too. The field a;b shows that Planilha quotes its cells as
    // Campo does.
    EXPECT_EQ(csv, QByteArray("\xEF\xBB\xBF"
                              "N\xC3\xBAmero;Situa\xC3\xA7\xC3\xA3o\r\n"
                              "1004;T - TRANSMITIDA\r\n"
                              "1005;\"a;b\"\r\n"));
}

namespace {

// Builds a packet of two text columns, a sequence and a kind, as a server answer would fill the
// data set. Values must be listed in the order of the fields, because rows carry no names.
TDataPacket Rows(const QList<std::pair<QString, QString>> &rows)
{
    TDataPacket packet;
    packet.fields = {{QStringLiteral("NRSEQ"), TFieldKind::String, 10}, {QStringLiteral("IDTIPO"), TFieldKind::String, 1}};
    for (const auto &[seq, tipo] : rows)
        packet.rows << QStringList{seq, tipo};
    return packet;
}

// A data set of four rows with kinds A, S, A, E under a two-column model. Tests replace the data
// with SetData and then call Atualiza, the step at which the model takes the new rows in.
struct ModelFixture : ::testing::Test {
    void SetUp() override
    {
        // The fields repeat the names, kinds and sizes of the packet that Rows builds, so column 0
        // is the sequence and column 1 the kind for the lambdas below.
        dataSet.AddField(QStringLiteral("NRSEQ"), TFieldKind::String, 10);
        dataSet.AddField(QStringLiteral("IDTIPO"), TFieldKind::String, 1);
        dataSet.SetData(Rows({{"1", "A"}, {"2", "S"}, {"3", "A"}, {"4", "E"}}));
        // Each column pairs a heading with a function that reads the cell from a row of the data
        // set, which is not the grid's row once a filter is on.
        model = std::make_unique<TDiferencasModel>(
            dataSet, QList<TDiferencasModel::Coluna>{
                         {QStringLiteral("Seq"), [](const TDataSet &d, int row) { return d.Value(row, 0); }},
                         {QStringLiteral("Tipo"), [](const TDataSet &d, int row) { return d.Value(row, 1); }}});
        model->Atualiza();
    }
    // Reads the first column through the model, so the result reflects both the filter and the
    // order shown.
    QStringList Shown() const
    {
        QStringList seqs;
        for (int row = 0; row < model->rowCount(); ++row)
            seqs << model->Texto(row, 0);
        return seqs;
    }
    // Declared before the model and therefore destroyed after it, since the model goes on reading
    // this data set.
    TClientDataSet dataSet;
    std::unique_ptr<TDiferencasModel> model;
};

} // namespace

struct TipoCase {
    const char *name;
    QString tipo;
    QStringList seqs;
};

void PrintTo(const TipoCase &c, std::ostream *os)
{
    *os << c.name;
}

class ModelTipo : public ModelFixture, public ::testing::WithParamInterface<TipoCase> {};

// An empty kind stands for no filter, so it shows and counts all four rows. "A" gives sequences 1
// and 3, while "N" matches nothing and must give an empty grid with a count of zero.
TEST_P(ModelTipo, ShowsTheRowsOfTheKind)
{
    model->SetTipo(GetParam().tipo);
    EXPECT_EQ(Shown(), GetParam().seqs);
    EXPECT_EQ(model->Quantidade(GetParam().tipo), GetParam().seqs.size());
}

INSTANTIATE_TEST_SUITE_P(
    Tipos, ModelTipo,
    ::testing::Values(TipoCase{"All", QString(), {"1", "2", "3", "4"}}, TipoCase{"ChangeOffered", "A", {"1", "3"}},
                      TipoCase{"WithoutKey", "S", {"2"}}, TipoCase{"NoneOfTheKind", "N", {}}),
    [](const ::testing::TestParamInfo<TipoCase> &info) { return std::string(info.param.name); });

TEST_F(ModelFixture, RowsAppendedBelowKeepTheSelection)
{
    model->SetTipo(QStringLiteral("A"));
    QItemSelectionModel selection(model.get());
    // Under the filter "A" the grid holds 1 and 3, so grid row 1 is sequence 3, which is row 2 of
    // the data set.
    selection.select(model->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);

    // Of the two new rows, 5 passes the filter and 6, of kind D, does not. The grid grows by one
    // row at the end, and grid row 2 maps to data set row 4, counted from zero. A model reset
    // would drop the selection, so the update has to announce an insertion.
    dataSet.SetData(Rows({{"1", "A"}, {"2", "S"}, {"3", "A"}, {"4", "E"}, {"5", "A"}, {"6", "D"}}));
    model->Atualiza();

    EXPECT_EQ(Shown(), (QStringList{"1", "3", "5"}));
    ASSERT_EQ(selection.selectedRows().size(), 1);
    EXPECT_EQ(model->Texto(selection.selectedRows().first().row(), 0), QStringLiteral("3"));
    EXPECT_EQ(model->LinhaDados(2), 4); // the data set's row behind the new grid row
}

TEST_F(ModelFixture, RowsComingInBetweenKeepTheSelection)
{
    model->SetTipo(QStringLiteral("A"));
    QItemSelectionModel selection(model.get());
    selection.select(model->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows); // "3"

    // Here 21 and 22 enter before the selected row, moving 3 from grid row 1 to grid row 3. The
    // selection follows only if the insertion is announced at its true position; appending at the
    // end would leave it on 21.
    dataSet.SetData(Rows({{"1", "A"}, {"2", "S"}, {"21", "A"}, {"22", "A"}, {"3", "A"}, {"4", "E"}, {"5", "A"}}));
    model->Atualiza();

    EXPECT_EQ(Shown(), (QStringList{"1", "21", "22", "3", "5"}));
    ASSERT_EQ(selection.selectedRows().size(), 1);
    EXPECT_EQ(model->Texto(selection.selectedRows().first().row(), 0), QStringLiteral("3"));
}

TEST_F(ModelFixture, ADifferentListStartsOver)
{
    // None of the old rows is in the new list, so nothing can be kept and the grid must hold 9
    // alone. The columns belong to the model and survive the change.
    dataSet.SetData(Rows({{"9", "A"}}));
    model->Atualiza();
    EXPECT_EQ(Shown(), QStringList{"9"});
    EXPECT_EQ(model->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Tipo"));
}

// The Qt dialog service's save question: Qt's own dialog, on the name
// proposed, a name typed without an extension taking the filter's.
TEST(QtSaveFileName, ProposesTheNameAndAddsTheFiltersExtension)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString proposed;
    // SaveFileName blocks until the dialog closes, so the answer is queued beforehand and runs
    // inside the dialog's own event loop.
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog || dialog->objectName() != QLatin1String("SaveFileDlg")) {
            if (QWidget *other = QApplication::activeModalWidget())
                other->close(); // the test fails below instead of waiting
            return;
        }
        // value(0) gives an empty string when nothing is selected, so a missing proposal fails the
        // comparison below instead of crashing here.
        proposed = dialog->selectedFiles().value(0);
        dialog->selectFile(dir.filePath(QStringLiteral("abril")));
        // accept is protected in QFileDialog; calling it by name through the meta-object runs it
        // as the save button would.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    TQtDialogService service;
    const QString chosen = service.SaveFileName(QStringLiteral("Exportar diferenças"),
                                                dir.filePath(QStringLiteral("conciliacao.csv")),
                                                QStringLiteral("Planilha CSV (*.csv)"));
    EXPECT_EQ(proposed, dir.filePath(QStringLiteral("conciliacao.csv")));
    EXPECT_EQ(chosen, dir.filePath(QStringLiteral("abril.csv")));
}

TEST(QtSaveFileName, CancelledIsEmpty)
{
    // Closing the dialog rejects it, and the service must turn that into an empty name rather than
    // return the proposed x.csv.
    QTimer::singleShot(0, [] {
        if (QWidget *dialog = QApplication::activeModalWidget())
            dialog->close();
    });
    TQtDialogService service;
    EXPECT_TRUE(service.SaveFileName(QStringLiteral("Exportar"), QStringLiteral("x.csv"), QString()).isEmpty());
}
