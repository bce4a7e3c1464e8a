#pragma once

#include <QCommandLineOption>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class QCommandLineParser;

// A program's manual page, written from the same option list its
// QCommandLineParser is given, so that the page and --help never drift.
struct TManPage {
    QString program;
    int section = 1;
    QString summary;              // the NAME line after the dash
    QStringList synopsis;         // each a usage line after the program's name
    QStringList description;      // paragraphs
    QList<QCommandLineOption> options; // without --help and --version, which every page gets
    QList<QPair<QString, QString>> environment; // variable, what it is
    QList<QPair<QString, QString>> files;       // path, what it is
    QStringList exitStatus;       // paragraphs
    QStringList seeAlso;          // "kvappserver(1)"
};

namespace ProgramDoc {

// The hidden option that makes a program print its page and exit.
QCommandLineOption ManPageOption();

// The page in roff (man(7)), UTF-8.
QByteArray ManPage(const TManPage &page, const QString &version);

// Text as roff reads it inside a paragraph: backslashes, dashes and a
// leading dot or quote made literal.
QString Roff(const QString &text);

} // namespace ProgramDoc
