#include "replytable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "tablefile.h"

namespace {

QString ReadFile(const QString &path, QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("%1: %2").arg(path, file.errorString());
    content = file.readAll();
    return {};
}

QString ParseBehaviour(const QString &word, TBehaviour &behaviour)
{
    static const QRegularExpression pattern(
        QStringLiteral("^(?:atraso=(\\d+),)?(?:codificacao=([a-z-]+),)?"
                       "(?:(\\d{3})|(sem-fim)|grande=(\\d+)|grande-sem-tamanho=(\\d+)|bomba-gzip=(\\d+))$"));
    const QRegularExpressionMatch match = pattern.match(word);
    if (!match.hasMatch())
        return QStringLiteral("comportamento \"%1\" desconhecido").arg(word);
    behaviour.delayMs = match.captured(1).toInt();
    behaviour.encoding = match.captured(2).toLatin1();
    if (!match.captured(3).isEmpty()) {
        behaviour.status = match.captured(3).toInt();
    } else if (!match.captured(4).isEmpty()) {
        behaviour.kind = TBehaviour::Endless;
    } else if (!match.captured(5).isEmpty()) {
        behaviour.kind = TBehaviour::Large;
        behaviour.bytes = match.captured(5).toLongLong();
    } else if (!match.captured(6).isEmpty()) {
        behaviour.kind = TBehaviour::LargeUndeclared;
        behaviour.bytes = match.captured(6).toLongLong();
    } else {
        behaviour.kind = TBehaviour::GzipBomb;
        behaviour.bytes = match.captured(7).toLongLong();
    }
    return {};
}

QByteArray Fill(QByteArray text, const QString &chave, const QString &ambiente, const QString &reason = {})
{
    text.replace("@CHAVE@", chave.toUtf8());
    text.replace("@AMBIENTE@", ambiente.toUtf8());
    text.replace("@MOTIVO@", reason.toHtmlEscaped().toUtf8());
    return text;
}

} // namespace

QString TReplyTable::Load(const QString &path)
{
    const QDir folder = QFileInfo(path).dir();
    if (const QString failure = ReadFile(folder.filePath(QStringLiteral("nao-consta.xml")), m_notHeld);
        !failure.isEmpty())
        return failure;
    if (const QString failure = ReadFile(folder.filePath(QStringLiteral("falha-schema.xml")), m_schemaFailure);
        !failure.isEmpty())
        return failure;
    return ReadTableFile(path, QStringLiteral("Tabela de respostas"), [this, &folder](const QStringList &words) {
        TBehaviour behaviour;
        QString reason = words.size() < 2 ? QStringLiteral("esperado \"<chave> <comportamento> [arquivo]\"")
                                          : ParseBehaviour(words.at(1), behaviour);
        if (reason.isEmpty() && words.size() > 2)
            reason = ReadFile(folder.filePath(words.at(2)), behaviour.body);
        if (reason.isEmpty())
            m_byKey.insert(words.at(0), behaviour);
        return reason;
    });
}

TBehaviour TReplyTable::For(const QString &chave, const QString &ambiente) const
{
    const auto found = m_byKey.constFind(chave);
    if (found != m_byKey.cend()) {
        TBehaviour behaviour = *found;
        behaviour.body = Fill(behaviour.body, chave, ambiente);
        return behaviour;
    }
    TBehaviour behaviour;
    behaviour.body = Fill(m_notHeld, chave, ambiente);
    return behaviour;
}

TBehaviour TReplyTable::SchemaFailure(const QString &reason) const
{
    TBehaviour behaviour;
    behaviour.body = Fill(m_schemaFailure, QString(), QStringLiteral("2"), reason);
    return behaviour;
}
