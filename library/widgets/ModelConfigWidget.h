#pragma once

#include <QtAgent/ChatTypes.h>
#include <QtAgent/QtAgentGlobal.h>

#include <QVector>
#include <QWidget>

#include <QPointer>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace HalvernQtLib::QtAgent {

/// Lets the user pick one of a list of model profiles and edit it.
///
/// The form shows a profile's name (a list to pick from), provider, base URL, API key (as
/// dots), model, maximum tokens and timeout (1 to 600 seconds). Edits are never written back into
/// the list: switching to another profile and back shows the stored values again. Choosing another
/// provider fills in its default base URL and model where the field is empty or still holds
/// the other provider's default; anything the user typed stays.
///
/// The model field is an editable list: "刷新模型列表" asks the service which models it
/// offers, with the base URL and key as the form holds them at that moment, and offers them
/// in the list; nothing is fetched before that click. A failure shows in the form under the
/// field, the key redacted; the field keeps whatever it held.
///
/// With setSaveAvailable(true) the form offers "保存": a click emits saveRequested(), and the
/// owner writes profiles() where it keeps them, then reports with showSaveStatus() and keeps
/// what was saved with setProfile().
///
/// \code
/// auto* editor = new ModelConfigWidget(this);
/// editor->setProfiles(profiles, 0);
/// connect(editor, &ModelConfigWidget::configChanged, model,
///         [editor, model] { model->setConfig(editor->currentConfig()); });
/// \endcode
class QTAGENT_WIDGETS_EXPORT ModelConfigWidget : public QWidget
{
    Q_OBJECT

public:
    /// An empty form on the mock provider, with no profile until setProfiles().
    explicit ModelConfigWidget(QWidget* parent = nullptr);
    ~ModelConfigWidget() override;

    /// Offers profiles and shows the one at currentIndex, clamped into the list; an empty list
    /// shows one "默认配置" profile. A profile without a name is listed by its model, else as
    /// "模型配置 n". Emits configChanged().
    void setProfiles(const QVector<ModelConfig>& profiles, int currentIndex);
    /// The profile as edited: trimmed base URL and model, the API key as typed, the timeout in
    /// milliseconds. What the form does not show (temperature, streaming, ...) is the stored
    /// profile's.
    ModelConfig currentConfig() const;
    /// The chosen provider's id: "mock", "openai", "deepseek" or "anthropic".
    QString currentProvider() const;
    /// The index of the profile shown, -1 before setProfiles().
    int currentIndex() const;
    /// The stored profiles, the one shown replaced by currentConfig(): what "保存" saves.
    QVector<ModelConfig> profiles() const;
    /// Replaces the stored profile at index (ignored when out of range); the one shown is
    /// shown anew, dropping unsaved edits, and configChanged() is emitted. For a key that
    /// arrived later, or to keep what was saved.
    void setProfile(int index, const ModelConfig& profile);

    /// Shows or hides "保存"; hidden by default, for owners that do not save.
    void setSaveAvailable(bool available);
    /// Whether "保存" is shown.
    bool isSaveAvailable() const;
    /// Shows text under "保存" (an empty text hides it), marked as a failure when failed.
    void showSaveStatus(const QString& text, bool failed = false);
    /// What the save status shows; empty when hidden.
    QString saveStatus() const;

signals:
    /// What currentConfig() returns may have changed: a profile was set or picked, or the
    /// provider, base URL, API key or model edited; one change may emit it more than once.
    /// The maximum tokens and the timeout emit nothing, so read currentConfig() when it is
    /// used rather than only when this comes.
    void configChanged();
    /// The user clicked "保存"; read profiles() and currentIndex().
    void saveRequested();

private:
    void showProfile(const ModelConfig& profile);
    static QString profileDisplayName(const ModelConfig& profile, int index);
    void applyProviderDefaults();
    void profileSelected(int index);
    void refreshModels();
    void applyRefreshState();
    void showListStatus(const QString& text, bool failed);

    QComboBox* m_profileCombo = nullptr;
    QComboBox* m_providerCombo = nullptr;
    QLineEdit* m_baseUrlEdit = nullptr;
    QLineEdit* m_apiKeyEdit = nullptr;
    QComboBox* m_modelCombo = nullptr;
    QPushButton* m_refreshButton = nullptr;
    QLabel* m_listStatus = nullptr;
    // The model that lists the models, made for one click and gone with its job.
    QPointer<QObject> m_lister;
    QSpinBox* m_maxTokensSpin = nullptr;
    QSpinBox* m_timeoutSpin = nullptr;
    QPushButton* m_saveButton = nullptr;
    QLabel* m_saveStatus = nullptr;
    QVector<ModelConfig> m_profiles;
    // Set while the widget fills its own fields, so its change reactions stay quiet.
    bool m_updating = false;

    Q_DISABLE_COPY(ModelConfigWidget)
};

} // namespace HalvernQtLib::QtAgent
