#pragma once

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QString>

#include <functional>

namespace HalvernQtLib::QtAgent {

class McpClientPrivate;

// What the client answers when the server asks: ping and roots/list at once, elicitation and
// sampling once the host has decided, "method not found" for what is not offered now.
class McpServerRequests
{
public:
    explicit McpServerRequests(McpClientPrivate& d);
    Q_DISABLE_COPY(McpServerRequests)

    // One request of the server (it has a method and an id).
    void answer(const QJsonObject& request);
    // The server gave up on its request id: the host's question goes with it.
    void withdraw(const QJsonValue& id);
    // Ends the requests still open: answered as cancelled/denied when answer, else withdrawn
    // without an answer.
    void endAll(bool answer);

private:
    // Sends the answer to the server's request id, on the transport it came by.
    std::function<void(const QJsonObject&)> responder(const QJsonValue& id);
    bool elicit(const QJsonObject& request, const std::function<void(const QJsonObject&)>& send);
    bool sample(const QJsonObject& request, const std::function<void(const QJsonObject&)>& send);

    McpClientPrivate& d;
    // The server's requests the host has not answered yet, by their id as compact JSON.
    QHash<QString, QPointer<QObject>> unanswered;
};

} // namespace HalvernQtLib::QtAgent
