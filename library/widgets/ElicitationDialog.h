#pragma once

#include <QtAgent/McpElicitation.h>

#include <QDialog>
#include <QJsonObject>
#include <QUrl>

#include <functional>
#include <memory>

namespace HalvernQtLib::QtAgent {

/// \brief Answers an MCP server's question (McpElicitation) with the user.
///
/// In form mode it builds one field per property of the request's schema: a line for texts
/// (its format as a hint), spin boxes for numbers and integers within their bounds, a check
/// box for yes/no, a list for a choice and check boxes for a multi-select, each pre-filled
/// with the schema's default. A field the user leaves untouched and that has no default is
/// left out of the answer. "提交" validates first (McpElicitation::validate()) and shows what
/// is wrong instead of closing; "拒绝" declines; closing, Escape or "取消" cancel.
///
/// In url mode it shows the message and the URL as plain text; only "打开链接" opens it (through
/// the opener, QDesktopServices::openUrl by default) and accepts the request.
///
/// The dialog answers the request once; when the request goes away first (the server withdrew
/// it, the client was deleted) the dialog closes as rejected without an answer.
///
/// \code
/// connect(client, &McpClient::elicitationRequested, this, [this](McpElicitation* request) {
///     auto* dialog = new ElicitationDialog(request, this);
///     dialog->setAttribute(Qt::WA_DeleteOnClose);
///     dialog->open();
/// });
/// \endcode
class QTAGENT_WIDGETS_EXPORT ElicitationDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY(ElicitationDialog)

public:
    /// A dialog for request (not owned), not yet shown.
    explicit ElicitationDialog(McpElicitation* request, QWidget* parent = nullptr);
    ~ElicitationDialog() override;

    /// The answer the form holds now: touched fields and defaults; empty in url mode.
    QJsonObject content() const;
    /// What is wrong with content() as last shown; empty when nothing was.
    QString errorText() const;
    /// Replaces how a confirmed URL is opened (tests, hosts with their own browser).
    void setUrlOpener(std::function<void(const QUrl&)> opener);

    /// Submits: in form mode only when content() fits the schema, in url mode after opening
    /// the URL.
    void accept() override;
    /// Cancels the request.
    void reject() override;
    /// Declines the request and closes.
    void decline();

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
