#include "passwordsource.h"

#include <QFile>
#include <QFileInfo>

#include "certificatestore.h"

namespace {

constexpr qint64 MaxPasswordFile = 64 * 1024;

QString Octal(QFileDevice::Permissions permissions)
{
    int mode = 0;
    const std::pair<QFileDevice::Permission, int> bits[] = {
        {QFileDevice::ReadOwner, 0400}, {QFileDevice::WriteOwner, 0200}, {QFileDevice::ExeOwner, 0100},
        {QFileDevice::ReadGroup, 040},  {QFileDevice::WriteGroup, 020},  {QFileDevice::ExeGroup, 010},
        {QFileDevice::ReadOther, 04},   {QFileDevice::WriteOther, 02},   {QFileDevice::ExeOther, 01}};
    for (const auto &[permission, value] : bits) {
        if (permissions.testFlag(permission))
            mode |= value;
    }
    return QStringLiteral("%1").arg(mode, 4, 8, QLatin1Char('0'));
}

} // namespace

TPasswordSource TPasswordSource::File(const QString &path)
{
    TPasswordSource source;
    source.m_path = path;
    return source;
}

TPasswordSource TPasswordSource::Environment(const QString &variable)
{
    TPasswordSource source;
    source.m_variable = variable;
    return source;
}

QString TPasswordSource::Check() const
{
    if (!m_variable.isEmpty()) {
        if (qEnvironmentVariableIsEmpty(m_variable.toLocal8Bit().constData()))
            return QStringLiteral("Variável de ambiente %1, com a senha dos certificados, não definida").arg(m_variable);
        return {};
    }
    if (m_path.isEmpty())
        return QStringLiteral("Nem arquivo de senhas nem variável de ambiente para a senha dos certificados");
    const QFileInfo info(m_path);
    if (!info.isFile())
        return QStringLiteral("Arquivo de senhas dos certificados %1 não encontrado").arg(m_path);
    const QFileDevice::Permissions open = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther
                                          | QFileDevice::WriteOther;
    if (info.permissions() & open)
        return QStringLiteral("Arquivo de senhas dos certificados %1 pode ser lido ou alterado por outros usuários"
                              " (permissões %2): deixe-o só para o usuário do servidor (chmod 600)")
            .arg(m_path, Octal(info.permissions()));
    return {};
}

QString TPasswordSource::Find(const QString &serial, QByteArray &password) const
{
    if (const QString failure = Check(); !failure.isEmpty())
        return failure;
    if (!m_variable.isEmpty()) {
        password = qgetenv(m_variable.toLocal8Bit().constData());
        return {};
    }
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxPasswordFile)
        return QStringLiteral("Arquivo de senhas dos certificados %1 não pôde ser lido").arg(m_path);
    bool found = false;
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        const qsizetype equals = line.indexOf('=');
        if (line.trimmed().startsWith('#') || equals <= 0)
            continue;
        const QString name = QString::fromUtf8(line.left(equals)).trimmed();
        if (name == QLatin1String("*") && !found) {
            password = line.mid(equals + 1);
            found = true;
        } else if (TCertificateStore::NormaliseSerial(name) == serial) {
            password = line.mid(equals + 1);
            return {};
        }
    }
    if (!found)
        return QStringLiteral("Arquivo de senhas %1 sem senha para o certificado de série %2").arg(m_path, serial);
    return {};
}
