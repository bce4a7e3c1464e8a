#include "checkresult.h"

#include <QJsonArray>
#include <QLocale>

#include <cmath>

#include "hostexceptions.h"

namespace {

QString KindOf(const QJsonValue &value)
{
    if (TDataPacket::IsPacket(value))
        return QStringLiteral("um pacote de dados");
    switch (value.type()) {
    case QJsonValue::Null:
        return QStringLiteral("nulo");
    case QJsonValue::Bool:
        return QStringLiteral("um valor lógico");
    case QJsonValue::Double:
        return QStringLiteral("um número");
    case QJsonValue::String:
        return QStringLiteral("um texto");
    case QJsonValue::Array:
        return QStringLiteral("uma lista");
    case QJsonValue::Object:
        return QStringLiteral("um objeto");
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("ausente");
}

// Largest magnitude below which every integral double fits a qint64.
constexpr double MaxInt64AsDouble = 9223372036854775807.0;

QString Subject(const QString &path)
{
    return path.isEmpty() ? QStringLiteral("a resposta") : QStringLiteral("elemento %1").arg(path);
}

[[noreturn]] void Malformed(const QString &method, const QString &path, const QString &what)
{
    throw EHostError(QStringLiteral("Resposta inválida do servidor de aplicação (%1): %2 %3.")
                         .arg(method, Subject(path), what));
}

} // namespace

TReply::TReply(QString method, QJsonValue value, QString path, std::shared_ptr<const QList<TDataPacket>> packets)
    : m_method(std::move(method)), m_value(std::move(value)), m_path(std::move(path)), m_packets(std::move(packets))
{
}

int TReply::Count() const
{
    return m_value.isArray() ? int(m_value.toArray().size()) : 0;
}

TReply TReply::Item(int index) const
{
    const QString path = m_path.isEmpty() ? QString::number(index) : QStringLiteral("%1.%2").arg(m_path).arg(index);
    if (!m_value.isArray())
        Malformed(m_method, m_path, QStringLiteral("não é uma lista (é %1)").arg(KindOf(m_value)));
    const QJsonArray items = m_value.toArray();
    if (index < 0 || index >= items.size())
        Malformed(m_method, path, items.size() == 1 ? QStringLiteral("ausente (a lista tem 1 elemento)")
                                     : QStringLiteral("ausente (a lista tem %1 elementos)").arg(items.size()));
    return TReply(m_method, items.at(index), path, m_packets);
}

QString TReply::AsString() const
{
    if (m_value.isString())
        return m_value.toString();
    if (m_value.isDouble()) {
        const double number = m_value.toDouble();
        if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < MaxInt64AsDouble)
            return QString::number(qint64(number));
        return QString::number(number, 'g', QLocale::FloatingPointShortest);
    }
    Malformed(m_method, m_path, QStringLiteral("não é um texto (é %1)").arg(KindOf(m_value)));
}

TDataPacket TReply::AsPacket() const
{
    if (!TDataPacket::IsPacket(m_value))
        Malformed(m_method, m_path, QStringLiteral("não é um pacote de dados (é %1)").arg(KindOf(m_value)));
    const int apart = TDataPacket::StandInIndex(m_value);
    if (apart >= 0 && m_packets && apart < m_packets->size())
        return m_packets->at(apart);
    try {
        return TDataPacket::FromJson(m_value);
    } catch (const EPacketError &e) {
        QString detail = e.Message();
        while (detail.endsWith(QLatin1Char('.')))
            detail.chop(1);
        if (!detail.isEmpty())
            detail[0] = detail.at(0).toLower();
        throw EPacketError(QStringLiteral("Resposta inválida do servidor de aplicação (%1): %2: %3.")
                               .arg(m_method, Subject(m_path), detail));
    }
}

TReply CheckResultServ(const TRemoteResult &reply, bool raise, int helpContext)
{
    Q_UNUSED(helpContext);
    if (reply.isError && raise) {
        throw EHostError(reply.errorMessage.trimmed().isEmpty()
                             ? QStringLiteral("O servidor de aplicação recusou a chamada %1.").arg(reply.method)
                             : reply.errorMessage);
    }
    return TReply(reply.method, reply.value, {}, reply.packets);
}
