/*
 * Shows a list of model profiles as one form and hands the edited result back to its owner. The
 * owner supplies profiles, the selected one fills the fields, and the edits stay in the form:
 * reading a configuration lays the fields over the stored profile without writing to it. Changing
 * the provider swaps in default addresses and model names, and a refresh asks the service for its
 * models through a temporary model object. The flag m_updating is set while code fills the combos,
 * so the slots for profile and provider changes ignore changes the user did not make.
 */
#include "ModelConfigWidget.h"

#include <QtAgent/AnthropicModel.h>
#include <QtAgent/ModelListJob.h>
#include <QtAgent/OpenAICompatibleModel.h>

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace HalvernQtLib::QtAgent {

namespace {

// Label of the placeholder entry shown when there is no profile. It is looked up at each call, so
// it follows the translation installed at that time.
QString defaultProfileName()
{
    return ModelConfigWidget::tr("默认配置");
}

// What a provider's address and model fields hold when the user has not chosen anything else.
struct ProviderDefaults
{
    QString provider;
    QString baseUrl;
    QString model;
};

// The mock provider has no row here, so switching to it leaves the address and model fields as
// they were.
QVector<ProviderDefaults> providerDefaults()
{
    return {{openAiProviderId(), defaultOpenAiBaseUrl(), defaultOpenAiModel()},
            {deepSeekProviderId(), defaultDeepSeekBaseUrl(), defaultDeepSeekModel()},
            {anthropicProviderId(), defaultAnthropicBaseUrl(), defaultAnthropicModel()}};
}

} // namespace

// Fills the combos and spin boxes before connecting their signals, so none of this setup reaches
// the slots or the owner.
ModelConfigWidget::ModelConfigWidget(QWidget* parent)
    : QWidget(parent)
    , m_profileCombo(new QComboBox(this))
    , m_providerCombo(new QComboBox(this))
    , m_baseUrlEdit(new QLineEdit(this))
    , m_apiKeyEdit(new QLineEdit(this))
    , m_modelCombo(new QComboBox(this))
    , m_refreshButton(new QPushButton(tr("刷新模型列表"), this))
    , m_listStatus(new QLabel(this))
    , m_maxTokensSpin(new QSpinBox(this))
    , m_timeoutSpin(new QSpinBox(this))
    , m_saveButton(new QPushButton(tr("保存"), this))
    , m_saveStatus(new QLabel(this))
{
    m_profileCombo->setObjectName(QStringLiteral("modelProfileCombo"));
    m_profileCombo->setAccessibleName(tr("配置名称"));
    m_profileCombo->setEditable(false);
    m_providerCombo->setObjectName(QStringLiteral("modelProviderCombo"));
    m_providerCombo->setAccessibleName(tr("模型提供方"));
    m_providerCombo->setEditable(false);
    // The mock entry must stay first: showProfile() falls back to index 0 for a provider id it
    // does not find. The id, not the translated label, is the value that gets read back.
    m_providerCombo->addItem(tr("模拟模型"), mockProviderId());
    m_providerCombo->addItem(tr("OpenAI-compatible"), openAiProviderId());
    m_providerCombo->addItem(QStringLiteral("DeepSeek"), deepSeekProviderId());
    m_providerCombo->addItem(QStringLiteral("Anthropic"), anthropicProviderId());
    m_baseUrlEdit->setObjectName(QStringLiteral("modelBaseUrlEdit"));
    m_baseUrlEdit->setAccessibleName(tr("Base URL"));
    m_baseUrlEdit->setAccessibleDescription(tr("模型服务的地址"));
    m_apiKeyEdit->setObjectName(QStringLiteral("modelApiKeyEdit"));
    m_apiKeyEdit->setAccessibleName(tr("API Key"));
    m_apiKeyEdit->setAccessibleDescription(tr("访问模型服务的密钥，输入时不显示"));
    m_apiKeyEdit->setEchoMode(QLineEdit::Password);
    m_modelCombo->setObjectName(QStringLiteral("modelNameCombo"));
    // Must come before the lineEdit() calls below, since a combo box has a line edit only while it
    // is editable.
    m_modelCombo->setEditable(true);
    // A name typed and confirmed with Enter is the profile's, not an entry of the service's list.
    m_modelCombo->setInsertPolicy(QComboBox::NoInsert);
    m_modelCombo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The field a user types into keeps the name it had as a line edit.
    m_modelCombo->lineEdit()->setObjectName(QStringLiteral("modelNameEdit"));
    m_modelCombo->setAccessibleName(tr("模型名称"));
    m_modelCombo->lineEdit()->setAccessibleName(tr("模型名称"));
    m_refreshButton->setObjectName(QStringLiteral("modelRefreshButton"));
    m_refreshButton->setAccessibleDescription(tr("向服务查询可用的模型名称"));
    m_listStatus->setObjectName(QStringLiteral("modelListStatus"));
    m_listStatus->setWordWrap(true);
    m_listStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_listStatus->setVisible(false);
    m_maxTokensSpin->setObjectName(QStringLiteral("modelMaxTokensSpin"));
    m_maxTokensSpin->setAccessibleName(tr("最大 Token"));
    m_maxTokensSpin->setAccessibleDescription(tr("一次回答最多生成的 Token 数"));
    // The range has to be set before the value: a spin box starts with a maximum of 99 and would
    // cut 1024 down to that.
    m_maxTokensSpin->setRange(64, 128000);
    m_maxTokensSpin->setValue(1024);
    m_timeoutSpin->setObjectName(QStringLiteral("modelTimeoutSpin"));
    m_timeoutSpin->setAccessibleName(tr("超时时间"));
    // In seconds, while the profile keeps milliseconds. The same bounds are repeated in
    // showProfile().
    m_timeoutSpin->setRange(1, 600);
    m_timeoutSpin->setValue(60);
    m_timeoutSpin->setSuffix(tr(" 秒"));

    auto* layout = new QFormLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addRow(tr("配置名称"), m_profileCombo);
    layout->addRow(tr("模型提供方"), m_providerCombo);
    layout->addRow(tr("Base URL"), m_baseUrlEdit);
    layout->addRow(tr("API Key"), m_apiKeyEdit);
    // The list, its refresh and what the last refresh said make one field of the form.
    auto* modelField = new QWidget(this);
    modelField->setObjectName(QStringLiteral("modelNameField"));
    auto* modelColumn = new QVBoxLayout(modelField);
    modelColumn->setContentsMargins(0, 0, 0, 0);
    // The refresh goes below the list: beside it, a longer label (the English one) would
    // squeeze the list down to the end of a model's name.
    modelColumn->addWidget(m_modelCombo);
    auto* refreshRow = new QHBoxLayout;
    refreshRow->addWidget(m_refreshButton);
    refreshRow->addStretch();
    modelColumn->addLayout(refreshRow);
    modelColumn->addWidget(m_listStatus);
    layout->addRow(tr("模型名称"), modelField);
    layout->addRow(tr("最大 Token"), m_maxTokensSpin);
    layout->addRow(tr("超时时间"), m_timeoutSpin);
    m_saveButton->setObjectName(QStringLiteral("modelSaveButton"));
    // Stays hidden until the owner calls setSaveAvailable(true).
    m_saveButton->setVisible(false);
    m_saveStatus->setObjectName(QStringLiteral("modelSaveStatus"));
    m_saveStatus->setWordWrap(true);
    m_saveStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_saveStatus->setVisible(false);
    auto* saveRow = new QHBoxLayout;
    saveRow->addStretch();
    saveRow->addWidget(m_saveButton);
    layout->addRow(saveRow);
    layout->addRow(m_saveStatus);
    // Saving is left to the owner: the click is only passed on, and the outcome comes back through
    // showSaveStatus().
    connect(m_saveButton, &QPushButton::clicked, this, &ModelConfigWidget::saveRequested);

    connect(m_profileCombo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &ModelConfigWidget::profileSelected);
    connect(m_providerCombo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &ModelConfigWidget::applyProviderDefaults);
    // These pass through even while the widget fills itself: the owner re-reads the whole
    // profile on every signal, so an extra one costs nothing and a missed one would.
    connect(m_baseUrlEdit, &QLineEdit::textChanged, this, &ModelConfigWidget::configChanged);
    connect(m_apiKeyEdit, &QLineEdit::textChanged, this, &ModelConfigWidget::configChanged);
    connect(m_modelCombo->lineEdit(), &QLineEdit::textChanged, this,
            &ModelConfigWidget::configChanged);
    connect(m_refreshButton, &QPushButton::clicked, this, &ModelConfigWidget::refreshModels);
    // The mock provider is selected at this point, so the refresh button starts out disabled.
    applyRefreshState();
}

ModelConfigWidget::~ModelConfigWidget()
{
    // The lister is a child and would fail its job in the middle of this destructor.
    if (m_lister) {
        disconnect(m_lister, nullptr, this, nullptr);
        // The handlers set up in refreshModels() are connected to the job, not to the lister, so
        // each job has to be disconnected as well.
        for (ModelListJob* job : m_lister->findChildren<ModelListJob*>())
            disconnect(job, nullptr, this, nullptr);
        delete m_lister;
    }
}

// Replaces the whole list and shows the profile at currentIndex, moved into range if needed: with
// three profiles, 7 selects the last and -1 the first.
void ModelConfigWidget::setProfiles(const QVector<ModelConfig>& profiles, int currentIndex)
{
    // Clearing the combo and adding its first entry both change the current index, which would
    // otherwise run profileSelected() on a half-filled list.
    m_updating = true;
    m_profiles = profiles;
    m_profileCombo->clear();
    for (int i = 0; i < m_profiles.size(); ++i)
        m_profileCombo->addItem(profileDisplayName(m_profiles.at(i), i));
    m_updating = false;

    if (!m_profiles.isEmpty()) {
        const int index = std::clamp(currentIndex, 0, int(m_profiles.size()) - 1);
        m_profileCombo->setCurrentIndex(index);
        // Needed even after setCurrentIndex(): the first entry is already current once the combo
        // is filled, so choosing index 0 sends no signal.
        showProfile(m_profiles.at(index));
    } else {
        // The combo is empty here, so showProfile() adds a placeholder entry to it while
        // m_profiles stays empty.
        showProfile(ModelConfig());
    }
    emit configChanged();
}

ModelConfig ModelConfigWidget::currentConfig() const
{
    // Start from the stored profile, so what the form does not show (temperature, streaming,
    // anything added later) reaches the model as the profile says.
    const int index = m_profileCombo->currentIndex();
    ModelConfig config =
        index >= 0 && index < m_profiles.size() ? m_profiles.at(index) : ModelConfig();
    // This is the label shown in the combo, so a profile without a name comes back with its model
    // name or its numbered label as the name.
    config.name = m_profileCombo->currentText();
    config.provider = currentProvider();
    config.baseUrl = m_baseUrlEdit->text().trimmed();
    config.apiKey = m_apiKeyEdit->text();
    config.model = m_modelCombo->currentText().trimmed();
    config.maxTokens = m_maxTokensSpin->value();
    config.timeoutMs = m_timeoutSpin->value() * 1000;
    return config;
}

QString ModelConfigWidget::currentProvider() const
{
    return m_providerCombo->currentData().toString();
}

// Returns -1 without profiles, because the combo then still holds the placeholder at index 0.
int ModelConfigWidget::currentIndex() const
{
    return m_profiles.isEmpty() ? -1 : m_profileCombo->currentIndex();
}

// A copy of the stored profiles in which the selected one carries the current contents of the
// form; m_profiles itself is unchanged.
QVector<ModelConfig> ModelConfigWidget::profiles() const
{
    QVector<ModelConfig> result = m_profiles;
    const int index = currentIndex();
    if (index >= 0 && index < result.size())
        result[index] = currentConfig();
    return result;
}

// Stores a profile and relabels its entry. An index out of range is ignored without a signal. If
// the profile is the one on display, the form is filled again and edits in it are replaced.
void ModelConfigWidget::setProfile(int index, const ModelConfig& profile)
{
    if (index < 0 || index >= m_profiles.size())
        return;
    m_profiles[index] = profile;
    m_updating = true;
    m_profileCombo->setItemText(index, profileDisplayName(profile, index));
    m_updating = false;
    if (index == m_profileCombo->currentIndex())
        showProfile(profile);
    emit configChanged();
}

// Withdrawing the button also clears the last save message, which would otherwise stay without it.
void ModelConfigWidget::setSaveAvailable(bool available)
{
    m_saveButton->setVisible(available);
    if (!available)
        showSaveStatus(QString());
}

bool ModelConfigWidget::isSaveAvailable() const
{
    // isHidden() tells whether the button itself was hidden. isVisible() would also be false as
    // long as the window is not shown.
    return !m_saveButton->isHidden();
}

void ModelConfigWidget::showSaveStatus(const QString& text, bool failed)
{
    m_saveStatus->setText(text);
    // The text alone does not tell success from failure, so the outcome is kept beside it as a
    // dynamic property.
    m_saveStatus->setProperty("failed", failed);
    m_saveStatus->setVisible(!text.isEmpty());
}

QString ModelConfigWidget::saveStatus() const
{
    return m_saveStatus->isHidden() ? QString() : m_saveStatus->text();
}

// Fills the form from a profile. With m_updating set, selecting the provider does not run
// applyProviderDefaults(), which could replace the profile's own address and model. The flag is a
// plain bool cleared at the end, so a caller cannot count on its own setting lasting beyond this
// call.
void ModelConfigWidget::showProfile(const ModelConfig& profile)
{
    m_updating = true;
    if (m_profileCombo->count() == 0)
        m_profileCombo->addItem(profile.name.isEmpty() ? defaultProfileName() : profile.name);
    const int provider = m_providerCombo->findData(profile.provider, Qt::UserRole,
                                                   Qt::MatchExactly | Qt::MatchCaseSensitive);
    // An unknown provider id shows as the mock model, and currentConfig() then reports the mock
    // provider.
    m_providerCombo->setCurrentIndex(provider >= 0 ? provider : 0);
    m_baseUrlEdit->setText(profile.baseUrl);
    m_apiKeyEdit->setText(profile.apiKey);
    // Drops names fetched for the previous profile. It empties the edit text too, so the profile's
    // model has to be set afterwards.
    m_modelCombo->clear();
    m_modelCombo->setEditText(profile.model);
    showListStatus(QString(), false);
    applyRefreshState();
    m_maxTokensSpin->setValue(profile.maxTokens);
    // Whole seconds only: 1500 ms shows as 1 and reads back as 1000 ms, 0 becomes 1, and 900000 ms
    // becomes 600.
    m_timeoutSpin->setValue(std::clamp(profile.timeoutMs / 1000, 1, 600));
    m_updating = false;
}

// Takes the name, else the model, else a number counted from one, so index 0 gives "模型配置 1". A
// name of blanks only counts as empty.
QString ModelConfigWidget::profileDisplayName(const ModelConfig& profile, int index)
{
    const QString name = profile.name.trimmed();
    if (!name.isEmpty())
        return name;
    const QString model = profile.model.trimmed();
    if (!model.isEmpty())
        return model;
    return tr("模型配置 %1").arg(index + 1);
}

// Runs when the user picks another provider. If the address is still the OpenAI default, picking
// DeepSeek replaces it with DeepSeek's, while an address of the user's own stays. Address and
// model are decided separately.
void ModelConfigWidget::applyProviderDefaults()
{
    if (m_updating)
        return;
    const QString provider = currentProvider();
    const QString baseUrl = m_baseUrlEdit->text().trimmed();
    const QString model = m_modelCombo->currentText().trimmed();
    // Only an empty field or another provider's default is replaced; anything the user
    // typed stays.
    const QVector<ProviderDefaults> defaults = providerDefaults();
    // True for the default of whichever provider, the new one included, so the callers below first
    // rule out text that already matches the new default.
    const auto isDefault = [&defaults](const QString& text, bool url) {
        for (const ProviderDefaults& entry : defaults) {
            if (text == (url ? entry.baseUrl : entry.model))
                return true;
        }
        return false;
    };
    for (const ProviderDefaults& entry : defaults) {
        if (entry.provider != provider)
            continue;
        if (baseUrl.isEmpty() || (baseUrl != entry.baseUrl && isDefault(baseUrl, true)))
            m_baseUrlEdit->setText(entry.baseUrl);
        if (model.isEmpty() || (model != entry.model && isDefault(model, false))) {
            // The fetched names go together with the old model, as they came from another
            // provider's service.
            m_modelCombo->clear();
            m_modelCombo->setEditText(entry.model);
        }
    }
    applyRefreshState();
    // Covers the case where only the provider changed and no text field sent a signal.
    emit configChanged();
}

// Shows the stored profile, not earlier edits of it: those lived in the form only, unless the
// owner put them back with setProfile().
void ModelConfigWidget::profileSelected(int index)
{
    if (m_updating || index < 0 || index >= m_profiles.size())
        return;
    showProfile(m_profiles.at(index));
    emit configChanged();
}

void ModelConfigWidget::applyRefreshState()
{
    // The mock model has no service to ask.
    m_refreshButton->setEnabled(currentProvider() != mockProviderId());
}

// Asks the service for its model names with what the form holds now, so an address or key can be
// tried before it is saved.
void ModelConfigWidget::refreshModels()
{
    const ModelConfig profile = currentConfig();
    // Switching the profile or provider can enable the button while a request is running. The
    // older job is cut off here, so that only the new one reports to the form.
    if (m_lister) {
        disconnect(m_lister, nullptr, this, nullptr);
        for (ModelListJob* job : m_lister->findChildren<ModelListJob*>())
            disconnect(job, nullptr, this, nullptr);
        m_lister->deleteLater();
    }
    ModelListJob* job = nullptr;
    if (profile.provider == anthropicProviderId()) {
        auto* model = new AnthropicModel(this);
        model->setConfig(profile);
        m_lister = model;
        job = model->listModels();
    } else if (profile.provider == openAiProviderId() || profile.provider == deepSeekProviderId()) {
        auto* model = new OpenAICompatibleModel(this);
        model->setConfig(profile);
        m_lister = model;
        job = model->listModels();
    } else {
        // A provider with no service ends here, after the older request was dropped and before the
        // button or status changes.
        return;
    }
    m_refreshButton->setEnabled(false);
    showListStatus(tr("正在获取模型列表…"), false);
    connect(job, &ModelListJob::finished, this, [this, job] {
        const QStringList models = job->models();
        // Filling an empty combo selects its first entry and overwrites the edit text, so the
        // user's model name is saved first and restored after the list is in.
        const QString typed = m_modelCombo->currentText();
        m_updating = true;
        m_modelCombo->clear();
        m_modelCombo->addItems(models);
        m_modelCombo->setEditText(typed);
        m_updating = false;
        showListStatus(models.isEmpty() ? tr("服务没有列出模型。")
                                        : tr("已获取 %n 个模型。", nullptr, int(models.size())),
                       false);
    });
    connect(job, &ModelListJob::failed, this, [this](const QString& error) {
        showListStatus(tr("获取模型列表失败：%1").arg(error), true);
    });
    // The button's state is worked out again instead of simply enabled, since the user may have
    // moved to the mock model meanwhile. The lister is deleted later because its own job is still
    // sending this signal.
    connect(job, &ModelListJob::ended, this, [this] {
        applyRefreshState();
        if (m_lister)
            m_lister->deleteLater();
    });
}

// An empty text hides the label, so it takes no room in the form while there is nothing to report.
void ModelConfigWidget::showListStatus(const QString& text, bool failed)
{
    m_listStatus->setText(text);
    m_listStatus->setProperty("failed", failed);
    m_listStatus->setVisible(!text.isEmpty());
}

} // namespace HalvernQtLib::QtAgent
