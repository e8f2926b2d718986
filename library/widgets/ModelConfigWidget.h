#pragma once

#include <QtAgent/ChatTypes.h>
#include <QtAgent/QtAgentGlobal.h>

#include <QVector>
#include <QWidget>

class QComboBox;
class QLineEdit;
class QSpinBox;

namespace HalvernQtLib::QtAgent {

// Lets the user pick one of a list of model profiles and edit it. Edits are never written
// back into the list: switching to another profile and back shows the stored values again.
class QTAGENT_WIDGETS_EXPORT ModelConfigWidget : public QWidget
{
    Q_OBJECT

public:
    explicit ModelConfigWidget(QWidget* parent = nullptr);
    ~ModelConfigWidget() override;

    // currentIndex is clamped into the list; an empty list shows one "默认配置" profile.
    void setProfiles(const QVector<ModelConfig>& profiles, int currentIndex);
    // The profile as edited: trimmed base URL and model, the API key as typed.
    ModelConfig currentConfig() const;
    // "mock", "openai" or "deepseek".
    QString currentProvider() const;

signals:
    void configChanged();

private:
    void showProfile(const ModelConfig& profile);
    static QString profileDisplayName(const ModelConfig& profile, int index);
    void applyProviderDefaults();
    void profileSelected(int index);

    QComboBox* m_profileCombo = nullptr;
    QComboBox* m_providerCombo = nullptr;
    QLineEdit* m_baseUrlEdit = nullptr;
    QLineEdit* m_apiKeyEdit = nullptr;
    QLineEdit* m_modelEdit = nullptr;
    QSpinBox* m_maxTokensSpin = nullptr;
    QSpinBox* m_timeoutSpin = nullptr;
    QVector<ModelConfig> m_profiles;
    // Set while the widget fills its own fields, so its change reactions stay quiet.
    bool m_updating = false;

    Q_DISABLE_COPY(ModelConfigWidget)
};

} // namespace HalvernQtLib::QtAgent
