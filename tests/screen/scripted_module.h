#pragma once

#include <QJsonArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <ostream>

#include "datapacket.h"
#include "qt_print.h"
#include "remotemodule.h"
#include "statusmodulename.h"

// The status module as a test scripts it: records each call and answers
// from what the test set up. Served over the real wire protocol.
class TScriptedStatusModule : public IRemoteModule {
public:
    struct Call {
        QString method;
        QJsonArray args;
    };
    struct Nota {
        QString filial, lancto, numero, chave, tipoEmis = QStringLiteral("1"), statusNfe, status;
    };

    QList<Call> calls;
    QList<Nota> notas;       // what GetNotaFiscal lists (filtered by number when given)
    QJsonArray situacao;     // GetSituacao's reply
    QJsonArray atualizacao = QJsonArray{QStringLiteral("S")};
    QJsonArray lote = QJsonArray{QStringLiteral("S"), QStringLiteral("Lote_Concluido")};
    // Replaces the scripted reply of a method when set.
    std::function<TRemoteReturn(const QString &method, const QJsonArray &args)> override;

    QString Name() const override { return QString::fromLatin1(StatusModule::Name); }
    bool HasMethod(const QString &method) const override;
    TRemoteReturn Invoke(const QString &method, const QJsonArray &args, const TCallContext &) override;
    // The scripted reply, without recording; what an override falls back on.
    TRemoteReturn Reply(const QString &method, const QJsonArray &args) const;

    QStringList Methods() const;
    QList<Call> CallsOf(const QString &method) const;
    // Every call as one line, "Method(arg1, arg2, ...)", so that a test can
    // compare the whole sequence with its arguments in order.
    QStringList Trace() const;
    static QString CallText(const QString &method, const QStringList &args);

    static QJsonValue NotaPacket(const QList<Nota> &rows);
    // Result packets with the field lists the screen declares.
    static QJsonValue AutorizacaoPacket(const QList<QStringList> &rows);
    static QJsonValue CartaCorrecaoPacket(const QList<QStringList> &rows);
    static QJsonValue CancelamentoPacket(const QList<QStringList> &rows);
    static QJsonArray Sucesso(const QString &codigo, const QList<QStringList> &autorizacao,
                              const QList<QStringList> &cartas = {},
                              const QList<QStringList> &cancelamento = {});
};

