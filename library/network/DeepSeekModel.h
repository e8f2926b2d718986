#pragma once

#include <QtAgent/OpenAICompatibleModel.h>

namespace HalvernQtLib::QtAgent {

/// The OpenAI-compatible model preset for DeepSeek. Before each call it fills a blank provider,
/// base URL and model of its stored profile with the DeepSeek defaults and keeps them there, so
/// a profile holding only a key is enough. The key itself is never defaulted.
class QTAGENT_CORE_EXPORT DeepSeekModel : public OpenAICompatibleModel
{
    Q_OBJECT
    Q_DISABLE_COPY(DeepSeekModel)

public:
    /// A DeepSeek model with the default profile.
    explicit DeepSeekModel(QObject* parent = nullptr);
    ~DeepSeekModel() override;

    ChatReply* chat(const QVector<ChatMessage>& messages, const QVector<ToolSpec>& tools,
                    QObject* parent = nullptr) override;
};

} // namespace HalvernQtLib::QtAgent
