// The ERP's host application: the MDI main window, the working context,
// the shared database connection and the screen's package.
#include "headlessdialogs.h"

#include "dbgeral.h"
#include "dialogs.h"
#include "hostexceptions.h"
#include "hostsession.h"
#include "mainwindow.h"
#include "programdoc.h"
#include "translations.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QSettings>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

struct Options {
    QString settingsFile;
    QString packagePath;
    QString screenshot;
    QString screen;
    bool open = false;
};

void Fail(const QString &text)
{
    QTextStream(stderr) << "kvhost: " << text << Qt::endl;
}

// A screen's package: beside the program in the build tree, in the
// packages folder of the installed layout otherwise.
QString DefaultPackagePath(const QString &file = QStringLiteral(KV_PACKAGE_FILE))
{
    const QDir programDir(QCoreApplication::applicationDirPath());
    const QString beside = programDir.filePath(file);
    if (QFileInfo::exists(beside))
        return beside;
    const QString installed = QDir::cleanPath(programDir.filePath(QStringLiteral(KV_PACKAGE_DIR_FROM_BIN "/") + file));
    return QFileInfo::exists(installed) ? installed : beside;
}

// --settings FILE, or the standard places: the user's
// (~/.config/kvt83000/kvhost.ini), then the system's
// (/etc/xdg/kvt83000/kvhost.ini) for whatever the user's leaves out.
std::unique_ptr<QSettings> OpenSettings(const QString &file)
{
    if (!file.isEmpty())
        return std::make_unique<QSettings>(file, QSettings::IniFormat);
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                       QCoreApplication::organizationName(),
                                       QCoreApplication::applicationName());
}

TDbSettings DatabaseSettings(QSettings &settings, const QCommandLineParser &args)
{
    TDbSettings db;
    settings.beginGroup(QStringLiteral("Banco"));
    db.driver = settings.value(QStringLiteral("Driver"), db.driver).toString();
    db.database = settings.value(QStringLiteral("Database")).toString();
    db.host = settings.value(QStringLiteral("Host")).toString();
    db.port = settings.value(QStringLiteral("Port"), 0).toInt();
    db.user = settings.value(QStringLiteral("User")).toString();
    db.password = settings.value(QStringLiteral("Password")).toString();
    settings.endGroup();
    if (args.isSet(QStringLiteral("db")))
        db.database = args.value(QStringLiteral("db"));
    if (args.isSet(QStringLiteral("db-driver")))
        db.driver = args.value(QStringLiteral("db-driver"));
    if (args.isSet(QStringLiteral("db-host")))
        db.host = args.value(QStringLiteral("db-host"));
    if (args.isSet(QStringLiteral("db-port")))
        db.port = args.value(QStringLiteral("db-port")).toInt();
    if (args.isSet(QStringLiteral("db-user")))
        db.user = args.value(QStringLiteral("db-user"));
    // The password may come from the environment rather than a file.
    if (qEnvironmentVariableIsSet("KV_DB_PASSWORD"))
        db.password = qEnvironmentVariable("KV_DB_PASSWORD");
    db.readOnly = true;
    return db;
}

THostContext Context(QSettings &settings, const QCommandLineParser &args)
{
    THostContext context;
    context.Load(settings);
    if (args.isSet(QStringLiteral("web-url")))
        context.webUrl = args.value(QStringLiteral("web-url"));
    if (args.isSet(QStringLiteral("web-port")))
        context.webPort = args.value(QStringLiteral("web-port")).toInt();
    // The operator's password at the application server is best kept out
    // of files: the environment overrides [Servidor]/Senha.
    if (qEnvironmentVariableIsSet("KV_APP_PASSWORD"))
        context.senha = qEnvironmentVariable("KV_APP_PASSWORD");
    return context;
}

// Every option, for the parser and the manual page alike.
QList<QCommandLineOption> CommandLineOptions()
{
    return {
        {QStringLiteral("settings"), QStringLiteral("Arquivo de configuração (contexto de trabalho, banco); sem ele, "
                                                    "~/.config/kvt83000/kvhost.ini e /etc/xdg/kvt83000/kvhost.ini."),
         QStringLiteral("arquivo")},
        {QStringLiteral("db"), QStringLiteral("Banco de dados do ERP (arquivo SQLite ou nome do banco)."), QStringLiteral("banco")},
        {QStringLiteral("db-driver"), QStringLiteral("Driver QtSql: QSQLITE, QPSQL ou QIBASE."), QStringLiteral("driver")},
        {QStringLiteral("db-host"), QStringLiteral("Servidor do banco de dados."), QStringLiteral("host")},
        {QStringLiteral("db-port"), QStringLiteral("Porta do banco de dados."), QStringLiteral("porta")},
        {QStringLiteral("db-user"), QStringLiteral("Usuário do banco de dados."), QStringLiteral("usuario")},
        {QStringLiteral("web-url"), QStringLiteral("Endereço do servidor de aplicação."), QStringLiteral("host")},
        {QStringLiteral("web-port"), QStringLiteral("Porta do servidor de aplicação."), QStringLiteral("porta")},
        {QStringLiteral("package"), QStringLiteral("Pacote da tela."), QStringLiteral("arquivo")},
        {QStringLiteral("open"), QStringLiteral("Abre a tela ao iniciar.")},
        {QStringLiteral("screen"), QStringLiteral("A tela que --open e --screenshot abrem: KVT83000 (padrão) ou KVT83010."),
         QStringLiteral("codigo")},
        {QStringLiteral("screenshot"), QStringLiteral("Abre a tela, grava a janela em PNG e sai."), QStringLiteral("arquivo")},
    };
}

TManPage ManPage()
{
    TManPage page;
    page.program = QStringLiteral("kvhost");
    page.summary = QStringLiteral("aplicação hospedeira do ERP com a tela de consulta da situação da NF-e");
    page.synopsis = {QStringLiteral("[--settings ARQUIVO] [--db BANCO] [--web-url HOST] [--web-port PORTA] [--open]"),
                     QStringLiteral("--settings ARQUIVO --screenshot ARQUIVO.png")};
    page.description = {
        QStringLiteral("Abre a janela principal do ERP com o menu da tela Consulta Situação Nota Fiscal "
                       "Eletrônica (KVT83000), que consulta na SEFAZ, pelo servidor de aplicação kvappserver, a "
                       "situação de uma NF-e e oferece atualizar a situação guardada no ERP."),
        QStringLiteral("O contexto de trabalho vem do grupo [Sessao] do arquivo de configuração, o servidor de "
                       "aplicação de [Servidor] e o banco do ERP, aberto só para leitura, de [Banco]; as opções "
                       "da linha de comando valem sobre o arquivo."),
        QStringLiteral("O banco do ERP no servidor do pacote kvt83000-server, /var/lib/kvappserver/erp.db, é "
                       "lido pelos membros do grupo kvleitores: sudo usermod -aG "
                       "kvleitores OPERADOR."),
    };
    page.options = CommandLineOptions();
    page.environment = {
        {QStringLiteral("KV_DB_PASSWORD"), QStringLiteral("A senha do usuário do banco de dados, em vez de "
                                                          "[Banco]/Password.")},
        {QStringLiteral("KV_APP_PASSWORD"), QStringLiteral("A senha do operador no servidor de aplicação, em vez "
                                                           "de [Servidor]/Senha.")}};
    page.files = {
        {QStringLiteral("~/.config/kvt83000/kvhost.ini"), QStringLiteral("A configuração do usuário.")},
        {QStringLiteral("/etc/xdg/kvt83000/kvhost.ini"), QStringLiteral("A configuração da máquina, para o que a do "
                                                                        "usuário não diz.")},
        {QStringLiteral("/usr/share/kvt83000/demo-context.ini"), QStringLiteral("O contexto de demonstração.")}};
    page.exitStatus = {QStringLiteral("0 ao fechar a janela; 1 quando o banco do ERP, o pacote da tela ou a "
                                      "imagem de --screenshot não puderam ser abertos ou gravados.")};
    page.seeAlso = {QStringLiteral("kvappserver(1)")};
    return page;
}

// Help, version and the manual page need no display: QApplication would
// abort without one, so these are answered before it exists.
bool AsksForText(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--")
            return false;
        if (arg == "--version" || arg == "-v" || arg == "--help" || arg == "-h" || arg == "-?"
            || arg == "--help-all" || arg == "--manpage")
            return true;
    }
    return false;
}

void SetUp(QCommandLineParser &args)
{
    args.setApplicationDescription(QStringLiteral("Aplicação hospedeira do ERP"));
    args.addHelpOption();
    args.addVersionOption();
    args.addOptions(CommandLineOptions());
    args.addOption(ProgramDoc::ManPageOption());
}

void Name()
{
    QCoreApplication::setOrganizationName(QStringLiteral("kvt83000"));
    QCoreApplication::setApplicationName(QStringLiteral("kvhost"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KV_VERSION));
}

int AnswerText(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Name();
    QCommandLineParser args;
    SetUp(args);
    args.process(app);
    const QByteArray page = ProgramDoc::ManPage(ManPage(), QCoreApplication::applicationVersion());
    std::fwrite(page.constData(), 1, size_t(page.size()), stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (AsksForText(argc, argv))
        return AnswerText(argc, argv);
    QApplication app(argc, argv);
    Name();
    HostInstallTranslations(app);

    QCommandLineParser args;
    SetUp(args);
    args.process(app);

    Options options;
    options.settingsFile = args.value(QStringLiteral("settings"));
    options.packagePath = args.isSet(QStringLiteral("package"))
        ? args.value(QStringLiteral("package"))
        : DefaultPackagePath();
    options.screenshot = args.value(QStringLiteral("screenshot"));
    options.screen = args.value(QStringLiteral("screen")).toUpper();
    options.open = args.isSet(QStringLiteral("open")) || !options.screenshot.isEmpty();

    THeadlessDialogs headless;
    if (!options.screenshot.isEmpty())
        SetHostDialogs(&headless);

    const std::unique_ptr<QSettings> settings = OpenSettings(options.settingsFile);
    HostSession::Set(Context(*settings, args));

    THostMainWindow window;
    window.resize(1024, 720);
    window.show();

    bool opened = true;
    try {
        dtmDBGeral::Open(DatabaseSettings(*settings, args));
    } catch (const EHostError &error) {
        // The host still opens, every check then reporting the same
        // failure; the exit code tells a script what the window told.
        MessageDlg(error.Message(), mtError, mbOK, 0);
        opened = false;
    }

    if (!window.AddPackage(options.packagePath, QStringLiteral("Consulta Situação Nota Fiscal Eletrônica"))) {
        if (options.screenshot.isEmpty())
            app.exec();
        return 1;
    }
    // The period reconciliation, the menu's second item.
    const bool period = window.AddPackage(DefaultPackagePath(QStringLiteral(KV_PERIOD_PACKAGE_FILE)),
                                          QStringLiteral("Conciliação de NF-e do Período"));
    const bool periodAsked = options.screen == QLatin1String("KVT83010");
    if (periodAsked && !period) {
        if (options.screenshot.isEmpty())
            app.exec();
        return 1;
    }
    if (options.open)
        window.OpenScreen(periodAsked ? 1 : 0);

    if (!options.screenshot.isEmpty()) {
        QApplication::processEvents();
        // What a script checks the run against, besides the picture.
        for (const QMdiSubWindow *sub : window.MdiArea()->subWindowList())
            QTextStream(stdout) << "kvhost: tela aberta: " << sub->windowTitle() << Qt::endl;
        const bool saved = window.grab().save(options.screenshot);
        if (!saved)
            Fail(QStringLiteral("não foi possível gravar %1").arg(options.screenshot));
        window.close();
        SetHostDialogs(nullptr);
        return saved && opened ? 0 : 1;
    }
    const int code = app.exec();
    return code != 0 || opened ? code : 1;
}
