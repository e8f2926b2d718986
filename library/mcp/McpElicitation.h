#pragma once

#include <QtAgent/QtAgentGlobal.h>

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QVector>

#include <functional>
#include <memory>

namespace HalvernQtLib::QtAgent {

/// \brief A question an MCP server asks the user (elicitation/create).
///
/// McpClient::elicitationRequested() hands it out. In "form" mode the server asks for the
/// fields of requestedSchema(), a flat object of strings (with minLength, maxLength and a
/// format of email, uri, date or date-time), numbers and integers (minimum, maximum),
/// booleans and enums (single or multi-select, with titled options). In "url" mode it asks the
/// user to visit url(); the host shows it and opens it only once the user agrees, and never
/// fetches it itself.
///
/// The client owns the request. It is valid until it is answered (accept(), decline() or
/// cancel(), once; later calls are ignored) or the client goes away, and is deleted soon
/// after either; hold it in a QPointer. An unanswered request is cancelled when the client
/// goes away, and withdrawn without an answer when the server cancels it or the connection
/// ends.
///
/// \code
/// connect(client, &McpClient::elicitationRequested, this, [this](McpElicitation* request) {
///     auto* dialog = new ElicitationDialog(request, this);
///     dialog->setAttribute(Qt::WA_DeleteOnClose);
///     dialog->open();
/// });
/// \endcode
class QTAGENT_CORE_EXPORT McpElicitation : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(McpElicitation)

public:
    /// One option of an enum: the value sent and the title shown.
    using Option = QPair<QString, QString>;

    ~McpElicitation() override;

    /// What the server asks, as it wrote it (secrets redacted).
    QString message() const;
    /// "form" or "url".
    QString mode() const;
    /// The object schema of the fields in form mode; empty in url mode.
    QJsonObject requestedSchema() const;
    /// The page to visit in url mode (http or https); empty in form mode.
    QUrl url() const;
    /// The server's id of a url-mode request; empty in form mode.
    QString elicitationId() const;
    /// True once the request was answered.
    bool isAnswered() const;

    /// Why content does not fit requestedSchema() (after withDefaults()), one readable line;
    /// empty when it fits. Always empty in url mode.
    QString validate(const QJsonObject& content) const;
    /// content with the schema's default for each field it leaves out.
    QJsonObject withDefaults(const QJsonObject& content) const;

    /// Answers "accept": in form mode with content, the fields left out taking their
    /// defaults; in url mode (the user agreed to visit the page) content is ignored. Form
    /// content that validate() refuses is not sent, and the request stays open.
    void accept(const QJsonObject& content = QJsonObject());
    /// Answers "decline": the user said no.
    void decline();
    /// Answers "cancel": the user dismissed the question without choosing.
    void cancel();

    /// The options of an enum property, in order: from "oneOf"/"anyOf" items {const, title},
    /// or from "enum" with "enumNames"; for a multi-select (type "array") from its "items".
    /// Empty when property is no enum.
    static QVector<Option> options(const QJsonObject& property);
    /// True when property is a multi-select enum (an array of options).
    static bool isMultiSelect(const QJsonObject& property);
    /// Why schema is not a flat object of the primitive properties above; empty when it is.
    static QString unsupported(const QJsonObject& schema);

signals:
    /// The request was answered; it is deleted soon after.
    void answered(const QString& action);

private:
    friend class McpClient;
    McpElicitation(const QJsonObject& params, std::function<void(const QJsonObject&)> respond,
                   QObject* parent);
    void answer(const QString& action, const QJsonObject& content);
    // Ends the request without an answer: the server withdrew it, or the connection ended.
    void withdraw();

    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
