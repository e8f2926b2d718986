#include "BasicChatPage.h"

#include "ConversationSidebar.h"
#include "LocalProfiles.h"

#include <QtAgent/AgentChatPanel.h>
#include <QtAgent/AgentExecutor.h>
#include <QtAgent/ChatModel.h>
#include <QtAgent/ModelConfigWidget.h>

#include <QAbstractScrollArea>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using namespace HalvernQtLib::QtAgent;

BasicChatPage::BasicChatPage(ModelProvider modelProvider, const QString& conversationFile,
                             QWidget* parent)
    : ChatPage(parent)
    , m_modelProvider(std::move(modelProvider))
{
    setObjectName(QStringLiteral("basicChatPage"));
    auto* layout = createPageFrame<QHBoxLayout>(this, 14);

    auto* configBox = new QGroupBox(tr("模型配置"), this);
    auto* configLayout = new QVBoxLayout(configBox);
    // At least 320 wide, and never narrower than the editor needs: a fixed minimum on the box
    // would squeeze the editor on a small window.
    configLayout->addStrut(320);
    m_modelConfigWidget = new ModelConfigWidget(configBox);
    m_modelConfigWidget->setObjectName(QStringLiteral("modelConfigWidget"));
    configLayout->addWidget(m_modelConfigWidget);
    configLayout->addStretch();

    // No registry: the page's agent only talks.
    m_executor = new AgentExecutor(this);
    m_executor->setObjectName(QStringLiteral("basicChatExecutor"));
    m_executor->setSystemPrompt(
        QStringLiteral("你是 Qt Corvane，一个嵌入 Qt Widgets 演示程序的简洁助手。"));

    auto* panel = new AgentChatPanel(this);
    panel->setObjectName(QStringLiteral("basicChatPanel"));
    setChatPanel(panel);
    panel->setMessageActions(panel->messageActions() | AgentChatPanel::RegenerateAction |
                             AgentChatPanel::EditAction);
    connect(panel, &AgentChatPanel::sendRequested, this, &BasicChatPage::send);
    connect(panel, &AgentChatPanel::regenerateRequested, this, [this] { rerun(QString()); });
    connect(panel, &AgentChatPanel::editResent, this, &BasicChatPage::rerun);

    m_sidebar = new ConversationSidebar(QStringLiteral("basicChat"), conversationFile, panel,
                                        m_executor, this);
    connect(m_sidebar, &ConversationSidebar::switching, this, &BasicChatPage::abandonAnswer);

    connect(m_executor, &AgentExecutor::assistantReasoningDelta, panel,
            &AgentChatPanel::appendReasoningDelta);
    connect(m_executor, &AgentExecutor::assistantDelta, panel,
            &AgentChatPanel::appendAssistantDelta);
    connect(m_executor, &AgentExecutor::assistantFinished, this, [this] {
        if (m_executor->lastFinishReason() == QLatin1String("length"))
            chatPanel()->markAssistantTruncated();
        finishAnswer(m_executor->lastTurnUsage(), m_executor->lastFinishReason());
    });
    connect(m_executor, &AgentExecutor::failed, this, &BasicChatPage::failAnswer);

    // Above the transcript rather than in it, so it can go when a network profile is current.
    m_offlineHint = new QLabel(tr("Corvane 可以使用模拟模型离线运行。将 corvane.local.json 放到 "
                                  "HalvernCorvane 目录，或设置 "
                                  "OPENAI_* / DEEPSEEK_* 环境变量后，可测试真实模型接口。"),
                               this);
    m_offlineHint->setObjectName(QStringLiteral("basicChatOfflineHint"));
    m_offlineHint->setWordWrap(true);
    connect(m_modelConfigWidget, &ModelConfigWidget::configChanged, this, [this] {
        m_offlineHint->setVisible(m_modelConfigWidget->currentProvider() == mockProviderId());
    });
    // Shown only where the columns do not fit side by side: there the profile editor, and on
    // a still narrower window the conversations, stay out of the way until asked for, so the
    // chat needs no scrolling.
    m_sidebarToggle = new QPushButton(tr("对话列表"), this);
    m_sidebarToggle->setObjectName(QStringLiteral("basicChatSidebarToggle"));
    m_sidebarToggle->setAccessibleDescription(tr("显示或隐藏对话列表"));
    m_configToggle = new QPushButton(tr("模型配置"), this);
    m_configToggle->setObjectName(QStringLiteral("basicChatConfigToggle"));
    m_configToggle->setAccessibleDescription(tr("显示或隐藏模型配置"));
    auto* toggleRow = new QHBoxLayout;
    for (QPushButton* toggle : {m_sidebarToggle, m_configToggle}) {
        toggle->setCheckable(true);
        toggle->setVisible(false);
        connect(toggle, &QPushButton::toggled, this, &BasicChatPage::fitColumns);
        toggleRow->addWidget(toggle);
    }
    toggleRow->addStretch();
    // The transcript takes what the column has left and asks for no more, so the page is as
    // tall as its view and a short window shows the input without scrolling.
    panel->setSizePolicy(panel->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
    auto* chatColumn = new QVBoxLayout;
    chatColumn->addLayout(toggleRow);
    chatColumn->addWidget(m_offlineHint);
    chatColumn->addWidget(panel, 1);

    m_configBox = configBox;
    layout->addWidget(m_sidebar, 0);
    layout->addWidget(configBox, 0);
    layout->addLayout(chatColumn, 1);
}

BasicChatPage::~BasicChatPage()
{
    // The executor is a child and dies with the page; cancelling first stops its reply.
    cancelRun();
}

bool BasicChatPage::event(QEvent* event)
{
    const bool handled = ChatPage::event(event);
    if (event->type() == QEvent::Show || event->type() == QEvent::ParentChange) {
        // The room is the view of the scroll area the page sits in, which does not shrink the
        // page below its minimum: watch the view, not the page.
        if (m_view)
            m_view->viewport()->removeEventFilter(this);
        m_view = nullptr;
        for (QWidget* parent = parentWidget(); parent; parent = parent->parentWidget()) {
            if (auto* area = qobject_cast<QAbstractScrollArea*>(parent)) {
                m_view = area;
                m_view->viewport()->installEventFilter(this);
                break;
            }
        }
        fitColumns();
    } else if (event->type() == QEvent::Resize && !m_view) {
        fitColumns();
    }
    return handled;
}

bool BasicChatPage::eventFilter(QObject* watched, QEvent* event)
{
    if (m_view && watched == m_view->viewport() && event->type() == QEvent::Resize)
        fitColumns();
    return ChatPage::eventFilter(watched, event);
}

void BasicChatPage::fitColumns()
{
    const QMargins margins = layout()->contentsMargins();
    const int spacing = layout()->spacing();
    auto widthOf = [](QWidget* widget) {
        return qMax(widget->minimumSizeHint().width(), widget->minimumWidth());
    };
    int chatWidth = widthOf(chatPanel());
    if (m_offlineHint->isVisibleTo(this))
        chatWidth = qMax(chatWidth, m_offlineHint->minimumSizeHint().width());
    const int chatOnly = margins.left() + chatWidth + margins.right();
    const int sidebarWidth = widthOf(m_sidebar) + spacing;
    // Without the scroll bars: a bar that comes and goes with a column must not decide it.
    const int room = m_view ? m_view->maximumViewportSize().width() : width();
    const bool roomForSidebar = room >= chatOnly + sidebarWidth;
    const bool roomForConfig = room >= chatOnly + sidebarWidth + widthOf(m_configBox) + spacing;
    m_sidebarToggle->setVisible(!roomForSidebar);
    m_configToggle->setVisible(!roomForConfig);
    m_sidebar->setVisible(roomForSidebar || m_sidebarToggle->isChecked());
    m_configBox->setVisible(roomForConfig || m_configToggle->isChecked());
}

ModelConfigWidget* BasicChatPage::modelConfigWidget() const
{
    return m_modelConfigWidget;
}

ConversationSidebar* BasicChatPage::conversationSidebar() const
{
    return m_sidebar;
}

void BasicChatPage::cancelRun()
{
    m_executor->cancel();
}

void BasicChatPage::send(const QString& text)
{
    // Two answers streaming into one transcript would interleave.
    cancelRun();
    start(text);
}

void BasicChatPage::rerun(const QString& replacement)
{
    // Regenerating asks the last question again, editing asks the new text in its place.
    QString question;
    if (!m_sidebar->prepareRerun(&question))
        return;
    start(replacement.isEmpty() ? question : replacement);
}

void BasicChatPage::start(const QString& question)
{
    // Edits in the profile editor that emitted no change signal (the spin boxes) count too.
    ChatModel* model = m_modelProvider ? m_modelProvider() : nullptr;
    m_sidebar->beginTurn(question);
    beginAnswer(question);
    if (!model) {
        failAnswer(QStringLiteral("No chat model."));
        return;
    }
    m_executor->setModel(model);
    m_executor->setContextBudget(contextTokensOf(model->config()));
    m_executor->run(question);
}
