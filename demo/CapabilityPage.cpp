/*
 * Lays out an input group beside an output pane and passes the typed text to the page's handler
 * when the button is clicked. Replies may still be streaming after the handler returns, so both a
 * new run and the page's destruction cancel them first.
 */
#include "CapabilityPage.h"

#include "OutputPane.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

CapabilityPage::CapabilityPage(const QString& title, const QString& inputLabel,
                               const QString& defaultInput, RunHandler handler, QWidget* parent)
    : QWidget(parent)
    , m_handler(std::move(handler))
{
    auto* layout = createPageFrame<QHBoxLayout>(this);

    auto* group = new QGroupBox(title, this);
    group->setObjectName(QStringLiteral("capabilityGroup"));
    auto* groupLayout = new QVBoxLayout(group);
    auto* label = new QLabel(inputLabel, group);
    m_input = new QPlainTextEdit(group);
    m_input->setObjectName(QStringLiteral("capabilityInput"));
    m_input->setAccessibleName(inputLabel);
    m_input->setPlainText(defaultInput);
    m_input->setMinimumWidth(320);
    m_input->setMinimumHeight(160);
    auto* runButton = new QPushButton(tr("运行"), group);
    runButton->setObjectName(QStringLiteral("capabilityRun"));
    groupLayout->addWidget(label, 0);
    groupLayout->addWidget(m_input, 1);
    groupLayout->addWidget(runButton, 0);

    m_output = new OutputPane(this);
    // With stretch 0 against 1, extra width goes to the output pane.
    layout->addWidget(group, 0);
    layout->addWidget(m_output, 1);

    connect(runButton, &QPushButton::clicked, this, &CapabilityPage::run);
}

CapabilityPage::~CapabilityPage()
{
    // The pane is a child widget, deleted only in the base class destructor, so it is still valid
    // here.
    m_output->cancelReplies();
}

OutputPane* CapabilityPage::outputPane() const
{
    return m_output;
}

void CapabilityPage::run()
{
    // Without this, the pieces still due from the previous answer would keep landing in the
    // cleared pane, interleaved with the new one.
    m_output->cancelReplies();
    m_output->clear();
    // An empty handler leaves the pane cleared. The text is trimmed but not checked, so a handler
    // must cope with an empty string.
    if (m_handler)
        m_handler(m_input->toPlainText().trimmed(), m_output);
}

QWidget* createCapabilityPage(const QString& title, const QString& inputLabel,
                              const QString& defaultInput, RunHandler handler)
{
    // The page has no parent yet: the caller owns it until it is placed in a parent widget.
    return new CapabilityPage(title, inputLabel, defaultInput, std::move(handler));
}
