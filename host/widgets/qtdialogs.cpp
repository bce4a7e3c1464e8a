#include "qtdialogs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "hosttexts.h"
#include "lookupdialog.h"

namespace {

QString TitleFor(TMsgDlgType type)
{
    switch (type) {
    case mtWarning:
        return QString::fromUtf8(HostTexts::TituloAviso);
    case mtError:
        return QString::fromUtf8(HostTexts::TituloErro);
    case mtConfirmation:
        return QString::fromUtf8(HostTexts::TituloConfirmacao);
    case mtInformation:
    case mtCustom:
        break;
    }
    return QString::fromUtf8(HostTexts::TituloInformacao);
}

QMessageBox::Icon IconFor(TMsgDlgType type)
{
    switch (type) {
    case mtWarning:
        return QMessageBox::Warning;
    case mtError:
        return QMessageBox::Critical;
    case mtInformation:
        return QMessageBox::Information;
    case mtConfirmation:
        return QMessageBox::Question;
    case mtCustom:
        break;
    }
    return QMessageBox::NoIcon;
}

// The result when the box is closed without a button: the most negative
// answer it offers.
TModalResult ClosedResult(TMsgDlgButtons buttons)
{
    if (buttons & mbCancel)
        return mrCancel;
    if (buttons & mbNo)
        return mrNo;
    return mrOk;
}

QString BuiltInHelpPage(const QString &helpFile, int helpContext, const QString &looked)
{
    return QStringLiteral(
               "<html><body><h2>Ajuda</h2>"
               "<p>Não há página de ajuda instalada para esta tela.</p>"
               "<p>Arquivo de ajuda: <b>%1</b><br>Contexto de ajuda: <b>%2</b></p>"
               "<p>Procurada em: %3</p></body></html>")
        .arg(helpFile.toHtmlEscaped())
        .arg(helpContext)
        .arg(QDir::toNativeSeparators(looked).toHtmlEscaped());
}

} // namespace

TModalResult TQtDialogService::MessageDlg(const QString &text, TMsgDlgType type,
                                          TMsgDlgButtons buttons, int helpContext)
{
    // No help button: F1 on the screen opens its help; the context is what
    // a scripted service records for the tests.
    Q_UNUSED(helpContext);
    if (buttons == 0)
        buttons = mbOK;

    QMessageBox box(QApplication::activeWindow());
    box.setObjectName(QStringLiteral("MessageDlg"));
    box.setWindowTitle(TitleFor(type));
    box.setIcon(IconFor(type));
    box.setTextFormat(Qt::PlainText);
    // Table texts may join their lines with CR LF.
    box.setText(QString(text).replace(QLatin1String("\r\n"), QLatin1String("\n")));

    QMessageBox::StandardButtons standard;
    if (buttons & mbYes)
        standard |= QMessageBox::Yes;
    if (buttons & mbNo)
        standard |= QMessageBox::No;
    if (buttons & mbOK)
        standard |= QMessageBox::Ok;
    if (buttons & mbCancel)
        standard |= QMessageBox::Cancel;
    box.setStandardButtons(standard);
    if (buttons & mbYes)
        box.setDefaultButton(QMessageBox::Yes);
    else if (buttons & mbOK)
        box.setDefaultButton(QMessageBox::Ok);
    if (buttons & mbCancel)
        box.setEscapeButton(QMessageBox::Cancel);
    else if (buttons & mbNo)
        box.setEscapeButton(QMessageBox::No);
    else if (buttons & mbOK)
        box.setEscapeButton(QMessageBox::Ok);

    box.exec();
    switch (box.standardButton(box.clickedButton())) {
    case QMessageBox::Yes:
        return mrYes;
    case QMessageBox::No:
        return mrNo;
    case QMessageBox::Ok:
        return mrOk;
    case QMessageBox::Cancel:
        return mrCancel;
    default:
        return ClosedResult(buttons);
    }
}

int TQtDialogService::Pick(const QString &title, TDataSet &dataSet)
{
    TLookupDialog dialog(title, dataSet, QApplication::activeWindow());
    if (dialog.exec() != QDialog::Accepted)
        return -1;
    return dialog.PickedRow();
}

void TQtDialogService::ShowHelp(const QString &helpFile, int helpContext)
{
    QDialog dialog(QApplication::activeWindow());
    dialog.setObjectName(QStringLiteral("frmAjuda"));
    dialog.setWindowTitle(QStringLiteral("Ajuda"));

    auto *browser = new QTextBrowser(&dialog);
    browser->setObjectName(QStringLiteral("txtAjuda"));
    // help/ beside the program in the build tree, in the installed data
    // folder otherwise.
    const QDir programDir(QCoreApplication::applicationDirPath());
    const QString name = QStringLiteral("%1.html").arg(helpContext);
    QString page = programDir.filePath(QStringLiteral("help/") + name);
    const QString installed = QDir::cleanPath(programDir.filePath(QStringLiteral(KV_HELP_DIR_FROM_BIN "/") + name));
    if (!QFileInfo::exists(page) && QFileInfo::exists(installed))
        page = installed;
    if (QFileInfo::exists(page))
        browser->setSource(QUrl::fromLocalFile(page));
    else
        browser->setHtml(BuiltInHelpPage(helpFile, helpContext, page));

    auto *buttons = new QDialogButtonBox(&dialog);
    buttons->addButton(QStringLiteral("Fechar"), QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    auto *layout = new QVBoxLayout(&dialog);
    layout->addWidget(browser);
    layout->addWidget(buttons);
    dialog.resize(640, 480);
    dialog.exec();
}

QString TQtDialogService::SaveFileName(const QString &title, const QString &suggested, const QString &filter)
{
    // Qt's own dialog rather than the platform's: it speaks the host's
    // Portuguese translation on every desktop.
    QFileDialog dialog(QApplication::activeWindow(), title);
    dialog.setObjectName(QStringLiteral("SaveFileDlg"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    if (!filter.isEmpty())
        dialog.setNameFilter(filter);
    const QFileInfo proposed(suggested);
    if (proposed.isAbsolute())
        dialog.setDirectory(proposed.absolutePath());
    dialog.selectFile(proposed.fileName());
    if (!filter.isEmpty()) {
        // A name typed without an extension takes the filter's.
        const qsizetype star = filter.indexOf(QLatin1String("*."));
        if (star >= 0)
            dialog.setDefaultSuffix(filter.mid(star + 2).section(QRegularExpression(QStringLiteral("[ ;)]")), 0, 0));
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().first();
}
