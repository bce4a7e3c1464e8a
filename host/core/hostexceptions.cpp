#include "hostexceptions.h"

EHostError::EHostError(const QString &message)
    : std::runtime_error(message.toUtf8().toStdString())
    , m_message(message)
{
}
