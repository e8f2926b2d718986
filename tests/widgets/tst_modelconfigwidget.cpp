#include <QtAgent/ModelConfigWidget.h>

#include "LoopbackChatServer.h"

#include <QJsonArray>
#include <QPushButton>

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

using namespace HalvernQtLib::QtAgent;
using namespace QtAgentTestSupport;

namespace {

// Sets just these four members; the rest keep the defaults of ModelConfig, and tests that care
// about the URL, key, token limit, temperature or stream flag assign them afterwards. The default
// timeout is a whole number of seconds inside the spin box range, so it survives a round trip
// through the form unchanged.
ModelConfig profile(const QString& name, const QString& provider, const QString& model,
                    qint32 timeoutMs = 60000)
{
    ModelConfig config;
    config.name = name;
    config.provider = provider;
    config.model = model;
    config.timeoutMs = timeoutMs;
    return config;
}

// Child lookups by the stable object names the widget gives its fields.
struct Fields
{
    // findChild gives null when no child has both the name and the type, so changing a field's
    // class breaks the lookup just as renaming it does. The pointers are fetched once and stay
    // owned by the widget, so they must not be used after it is destroyed.
    explicit Fields(ModelConfigWidget& widget)
        : profile(widget.findChild<QComboBox*>(QStringLiteral("modelProfileCombo")))
        , provider(widget.findChild<QComboBox*>(QStringLiteral("modelProviderCombo")))
        , baseUrl(widget.findChild<QLineEdit*>(QStringLiteral("modelBaseUrlEdit")))
        , apiKey(widget.findChild<QLineEdit*>(QStringLiteral("modelApiKeyEdit")))
        , model(widget.findChild<QLineEdit*>(QStringLiteral("modelNameEdit")))
        , maxTokens(widget.findChild<QSpinBox*>(QStringLiteral("modelMaxTokensSpin")))
        , timeout(widget.findChild<QSpinBox*>(QStringLiteral("modelTimeoutSpin")))
    {}
    // Guards the raw pointers: the construction test calls this first, so a lookup that no longer
    // matches shows up as a failed check before a field is used.
    bool complete() const
    {
        return profile && provider && baseUrl && apiKey && model && maxTokens && timeout;
    }
    // Collects the shown texts in combo box order, so one comparison covers the number of items,
    // their order and their names.
    QStringList profileItems() const
    {
        QStringList items;
        for (int i = 0; i < profile->count(); ++i)
            items << profile->itemText(i);
        return items;
    }

    QComboBox* profile;
    QComboBox* provider;
    QLineEdit* baseUrl;
    QLineEdit* apiKey;
    QLineEdit* model;
    QSpinBox* maxTokens;
    QSpinBox* timeout;
};

} // namespace

class tst_ModelConfigWidget : public QObject
{
    Q_OBJECT

private slots:
    void constructionShowsTheFormAndNoProfile();
    void emptyListShowsTheDefaultProfile();
    void currentIndexIsClamped_data();
    void currentIndexIsClamped();
    void displayNamesFallBackToModelThenNumber();
    void unknownProviderShowsMock();
    void timeoutIsShownInClampedSeconds_data();
    void timeoutIsShownInClampedSeconds();
    void providerSwitchFillsOnlyDefaultsOrEmptyFields_data();
    void providerSwitchFillsOnlyDefaultsOrEmptyFields();
    void whichChangesEmitConfigChanged();
    void currentConfigTrimsAllButTheKey();
    void fieldsTheFormDoesNotShowAreKept();
    void editsAreNotStoredIntoTheProfiles();
    void refreshListsModelsOnlyOnClickWithTheFormsValues();
    void refreshFailureShowsInTheFormWithoutTheKey();
    void mockProviderHasNoListToRefresh();
    void saveIsOfferedOnlyWhenAskedAndSavesTheEditedList();
    void setProfileReplacesOneStoredProfile();
};

void tst_ModelConfigWidget::constructionShowsTheFormAndNoProfile()
{
    ModelConfigWidget widget;
    Fields fields(widget);
    QVERIFY(fields.complete());
    QCOMPARE(fields.profile->count(), 0);
    QVERIFY(!fields.profile->isEditable());
    QVERIFY(!fields.provider->isEditable());
    QCOMPARE(fields.provider->count(), 4);
    const QStringList texts = {QStringLiteral("模拟模型"), QStringLiteral("OpenAI-compatible"),
                               QStringLiteral("DeepSeek"), QStringLiteral("Anthropic")};
    const QStringList ids = {mockProviderId(), openAiProviderId(), deepSeekProviderId(),
                             anthropicProviderId()};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(fields.provider->itemText(i), texts.at(i));
        QCOMPARE(fields.provider->itemData(i).toString(), ids.at(i));
    }
    QCOMPARE(fields.apiKey->echoMode(), QLineEdit::Password);
    QCOMPARE(fields.maxTokens->minimum(), 64);
    QCOMPARE(fields.maxTokens->maximum(), 128000);
    QCOMPARE(fields.maxTokens->value(), 1024);
    QCOMPARE(fields.timeout->minimum(), 1);
    QCOMPARE(fields.timeout->maximum(), 600);
    QCOMPARE(fields.timeout->value(), 60);
    QCOMPARE(fields.timeout->suffix(), QStringLiteral(" 秒"));

    auto* form = qobject_cast<QFormLayout*>(widget.layout());
    QVERIFY(form);
    const QStringList labels = {QStringLiteral("配置名称"), QStringLiteral("模型提供方"),
                                QStringLiteral("Base URL"), QStringLiteral("API Key"),
                                QStringLiteral("模型名称"), QStringLiteral("最大 Token"),
                                QStringLiteral("超时时间")};
    // The model's field is the editable list with its refresh button and status line.
    auto* modelField = widget.findChild<QWidget*>(QStringLiteral("modelNameField"));
    QVERIFY(modelField && modelField->isAncestorOf(fields.model));
    const QList<QWidget*> order = {fields.profile, fields.provider,  fields.baseUrl, fields.apiKey,
                                   modelField,     fields.maxTokens, fields.timeout};
    // Then "保存" and its status line, without labels.
    QCOMPARE(form->rowCount(), labels.size() + 2);
    for (int row = 0; row < labels.size(); ++row) {
        auto* label = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget());
        QVERIFY(label);
        QCOMPARE(label->text(), labels.at(row));
        QCOMPARE(form->itemAt(row, QFormLayout::FieldRole)->widget(), order.at(row));
    }
}

void tst_ModelConfigWidget::emptyListShowsTheDefaultProfile()
{
    ModelConfigWidget widget;
    Fields fields(widget);
    // Created before setProfiles, because a spy records only signals emitted after it is attached.
    QSignalSpy spy(&widget, &ModelConfigWidget::configChanged);
    widget.setProfiles({}, 0);
    // Demands at least one signal instead of an exact number, so loading may notify once or once
    // per field without failing the test.
    QVERIFY(spy.count() >= 1);
    QCOMPARE(fields.profileItems(), QStringList{QStringLiteral("默认配置")});
    QCOMPARE(fields.provider->currentText(), QStringLiteral("模拟模型"));
    QVERIFY(fields.baseUrl->text().isEmpty());
    QVERIFY(fields.apiKey->text().isEmpty());
    QVERIFY(fields.model->text().isEmpty());
    QCOMPARE(fields.maxTokens->value(), 1024);
    QCOMPARE(fields.timeout->value(), 60);

    // The default profile has to be visible in the returned config as well, not just in the combo
    // box: its name, provider and 60 s as 60000 ms are read back.
    const ModelConfig config = widget.currentConfig();
    QCOMPARE(config.name, QStringLiteral("默认配置"));
    QCOMPARE(config.provider, mockProviderId());
    QCOMPARE(config.timeoutMs, 60000);

    // A second empty list does not pile up default items.
    widget.setProfiles({}, 3);
    QCOMPARE(fields.profileItems(), QStringList{QStringLiteral("默认配置")});
}

void tst_ModelConfigWidget::currentIndexIsClamped_data()
{
    QTest::addColumn<int>("requested");
    QTest::addColumn<int>("selected");
    QTest::newRow("in range") << 1 << 1;
    // The test passes three profiles, so the valid indexes are 0 to 2: a request for 7 selects the
    // last one, and -2 below selects the first.
    QTest::newRow("past the end") << 7 << 2;
    QTest::newRow("negative") << -2 << 0;
}

void tst_ModelConfigWidget::currentIndexIsClamped()
{
    QFETCH(int, requested);
    QFETCH(int, selected);

    // The three profiles differ in name, provider and model, so a selection that updates only some
    // of the fields fails one of the comparisons. The names have no padding, which lets the shown
    // name be compared directly with the stored one.
    const QVector<ModelConfig> profiles = {
        profile(QStringLiteral("本地"), mockProviderId(), QString()),
        profile(QStringLiteral("OpenAI"), openAiProviderId(), QStringLiteral("gpt-x")),
        profile(QStringLiteral("DeepSeek"), deepSeekProviderId(), QStringLiteral("ds-y"))};
    ModelConfigWidget widget;
    Fields fields(widget);
    QSignalSpy spy(&widget, &ModelConfigWidget::configChanged);
    widget.setProfiles(profiles, requested);
    QVERIFY(spy.count() >= 1);
    QCOMPARE(fields.profile->currentIndex(), selected);
    QCOMPARE(widget.currentConfig().name, profiles.at(selected).name);
    QCOMPARE(widget.currentProvider(), profiles.at(selected).provider);
    QCOMPARE(fields.model->text(), profiles.at(selected).model);
}

void tst_ModelConfigWidget::displayNamesFallBackToModelThenNumber()
{
    ModelConfigWidget widget;
    Fields fields(widget);
    // Covers the steps of the fallback in one list. The first name is trimmed; the second is blank
    // and has no model, so it gets a number counted from one, index 1 giving 2; the third has no
    // name and takes its trimmed model. Index 1 is selected so that the numbered name can be read
    // back below.
    widget.setProfiles({profile(QStringLiteral("  主配置 "), mockProviderId(), QString()),
                        profile(QStringLiteral("   "), mockProviderId(), QString()),
                        profile(QString(), openAiProviderId(), QStringLiteral(" gpt-x "))},
                       1);
    QCOMPARE(fields.profileItems(),
             (QStringList{QStringLiteral("主配置"), QStringLiteral("模型配置 2"),
                          QStringLiteral("gpt-x")}));
    // The returned profile carries the shown name, not the empty stored one.
    QCOMPARE(widget.currentConfig().name, QStringLiteral("模型配置 2"));
}

void tst_ModelConfigWidget::unknownProviderShowsMock()
{
    ModelConfigWidget widget;
    Fields fields(widget);
    // The first id differs from a known provider by its spelling with capitals and the second is
    // not in the list at all. Both must end up as the mock provider instead of leaving the combo
    // box without a selection.
    widget.setProfiles({profile(QStringLiteral("a"), QStringLiteral("OpenAI"), QStringLiteral("m")),
                        profile(QStringLiteral("b"), QStringLiteral("azure"), QStringLiteral("m"))},
                       0);
    QCOMPARE(fields.provider->currentText(), QStringLiteral("模拟模型"));
    QCOMPARE(widget.currentProvider(), mockProviderId());
    fields.profile->setCurrentIndex(1);
    QCOMPARE(widget.currentProvider(), mockProviderId());
}

void tst_ModelConfigWidget::timeoutIsShownInClampedSeconds_data()
{
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<int>("seconds");
    QTest::newRow("0.5 s") << 500 << 1;
    QTest::newRow("1 s") << 1000 << 1;
    QTest::newRow("2.5 s") << 2500 << 2;
    QTest::newRow("45 s") << 45000 << 45;
    QTest::newRow("45.9 s truncates") << 45900 << 45;
    QTest::newRow("10 min") << 10 * 60 * 1000 << 600;
    QTest::newRow("15 min") << 15 * 60 * 1000 << 600;
    QTest::newRow("negative") << -1000 << 1;
}

void tst_ModelConfigWidget::timeoutIsShownInClampedSeconds()
{
    QFETCH(int, timeoutMs);
    QFETCH(int, seconds);

    ModelConfigWidget widget;
    Fields fields(widget);
    widget.setProfiles({profile(QStringLiteral("p"), mockProviderId(), QString(), timeoutMs)}, 0);
    QCOMPARE(fields.timeout->value(), seconds);
    // The timeout is rebuilt from the spin box, not taken from the stored profile, so loading
    // alone can change it: 2500 ms comes back as 5000 and 45900 as 45000.
    QCOMPARE(widget.currentConfig().timeoutMs, seconds * 1000);
}

void tst_ModelConfigWidget::providerSwitchFillsOnlyDefaultsOrEmptyFields_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("baseUrl");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("expectedBaseUrl");
    QTest::addColumn<QString>("expectedModel");

    const QString custom = QStringLiteral("my-model");
    const QString customUrl = QStringLiteral("http://127.0.0.1:8080/v1");
    QTest::newRow("to deepseek, custom model kept")
        << openAiProviderId() << deepSeekProviderId() << defaultOpenAiBaseUrl() << custom
        << defaultDeepSeekBaseUrl() << custom;
    QTest::newRow("to deepseek, openai defaults replaced")
        << openAiProviderId() << deepSeekProviderId() << defaultOpenAiBaseUrl()
        << defaultOpenAiModel() << defaultDeepSeekBaseUrl() << defaultDeepSeekModel();
    QTest::newRow("to deepseek, empty fields filled")
        << mockProviderId() << deepSeekProviderId() << QString() << QStringLiteral("  ")
        << defaultDeepSeekBaseUrl() << defaultDeepSeekModel();
    QTest::newRow("to deepseek, padded default still matches")
        << openAiProviderId() << deepSeekProviderId()
        << QStringLiteral(" ") + defaultOpenAiBaseUrl() + QStringLiteral(" ")
        << defaultOpenAiModel() << defaultDeepSeekBaseUrl() << defaultDeepSeekModel();
    QTest::newRow("to openai, deepseek defaults replaced")
        << deepSeekProviderId() << openAiProviderId() << defaultDeepSeekBaseUrl()
        << defaultDeepSeekModel() << defaultOpenAiBaseUrl() << defaultOpenAiModel();
    QTest::newRow("to openai, custom url kept")
        << deepSeekProviderId() << openAiProviderId() << customUrl << QString() << customUrl
        << defaultOpenAiModel();
    QTest::newRow("to openai, own default kept")
        << mockProviderId() << openAiProviderId() << defaultOpenAiBaseUrl() << defaultOpenAiModel()
        << defaultOpenAiBaseUrl() << defaultOpenAiModel();
    QTest::newRow("to anthropic, openai defaults replaced")
        << openAiProviderId() << anthropicProviderId() << defaultOpenAiBaseUrl()
        << defaultOpenAiModel() << defaultAnthropicBaseUrl() << defaultAnthropicModel();
    QTest::newRow("to anthropic, custom fields kept")
        << deepSeekProviderId() << anthropicProviderId() << customUrl << custom << customUrl
        << custom;
    QTest::newRow("to deepseek, anthropic defaults replaced")
        << anthropicProviderId() << deepSeekProviderId() << defaultAnthropicBaseUrl()
        << defaultAnthropicModel() << defaultDeepSeekBaseUrl() << defaultDeepSeekModel();
    QTest::newRow("to mock, fields left alone")
        << deepSeekProviderId() << mockProviderId() << defaultDeepSeekBaseUrl() << QString()
        << defaultDeepSeekBaseUrl() << QString();
}

void tst_ModelConfigWidget::providerSwitchFillsOnlyDefaultsOrEmptyFields()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, baseUrl);
    QFETCH(QString, model);
    QFETCH(QString, expectedBaseUrl);
    QFETCH(QString, expectedModel);

    ModelConfig config = profile(QStringLiteral("p"), from, model);
    config.baseUrl = baseUrl;
    ModelConfigWidget widget;
    Fields fields(widget);
    widget.setProfiles({config}, 0);
    // Showing a profile never applies defaults: the stored values stand.
    QCOMPARE(fields.baseUrl->text(), baseUrl);
    QCOMPARE(fields.model->text(), model);

    // Attached after setProfiles so that signals from loading the profile cannot satisfy the check
    // meant for the provider switch.
    QSignalSpy spy(&widget, &ModelConfigWidget::configChanged);
    // Finds the entry by its id, so the row does not depend on list order. In all rows the two
    // providers differ; with equal ones the index would not change and the combo box would emit
    // nothing.
    fields.provider->setCurrentIndex(fields.provider->findData(to));
    QVERIFY(spy.count() >= 1);
    QCOMPARE(widget.currentProvider(), to);
    // Compared after trimming, so the check is about which value the field holds and not about
    // spaces around it.
    QCOMPARE(fields.baseUrl->text().trimmed(), expectedBaseUrl);
    QCOMPARE(fields.model->text().trimmed(), expectedModel);
}

void tst_ModelConfigWidget::whichChangesEmitConfigChanged()
{
    ModelConfigWidget widget;
    Fields fields(widget);
    widget.setProfiles({profile(QStringLiteral("a"), mockProviderId(), QStringLiteral("m1")),
                        profile(QStringLiteral("b"), openAiProviderId(), QStringLiteral("m2"))},
                       0);
    QSignalSpy spy(&widget, &ModelConfigWidget::configChanged);

    // Spin boxes are read on demand only.
    fields.maxTokens->setValue(4096);
    fields.timeout->setValue(120);
    QCOMPARE(spy.count(), 0);
    // Although no signal was sent, the new values must be in the config. Both lie inside the spin
    // box ranges, so they arrive unclamped, with 120 s read back as 120000 ms. A listener that
    // waits for configChanged will not learn of such edits.
    QCOMPARE(widget.currentConfig().maxTokens, 4096);
    QCOMPARE(widget.currentConfig().timeoutMs, 120000);

    // One typed character is one text change, so exactly one signal is expected per field. Key
    // events are used instead of setText to take the path of real typing.
    for (QLineEdit* edit : {fields.baseUrl, fields.apiKey, fields.model}) {
        spy.clear();
        QTest::keyClicks(edit, QStringLiteral("x"));
        QCOMPARE(spy.count(), 1);
    }

    spy.clear();
    fields.provider->setCurrentIndex(2);
    // The count is left open because a provider switch can also rewrite the URL and model fields,
    // and those emit on their own.
    QVERIFY(spy.count() >= 1);

    spy.clear();
    fields.profile->setCurrentIndex(1);
    QVERIFY(spy.count() >= 1);
    QCOMPARE(widget.currentConfig().name, QStringLiteral("b"));
    QCOMPARE(widget.currentProvider(), openAiProviderId());
}

void tst_ModelConfigWidget::currentConfigTrimsAllButTheKey()
{
    ModelConfigWidget widget;
    Fields fields(widget);
    ModelConfig stored = profile(QStringLiteral("p"), openAiProviderId(), QStringLiteral("m"));
    // Values the form cannot show. The stream flag is set to false because it is true by default,
    // so a config rebuilt from defaults would be noticed.
    stored.temperature = 0.9;
    stored.stream = false;
    widget.setProfiles({stored}, 0);
    fields.baseUrl->setText(QStringLiteral("  http://127.0.0.1:9/v1 "));
    fields.apiKey->setText(QStringLiteral(" sk-test "));
    fields.model->setText(QStringLiteral("\tgpt-x "));

    const ModelConfig config = widget.currentConfig();
    QCOMPARE(config.baseUrl, QStringLiteral("http://127.0.0.1:9/v1"));
    // The key keeps its surrounding spaces while URL and model lose theirs, including the leading
    // tab of the model.
    QCOMPARE(config.apiKey, QStringLiteral(" sk-test "));
    QCOMPARE(config.model, QStringLiteral("gpt-x"));
    // The form has no field for these, so they come back as the profile has them.
    QCOMPARE(config.temperature, 0.9);
    QVERIFY(!config.stream);
}

void tst_ModelConfigWidget::fieldsTheFormDoesNotShowAreKept()
{
    ModelConfigWidget widget;
    Fields fields(widget);
    ModelConfig still = profile(QStringLiteral("still"), openAiProviderId(), QStringLiteral("m1"));
    still.baseUrl = QStringLiteral("http://127.0.0.1:9/v1");
    still.apiKey = QStringLiteral("sk-still");
    still.temperature = 0.7;
    still.stream = false;
    // The stream flag is left at its default of true, unlike the first profile, so the final check
    // can tell this profile's own value from one carried over.
    ModelConfig warm = profile(QStringLiteral("warm"), deepSeekProviderId(), QStringLiteral("m2"));
    warm.temperature = 1.3;
    widget.setProfiles({still, warm}, 0);

    ModelConfig config = widget.currentConfig();
    QCOMPARE(config.name, still.name);
    QCOMPARE(config.provider, still.provider);
    QCOMPARE(config.baseUrl, still.baseUrl);
    QCOMPARE(config.apiKey, still.apiKey);
    QCOMPARE(config.model, still.model);
    QCOMPARE(config.temperature, 0.7);
    QCOMPARE(config.stream, false);
    // The token limit and timeout do pass through spin boxes, so these two equalities hold only
    // while the values lie within the ranges and the timeout is a whole number of seconds.
    QCOMPARE(config.maxTokens, still.maxTokens);
    QCOMPARE(config.timeoutMs, still.timeoutMs);

    // Editing what the form shows leaves the rest alone.
    fields.model->setText(QStringLiteral("edited"));
    config = widget.currentConfig();
    QCOMPARE(config.model, QStringLiteral("edited"));
    QCOMPARE(config.temperature, 0.7);
    QCOMPARE(config.stream, false);

    // Each profile brings its own.
    fields.profile->setCurrentIndex(1);
    config = widget.currentConfig();
    QCOMPARE(config.temperature, 1.3);
    QCOMPARE(config.stream, true);
}

void tst_ModelConfigWidget::editsAreNotStoredIntoTheProfiles()
{
    ModelConfigWidget widget;
    Fields fields(widget);
    ModelConfig first = profile(QStringLiteral("a"), deepSeekProviderId(), QStringLiteral("m1"));
    first.apiKey = QStringLiteral("key-a");
    // Below the spin box minimum, so the form must show 64 instead of 10.
    first.maxTokens = 10;
    widget.setProfiles({first, profile(QStringLiteral("b"), mockProviderId(), QString())}, 0);
    QCOMPARE(fields.maxTokens->value(), 64);

    fields.model->setText(QStringLiteral("edited"));
    fields.apiKey->setText(QStringLiteral("other"));
    // Leaving the profile and coming back reloads the fields from the stored list, which discards
    // the edited model and key. Code that wants to keep edits has to read currentConfig before the
    // selection changes.
    fields.profile->setCurrentIndex(1);
    fields.profile->setCurrentIndex(0);
    QCOMPARE(fields.model->text(), QStringLiteral("m1"));
    QCOMPARE(fields.apiKey->text(), QStringLiteral("key-a"));
    QCOMPARE(widget.currentProvider(), deepSeekProviderId());
}

void tst_ModelConfigWidget::refreshListsModelsOnlyOnClickWithTheFormsValues()
{
    LoopbackChatServer server;
    QVERIFY(server.isListening());
    server.enqueue(ScriptedAnswer::json(
        {{QLatin1String("object"), QStringLiteral("list")},
         {QLatin1String("data"),
          QJsonArray{QJsonObject{{QLatin1String("id"), QStringLiteral("m-a")}},
                     QJsonObject{{QLatin1String("id"), QStringLiteral("m-b")}}}}}));
    ModelConfig stored = profile(QStringLiteral("p"), openAiProviderId(), QStringLiteral("typed"));
    stored.baseUrl = QStringLiteral("http://127.0.0.1:1/v1");
    stored.apiKey = QStringLiteral("stored-key-0000000000");
    ModelConfigWidget widget;
    Fields fields(widget);
    widget.setProfiles({stored}, 0);
    auto* combo = widget.findChild<QComboBox*>(QStringLiteral("modelNameCombo"));
    auto* refresh = widget.findChild<QPushButton*>(QStringLiteral("modelRefreshButton"));
    QVERIFY(combo && refresh);
    QVERIFY(combo->isEditable());
    QCOMPARE(refresh->text(), QStringLiteral("刷新模型列表"));
    // The form's values at the click count, not the stored profile's.
    fields.baseUrl->setText(server.baseUrl(QStringLiteral("/v1")));
    fields.apiKey->setText(QStringLiteral("typed-key-1111111111"));
    QTest::qWait(50);
    QCOMPARE(server.requests().size(), 0);

    refresh->click();
    QTRY_COMPARE_WITH_TIMEOUT(combo->count(), 2, 10000);
    QCOMPARE(widget.findChild<QLabel*>(QStringLiteral("modelListStatus"))->text(),
             QStringLiteral("已获取 2 个模型。"));
    QCOMPARE(combo->itemText(0), QStringLiteral("m-a"));
    QCOMPARE(combo->itemText(1), QStringLiteral("m-b"));
    QCOMPARE(fields.model->text(), QStringLiteral("typed"));
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().at(0).target, QByteArray("/v1/models"));
    QCOMPARE(server.requests().at(0).header("authorization"),
             QByteArray("Bearer typed-key-1111111111"));
    QTRY_VERIFY(refresh->isEnabled());

    combo->setCurrentIndex(1);
    QCOMPARE(widget.currentConfig().model, QStringLiteral("m-b"));
}

void tst_ModelConfigWidget::refreshFailureShowsInTheFormWithoutTheKey()
{
    const QString key = QStringLiteral("sk-ant-form-secret-22222222");
    LoopbackChatServer server;
    server.enqueue(ScriptedAnswer::text(
        401, "Unauthorized",
        QStringLiteral(
            R"({"type":"error","error":{"type":"authentication_error","message":"bad key %1"}})")
            .arg(key)
            .toUtf8()));
    ModelConfig stored =
        profile(QStringLiteral("c"), anthropicProviderId(), defaultAnthropicModel());
    stored.baseUrl = server.baseUrl();
    stored.apiKey = key;
    ModelConfigWidget widget;
    widget.setProfiles({stored}, 0);
    auto* refresh = widget.findChild<QPushButton*>(QStringLiteral("modelRefreshButton"));
    auto* status = widget.findChild<QLabel*>(QStringLiteral("modelListStatus"));
    QVERIFY(refresh && status);
    refresh->click();
    QTRY_VERIFY_WITH_TIMEOUT(status->text().contains(QStringLiteral("401")), 10000);
    QVERIFY(status->text().contains(QStringLiteral("bad key")));
    QVERIFY(!status->text().contains(key));
    QVERIFY(!status->isHidden());
    QCOMPARE(server.requests().at(0).target, QByteArray("/v1/models?limit=1000"));
    QCOMPARE(widget.currentConfig().model, defaultAnthropicModel());
}

void tst_ModelConfigWidget::mockProviderHasNoListToRefresh()
{
    ModelConfigWidget widget;
    widget.setProfiles({profile(QStringLiteral("m"), mockProviderId(), QStringLiteral("x"))}, 0);
    auto* refresh = widget.findChild<QPushButton*>(QStringLiteral("modelRefreshButton"));
    QVERIFY(refresh);
    QVERIFY(!refresh->isEnabled());
}

QTEST_MAIN(tst_ModelConfigWidget)
void tst_ModelConfigWidget::saveIsOfferedOnlyWhenAskedAndSavesTheEditedList()
{
    ModelConfigWidget widget;
    Fields fields(widget);
    auto* save = widget.findChild<QPushButton*>(QStringLiteral("modelSaveButton"));
    auto* status = widget.findChild<QLabel*>(QStringLiteral("modelSaveStatus"));
    QVERIFY(save && status);
    QCOMPARE(save->text(), QStringLiteral("保存"));
    QVERIFY(!widget.isSaveAvailable());
    QVERIFY(save->isHidden());
    QCOMPARE(widget.currentIndex(), -1);

    widget.setProfiles({profile(QStringLiteral("a"), openAiProviderId(), QStringLiteral("m-a")),
                        profile(QStringLiteral("b"), mockProviderId(), QStringLiteral("m-b"))},
                       1);
    widget.setSaveAvailable(true);
    QVERIFY(!save->isHidden());
    fields.model->setText(QStringLiteral("m-b-edited"));
    fields.timeout->setValue(600);
    QSignalSpy requested(&widget, &ModelConfigWidget::saveRequested);
    save->click();
    QCOMPARE(requested.size(), 1);
    // What is saved: the stored list with the shown profile as edited.
    const QVector<ModelConfig> saved = widget.profiles();
    QCOMPARE(saved.size(), 2);
    QCOMPARE(saved.at(0).model, QStringLiteral("m-a"));
    QCOMPARE(saved.at(1).model, QStringLiteral("m-b-edited"));
    QCOMPARE(saved.at(1).timeoutMs, 600000);
    QCOMPARE(widget.currentIndex(), 1);

    widget.showSaveStatus(QStringLiteral("失败了"), true);
    QCOMPARE(widget.saveStatus(), QStringLiteral("失败了"));
    QVERIFY(status->property("failed").toBool());
    widget.showSaveStatus(QString());
    QVERIFY(widget.saveStatus().isEmpty());
    QVERIFY(status->isHidden());
}

void tst_ModelConfigWidget::setProfileReplacesOneStoredProfile()
{
    ModelConfigWidget widget;
    Fields fields(widget);
    widget.setProfiles({profile(QStringLiteral("a"), openAiProviderId(), QStringLiteral("m-a")),
                        profile(QStringLiteral("b"), openAiProviderId(), QStringLiteral("m-b"))},
                       0);
    QSignalSpy changed(&widget, &ModelConfigWidget::configChanged);
    ModelConfig keyed = profile(QStringLiteral("a"), openAiProviderId(), QStringLiteral("m-a"));
    keyed.apiKey = QStringLiteral("sk-late");
    widget.setProfile(0, keyed);
    QVERIFY(!changed.isEmpty());
    QCOMPARE(fields.apiKey->text(), QStringLiteral("sk-late"));
    QCOMPARE(widget.currentConfig().apiKey, QStringLiteral("sk-late"));
    // Another index changes only that one; the form keeps showing the current profile.
    ModelConfig renamed = profile(QStringLiteral("b2"), deepSeekProviderId(), QStringLiteral("x"));
    widget.setProfile(1, renamed);
    QCOMPARE(fields.profile->itemText(1), QStringLiteral("b2"));
    QCOMPARE(fields.model->text(), QStringLiteral("m-a"));
    widget.setProfile(5, renamed);
    QCOMPARE(widget.profiles().size(), 2);
    fields.profile->setCurrentIndex(1);
    QCOMPARE(widget.currentConfig().provider, deepSeekProviderId());
}

#include "tst_modelconfigwidget.moc"
