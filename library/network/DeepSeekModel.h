#pragma once

#include <QtAgent/OpenAICompatibleModel.h>

namespace HalvernQtLib::QtAgent {

/// \brief The OpenAI-compatible model preset for DeepSeek.
///
/// Before each call it fills a blank provider, base URL and model of its stored profile with
/// the DeepSeek defaults (deepSeekProviderId(), defaultDeepSeekBaseUrl(),
/// defaultDeepSeekModel()) and keeps them there, so a profile holding only a key is enough.
/// The key itself is never defaulted. Everything else is OpenAICompatibleModel's.
///
/// \code
/// auto* model = new DeepSeekModel(this);
/// ModelConfig profile;
/// profile.provider = deepSeekProviderId();
/// profile.apiKey = key;
/// model->setConfig(profile); // the first chat() fills in the base URL and the model
/// \endcode
class QTAGENT_CORE_EXPORT DeepSeekModel : public OpenAICompatibleModel
{
    Q_OBJECT
    Q_DISABLE_COPY(DeepSeekModel)

public:
    /// A preset with the default profile; the first chat() fills in the DeepSeek service.
    explicit DeepSeekModel(QObject* parent = nullptr);
    /// Ends as OpenAICompatibleModel does, failing the replies still running.
    ~DeepSeekModel() override;

    /// Fills a blank provider, base URL or model of the stored profile with the DeepSeek
    /// defaults, stores the profile so, and sends as OpenAICompatibleModel::chat() does. A
    /// provider counts as blank only when empty; a base URL or model of white space is blank.
    ChatReply* chat(const QVector<ChatMessage>& messages, const QVector<ToolSpec>& tools,
                    QObject* parent = nullptr) override;
};

} // namespace HalvernQtLib::QtAgent
