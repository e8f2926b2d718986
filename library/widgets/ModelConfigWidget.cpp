/*
 * Fills a form from one of several stored model profiles and reads the edited values back as a
 * ModelConfig. setProfiles keeps the list and fills the profile box, showProfile copies one entry
 * into the fields, and currentConfig lays the field values over the stored entry. Both filling
 * methods raise m_updating, so the combo box handlers ignore changes the code makes itself. The
 * owner learns of changes through configChanged and then asks for currentConfig.
 */
#include "ModelConfigWidget.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QSpinBox>

#include <algorithm>

namespace HalvernQtLib::QtAgent {

namespace {

// A free function has no tr() of its own; borrowing the widget's keeps the string in that class's
// translation context.
QString defaultProfileName()
{
    return ModelConfigWidget::tr("默认配置");
}

} // namespace

ModelConfigWidget::ModelConfigWidget(QWidget* parent)
    : QWidget(parent)
    , m_profileCombo(new QComboBox(this))
    , m_providerCombo(new QComboBox(this))
    , m_baseUrlEdit(new QLineEdit(this))
    , m_apiKeyEdit(new QLineEdit(this))
    , m_modelEdit(new QLineEdit(this))
    , m_maxTokensSpin(new QSpinBox(this))
    , m_timeoutSpin(new QSpinBox(this))
{
    m_profileCombo->setObjectName(QStringLiteral("modelProfileCombo"));
    m_profileCombo->setEditable(false);
    m_providerCombo->setObjectName(QStringLiteral("modelProviderCombo"));
    m_providerCombo->setEditable(false);
    // The item data, not the translated label, identifies a provider: currentProvider reads it and
    // showProfile searches by it. The first entry is also the fallback for an unknown provider.
    m_providerCombo->addItem(tr("模拟模型"), mockProviderId());
    m_providerCombo->addItem(tr("OpenAI-compatible"), openAiProviderId());
    m_providerCombo->addItem(QStringLiteral("DeepSeek"), deepSeekProviderId());
    m_baseUrlEdit->setObjectName(QStringLiteral("modelBaseUrlEdit"));
    m_apiKeyEdit->setObjectName(QStringLiteral("modelApiKeyEdit"));
    m_apiKeyEdit->setEchoMode(QLineEdit::Password);
    m_modelEdit->setObjectName(QStringLiteral("modelNameEdit"));
    m_maxTokensSpin->setObjectName(QStringLiteral("modelMaxTokensSpin"));
    // The range has to come before the value, since a new spin box stops at 99 and would cut 1024
    // down.
    m_maxTokensSpin->setRange(64, 128000);
    m_maxTokensSpin->setValue(1024);
    m_timeoutSpin->setObjectName(QStringLiteral("modelTimeoutSpin"));
    m_timeoutSpin->setRange(5, 300);
    m_timeoutSpin->setValue(60);
    m_timeoutSpin->setSuffix(tr(" 秒"));

    auto* layout = new QFormLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addRow(tr("配置名称"), m_profileCombo);
    layout->addRow(tr("模型提供方"), m_providerCombo);
    layout->addRow(tr("Base URL"), m_baseUrlEdit);
    layout->addRow(tr("API Key"), m_apiKeyEdit);
    layout->addRow(tr("模型名称"), m_modelEdit);
    layout->addRow(tr("最大 Token"), m_maxTokensSpin);
    layout->addRow(tr("超时时间"), m_timeoutSpin);

    // Connected only after the provider box is filled, because adding its first item selects it
    // and would run applyProviderDefaults.
    connect(m_profileCombo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &ModelConfigWidget::profileSelected);
    connect(m_providerCombo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &ModelConfigWidget::applyProviderDefaults);
    // These pass through even while the widget fills itself: the owner re-reads the whole
    // profile on every signal, so an extra one costs nothing and a missed one would.
    connect(m_baseUrlEdit, &QLineEdit::textChanged, this, &ModelConfigWidget::configChanged);
    connect(m_apiKeyEdit, &QLineEdit::textChanged, this, &ModelConfigWidget::configChanged);
    connect(m_modelEdit, &QLineEdit::textChanged, this, &ModelConfigWidget::configChanged);
}

ModelConfigWidget::~ModelConfigWidget() = default;

void ModelConfigWidget::setProfiles(const QVector<ModelConfig>& profiles, int currentIndex)
{
    // Clearing the box and adding the first item both change the current index, which would
    // otherwise reach profileSelected in the middle of the rebuild.
    m_updating = true;
    m_profiles = profiles;
    m_profileCombo->clear();
    for (int i = 0; i < m_profiles.size(); ++i)
        m_profileCombo->addItem(profileDisplayName(m_profiles.at(i), i));
    m_updating = false;

    if (!m_profiles.isEmpty()) {
        // With three profiles, 7 becomes 2 and -1 becomes 0. The box already stands at 0 after
        // filling, so choosing 0 sends no index change; that is why showProfile is called
        // explicitly below.
        const int index = std::clamp(currentIndex, 0, int(m_profiles.size()) - 1);
        m_profileCombo->setCurrentIndex(index);
        showProfile(m_profiles.at(index));
    } else {
        showProfile(ModelConfig());
    }
    // Setting a field to the text it already holds emits nothing, so this guarantees at least one
    // signal per call.
    emit configChanged();
}

ModelConfig ModelConfigWidget::currentConfig() const
{
    // Start from the stored profile, so what the form does not show (temperature, streaming,
    // anything added later) reaches the model as the profile says.
    const int index = m_profileCombo->currentIndex();
    // With an empty list the box still holds one placeholder entry, so a valid box index may have
    // no stored profile behind it.
    ModelConfig config =
        index >= 0 && index < m_profiles.size() ? m_profiles.at(index) : ModelConfig();
    // This is the displayed name: a profile stored without one comes back named after its model or
    // its number.
    config.name = m_profileCombo->currentText();
    config.provider = currentProvider();
    config.baseUrl = m_baseUrlEdit->text().trimmed();
    config.apiKey = m_apiKeyEdit->text();
    config.model = m_modelEdit->text().trimmed();
    config.maxTokens = m_maxTokensSpin->value();
    config.timeoutMs = m_timeoutSpin->value() * 1000;
    return config;
}

QString ModelConfigWidget::currentProvider() const
{
    return m_providerCombo->currentData().toString();
}

void ModelConfigWidget::showProfile(const ModelConfig& profile)
{
    m_updating = true;
    // Reached with an empty box only when there are no profiles; the placeholder is added under
    // the guard because adding it selects it.
    if (m_profileCombo->count() == 0)
        m_profileCombo->addItem(profile.name.isEmpty() ? defaultProfileName() : profile.name);
    const int provider = m_providerCombo->findData(profile.provider, Qt::UserRole,
                                                   Qt::MatchExactly | Qt::MatchCaseSensitive);
    m_providerCombo->setCurrentIndex(provider >= 0 ? provider : 0);
    m_baseUrlEdit->setText(profile.baseUrl);
    m_apiKeyEdit->setText(profile.apiKey);
    m_modelEdit->setText(profile.model);
    m_maxTokensSpin->setValue(profile.maxTokens);
    // Whole seconds only: 7500 ms shows as 7 and reads back as 7000, 2000 ms is raised to 5 s, and
    // 400000 ms is held at the box's maximum of 300 s.
    m_timeoutSpin->setValue(std::max(profile.timeoutMs / 1000, 5));
    // Cleared outright rather than restored, so showProfile must not be called from inside another
    // guarded section; setProfiles lowers the flag first.
    m_updating = false;
}

// Falls back from name to model to a number counted from 1, so index 0 gives "模型配置 1". Text of
// only spaces counts as empty.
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

// Runs when the user switches provider. The mock provider leaves both fields alone, so going from
// OpenAI through mock to DeepSeek still recognises and replaces the OpenAI defaults. Each replaced
// field emits configChanged by itself, the URL before the model; the final emit reports the
// finished state, and covers a switch that changed no field.
void ModelConfigWidget::applyProviderDefaults()
{
    if (m_updating)
        return;
    const QString provider = currentProvider();
    const QString baseUrl = m_baseUrlEdit->text().trimmed();
    const QString model = m_modelEdit->text().trimmed();
    // Only an empty field or the other provider's default is replaced; anything the user
    // typed stays.
    if (provider == deepSeekProviderId()) {
        if (baseUrl.isEmpty() || baseUrl == defaultOpenAiBaseUrl())
            m_baseUrlEdit->setText(defaultDeepSeekBaseUrl());
        if (model.isEmpty() || model == defaultOpenAiModel())
            m_modelEdit->setText(defaultDeepSeekModel());
    } else if (provider == openAiProviderId()) {
        if (baseUrl.isEmpty() || baseUrl == defaultDeepSeekBaseUrl())
            m_baseUrlEdit->setText(defaultOpenAiBaseUrl());
        if (model.isEmpty() || model == defaultDeepSeekModel())
            m_modelEdit->setText(defaultOpenAiModel());
    }
    emit configChanged();
}

void ModelConfigWidget::profileSelected(int index)
{
    if (m_updating || index < 0 || index >= m_profiles.size())
        return;
    showProfile(m_profiles.at(index));
    emit configChanged();
}

} // namespace HalvernQtLib::QtAgent
