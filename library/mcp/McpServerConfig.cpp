/*
 * Replaces the config's secrets in one text, with a redactor built per call.
 */
#include "McpServerConfig.h"

#include "McpRedactor_p.h"

namespace HalvernQtLib::QtAgent {

QString redactMcpSecrets(const McpServerConfig& config, const QString& text)
{
    return McpRedactor(config).redact(text);
}

} // namespace HalvernQtLib::QtAgent
