#pragma once

#include <QString>

#include "remotemodule.h"
#include "wireformat.h"

// A write acts for the operator the connection authenticated, never for
// the one an argument names: every write method checks its operator
// argument here.
inline void RequireActingOperator(const QString &method, const QString &named, const TCallContext &context)
{
    if (named.trimmed() != context.operador)
        throw TRemoteError(Wire::NotAllowed,
                           QStringLiteral("Operação recusada: o operador %1 informado em %2 não é o operador "
                                          "autenticado nesta conexão (%3).")
                               .arg(named.trimmed(), method, context.operador));
}
