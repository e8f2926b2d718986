#pragma once

#include <QtAgent/McpSamplingRequest.h>

#include <QDialog>

#include <memory>

namespace HalvernQtLib::QtAgent {

/// \brief Lets the user approve or deny an MCP server's request for the model
/// (McpSamplingRequest).
///
/// It shows the system prompt, each message with its role, and the most tokens the answer may
/// take, all as plain text. "允许" approves (the model then answers the server); "拒绝",
/// Escape or closing deny. Enter means "拒绝": approving takes a click, or Tab and Space.
/// When the request goes away first the dialog closes as rejected without an answer.
///
/// \code
/// client->setSamplingModel(model);
/// connect(client, &McpClient::samplingRequested, this, [this](McpSamplingRequest* request) {
///     auto* dialog = new SamplingDialog(request, this);
///     dialog->setAttribute(Qt::WA_DeleteOnClose);
///     dialog->open();
/// });
/// \endcode
class QTAGENT_WIDGETS_EXPORT SamplingDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY(SamplingDialog)

public:
    /// A dialog for request (not owned), not yet shown.
    explicit SamplingDialog(McpSamplingRequest* request, QWidget* parent = nullptr);
    ~SamplingDialog() override;

    /// Approves the request and closes.
    void accept() override;
    /// Denies the request and closes.
    void reject() override;

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace HalvernQtLib::QtAgent
