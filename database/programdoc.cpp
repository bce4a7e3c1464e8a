#include "programdoc.h"

namespace {

QString OptionNames(const QCommandLineOption &option)
{
    QStringList names;
    for (const QString &name : option.names())
        names += QStringLiteral("\\fB%1%2\\fR").arg(name.size() == 1 ? QStringLiteral("\\-") : QStringLiteral("\\-\\-"),
                                                   ProgramDoc::Roff(name));
    QString line = names.join(QStringLiteral(", "));
    if (!option.valueName().isEmpty())
        line += QStringLiteral(" \\fI%1\\fR").arg(ProgramDoc::Roff(option.valueName()));
    return line;
}

void Section(QString &out, const char *title)
{
    out += QStringLiteral(".SH %1\n").arg(QString::fromUtf8(title));
}

void Paragraphs(QString &out, const QStringList &paragraphs)
{
    for (qsizetype i = 0; i < paragraphs.size(); ++i) {
        if (i > 0)
            out += QStringLiteral(".PP\n");
        out += ProgramDoc::Roff(paragraphs.at(i)) + QLatin1Char('\n');
    }
}

void Entries(QString &out, const QList<QPair<QString, QString>> &entries)
{
    for (const auto &[name, text] : entries)
        out += QStringLiteral(".TP\n\\fB%1\\fR\n%2\n").arg(ProgramDoc::Roff(name), ProgramDoc::Roff(text));
}

} // namespace

namespace ProgramDoc {

QCommandLineOption ManPageOption()
{
    QCommandLineOption option(QStringLiteral("manpage"),
                              QStringLiteral("Escreve a página de manual (roff) e sai."));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    return option;
}

QString Roff(const QString &text)
{
    QString out;
    out.reserve(text.size() + 8);
    bool lineStart = true;
    for (const QChar c : text) {
        if (lineStart && (c == QLatin1Char('.') || c == QLatin1Char('\'')))
            out += QStringLiteral("\\&");
        lineStart = false;
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\e");
        else if (c == QLatin1Char('-'))
            out += QStringLiteral("\\-");
        else if (c == QLatin1Char('\n')) {
            out += c;
            lineStart = true;
        } else
            out += c;
    }
    return out;
}

QByteArray ManPage(const TManPage &page, const QString &version)
{
    QString out;
    // preconv reads the encoding from this line.
    out += QStringLiteral("'\\\" -*- coding: UTF-8 -*-\n");
    out += QStringLiteral(".TH %1 %2 \"\" \"%3 %4\" \"kvt83000\"\n")
               .arg(Roff(page.program.toUpper()), QString::number(page.section), Roff(page.program), Roff(version));
    Section(out, "NOME");
    out += QStringLiteral("%1 \\- %2\n").arg(Roff(page.program), Roff(page.summary));

    Section(out, "SINOPSE");
    for (qsizetype i = 0; i < page.synopsis.size(); ++i) {
        if (i > 0)
            out += QStringLiteral(".br\n");
        out += QStringLiteral("\\fB%1\\fR %2\n").arg(Roff(page.program), Roff(page.synopsis.at(i)));
    }

    Section(out, "DESCRIÇÃO");
    Paragraphs(out, page.description);

    Section(out, "OPÇÕES");
    QList<QCommandLineOption> options = page.options;
    options += QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Mostra as opções e sai."));
    options += QCommandLineOption(QStringLiteral("help-all"),
                                  QStringLiteral("Mostra as opções, com as do Qt, e sai."));
    options += QCommandLineOption({QStringLiteral("v"), QStringLiteral("version")},
                                  QStringLiteral("Mostra a versão e sai."));
    for (const QCommandLineOption &option : options) {
        if (option.flags() & QCommandLineOption::HiddenFromHelp)
            continue;
        out += QStringLiteral(".TP\n%1\n%2\n").arg(OptionNames(option), Roff(option.description()));
    }

    if (!page.environment.isEmpty()) {
        Section(out, "AMBIENTE");
        Entries(out, page.environment);
    }
    if (!page.files.isEmpty()) {
        Section(out, "ARQUIVOS");
        Entries(out, page.files);
    }
    if (!page.exitStatus.isEmpty()) {
        Section(out, "STATUS DE SAÍDA");
        Paragraphs(out, page.exitStatus);
    }
    if (!page.seeAlso.isEmpty()) {
        Section(out, "VEJA TAMBÉM");
        for (qsizetype i = 0; i < page.seeAlso.size(); ++i) {
            const QString &ref = page.seeAlso.at(i);
            const qsizetype paren = ref.indexOf(QLatin1Char('('));
            const QString comma = i + 1 < page.seeAlso.size() ? QStringLiteral(",") : QString();
            out += paren > 0 ? QStringLiteral(".BR %1 %2%3\n").arg(Roff(ref.left(paren)), ref.mid(paren), comma)
                             : Roff(ref) + comma + QLatin1Char('\n');
        }
    }
    return out.toUtf8();
}

} // namespace ProgramDoc
