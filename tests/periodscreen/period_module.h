#pragma once

#include <QJsonArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

#include "datapacket.h"
#include "remotemodule.h"
#include "statusmodulename.h"

// The status module's period methods as a test scripts them: each call
// recorded, the run's progress and rows as the test sets them, rows served
// a page at a time from INICIO. Served over the real wire protocol.
class TScriptedPeriodModule : public IRemoteModule {
public:
    struct Call {
        QString method;
        QStringList args;
    };
    struct Linha {
        QString seq, numero, serie, emissao, statusNfe, nmStatusNfe, statusSefaz, codigo, protocolo, tipo,
            alteracao, aplicada;
    };

    QList<Call> calls;
    QString nrConciliacao = QStringLiteral("7");
    bool juntou = false;
    // Replaces IniciaConciliacao's reply when not empty.
    QJsonArray inicio;
    // IDSITUACAO, QTTOTAL, QTCONSULTADAS, QTDIFERENCAS, QTSEMCHAVE, QTSEGRESTANTES, DSAVISO.
    QStringList progresso = {QStringLiteral("E"), QStringLiteral("3"), QStringLiteral("0"), QStringLiteral("0"),
                             QStringLiteral("0"), QString(), QString()};
    // Replaces ProgressoConciliacao's reply when not empty.
    QJsonArray progressoFalha;
    QList<Linha> linhas;
    QJsonArray cancela = QJsonArray{QStringLiteral("S")};
    // Rows refused by AplicaConciliacao, with the text each gets.
    QList<std::pair<QString, QString>> recusas;
    // Runs before a method answers, e.g. to move the run on.
    std::function<void(const QString &method)> before;

    QString Name() const override { return QString::fromLatin1(StatusModule::Name); }
    bool HasMethod(const QString &method) const override;
    TRemoteReturn Invoke(const QString &method, const QJsonArray &args, const TCallContext &) override;

    QList<Call> CallsOf(const QString &method) const;
    // "Method(arg1, arg2, ...)" of each call to `method`.
    QStringList Trace(const QString &method) const;

    static QJsonValue LinhasPacket(const QList<Linha> &rows);
};
