#pragma once

#include "DemoPages.h"

class QWidget;

// The ten pages under "流程能力", in their order: the six below, then the pages of
// CheckpointReviewPages.h, ParallelBranchesPage.h and AgentWorkflowPage.h.
void buildWorkflowPages(QTreeWidgetItem* parent, DemoPageStack* stack, ModelProvider modelProvider,
                        RegistryProvider registryProvider);

QWidget* createStateFlowPage();
QWidget* createMultiStepFlowPage();
QWidget* createConditionalRoutingPage();
QWidget* createLoopUntilDonePage();
// Its reply is bound to the pane, so running it again cancels an answer still streaming.
QWidget* createModelNodePage(ModelProvider modelProvider);
QWidget* createToolNodePage(RegistryProvider registryProvider);
