#pragma once

#include "DemoPages.h"

class QWidget;

// The eleven pages under "模型能力", in their order. The providers are only copied here; the
// pages call them when they run.
void buildModelCapabilityPages(QTreeWidgetItem* parent, DemoPageStack* stack,
                               ModelProvider modelProvider, RegistryProvider registryProvider);

// The nine capability pages under "模型能力" besides tool calling, each built with
// createCapabilityPage. The model pages call their provider when "运行" is clicked.
QWidget* createBasicChatPage(ModelProvider modelProvider);
QWidget* createPromptTemplatePage(ModelProvider modelProvider);
QWidget* createRunnableChainPage(ModelProvider modelProvider);
QWidget* createOutputParserPage();
QWidget* createStreamingOutputPage(ModelProvider modelProvider);
QWidget* createConversationHistoryPage(ModelProvider modelProvider);
QWidget* createStructuredOutputPage();
QWidget* createParallelRunPage();
QWidget* createSimpleRagPage(ModelProvider modelProvider);
