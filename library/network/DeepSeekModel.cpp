#include "DeepSeekModel.h"

namespace HalvernQtLib::QtAgent {

DeepSeekModel::DeepSeekModel(QObject* parent)
    : OpenAICompatibleModel(parent)
{}

DeepSeekModel::~DeepSeekModel() = default;

ChatReply* DeepSeekModel::chat(const QVector<ChatMessage>& messages, const QVector<ToolSpec>& tools,
                               QObject* parent)
{
    ModelConfig profile = config();
    // The provider is tested untrimmed on purpose: only a truly empty one is defaulted, while
    // base URL and model count as missing when they hold only white space.
    if (profile.provider.isEmpty())
        profile.provider = deepSeekProviderId();
    if (profile.baseUrl.trimmed().isEmpty())
        profile.baseUrl = defaultDeepSeekBaseUrl();
    if (profile.model.trimmed().isEmpty())
        profile.model = defaultDeepSeekModel();
    setConfig(profile);
    return OpenAICompatibleModel::chat(messages, tools, parent);
}

} // namespace HalvernQtLib::QtAgent
