#include "net_support.h"

#include <QJsonDocument>
#include <QTimer>
#include <QtEndian>

#include <ostream>
#include <stdexcept>

#include "auth.h"
#include "hostsession.h"
#include "rpcserver.h"

void AcceptTestOperator(TRpcServer &server)
{
    static TMemoryAuthenticator authenticator = [] {
        TMemoryAuthenticator a;
        a.Add(TestOperator, TestPassword);
        return a;
    }();
    server.SetAuthenticator(&authenticator);
}

QJsonObject BindParams(const QString &module)
{
    return QJsonObject{{"module", module}, {"operator", TestOperator}, {"password", TestPassword}};
}

void UseTestOperator()
{
    THostContext context = HostSession::Context();
    context.operador = TestOperator;
    context.senha = TestPassword;
    HostSession::Set(context);
}

void PrintTo(const QJsonValue &value, std::ostream *os)
{
    if (value.isUndefined()) {
        *os << "undefined";
        return;
    }
    *os << QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString();
}

void PrintTo(const QJsonArray &value, std::ostream *os)
{
    *os << QJsonDocument(value).toJson(QJsonDocument::Compact).toStdString();
}

void PrintTo(const QJsonObject &value, std::ostream *os)
{
    *os << QJsonDocument(value).toJson(QJsonDocument::Compact).toStdString();
}

bool WaitUntil(const std::function<bool()> &done, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

std::unique_ptr<TTestModule> TTestModule::Standard(const QString &name)
{
    auto module = std::make_unique<TTestModule>(name);
    module->Add("Echo", [](const QJsonArray &args) { return TRemoteReturn{args, {}}; });
    module->Add("Fail", [](const QJsonArray &) -> TRemoteReturn {
        throw TRemoteError(-32000, QStringLiteral("Falha de teste."));
    });
    module->Add("Crash", [](const QJsonArray &) -> TRemoteReturn { throw std::runtime_error("boom"); });
    return module;
}

TRemoteReturn TTestModule::Invoke(const QString &method, const QJsonArray &args, const TCallContext &context)
{
    calls.append({method, args});
    contexts.append(context);
    return m_methods.value(method)(args);
}

TScriptedServer::TScriptedServer(Fault fault, int delayMs)
    : m_fault(fault), m_delayMs(delayMs)
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            m_decoders.emplace(socket, TFrameDecoder());
            connect(socket, &QIODevice::readyRead, this, [this, socket] {
                TFrameDecoder &decoder = m_decoders.at(socket);
                decoder.Feed(socket->readAll());
                while (const std::optional<QByteArray> frame = decoder.Next())
                    OnFrame(socket, *frame);
            });
        }
    });
}

void TScriptedServer::OnFrame(QTcpSocket *socket, const QByteArray &frame)
{
    const TWireRequest request = ParseRequest(frame);
    const qint64 id = WireId(request.id).value_or(0);
    if (m_fault == Fault::Mute)
        return;
    if (request.method == QLatin1String(Wire::BindMethod)) {
        socket->write(EncodeFrame(MakeResult(id, request.params)));
        return;
    }
    const QJsonObject answer = MakeResult(id, MakeCallResult(request.params));
    switch (m_fault) {
    case Fault::Mute:
        break;
    case Fault::Drop:
        socket->disconnectFromHost();
        break;
    case Fault::Silent:
        break;
    case Fault::BadJson:
        socket->write(Frame("{\"jsonrpc\": \"2.0\", oops"));
        break;
    case Fault::Oversized:
        socket->write(LengthOnly(0xFFFFFFFFu) + "xxxx");
        break;
    case Fault::WrongId:
        socket->write(EncodeFrame(MakeResult(id + 100, MakeCallResult(request.params))));
        break;
    case Fault::Delay:
        QTimer::singleShot(m_delayMs, socket, [socket, answer] { socket->write(EncodeFrame(answer)); });
        break;
    }
}

TRawClient::TRawClient(quint16 port)
{
    m_socket.connectToHost(QHostAddress::LocalHost, port);
    WaitUntil([this] { return m_socket.state() == QAbstractSocket::ConnectedState; });
}

void TRawClient::SendJson(const QByteArray &json)
{
    Send(Frame(json));
}

std::optional<QJsonObject> TRawClient::Next(int ms)
{
    std::optional<QByteArray> frame;
    WaitUntil([&] {
        m_decoder.Feed(m_socket.readAll());
        frame = m_decoder.Next();
        return frame.has_value();
    }, ms);
    if (!frame)
        return std::nullopt;
    return QJsonDocument::fromJson(*frame).object();
}

QJsonObject TRawClient::Request(qint64 id, const QString &method, const QJsonValue &params)
{
    Send(EncodeFrame(MakeRequest(id, method, params)));
    return Next().value_or(QJsonObject());
}

bool TRawClient::WaitClosed(int ms)
{
    return WaitUntil([this] { return m_socket.state() == QAbstractSocket::UnconnectedState; }, ms);
}

quint16 UnusedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

QByteArray LengthOnly(quint32 length)
{
    QByteArray header(4, Qt::Uninitialized);
    qToBigEndian<quint32>(length, header.data());
    return header;
}

QByteArray Frame(const QByteArray &payload)
{
    return LengthOnly(quint32(payload.size())) + payload;
}
