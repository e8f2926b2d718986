#pragma once

#include "DemoPages.h"

class QWidget;

// buildWorkflowPages (DemoPages.h) adds these in this order, followed by the pages of
// CheckpointReviewPages.h, ParallelBranchesPage.h and AgentWorkflowPage.h.
QWidget* createStateFlowPage();
QWidget* createMultiStepFlowPage();
QWidget* createConditionalRoutingPage();
QWidget* createLoopUntilDonePage();
// Its reply is bound to the pane, so running it again cancels an answer still streaming.
QWidget* createModelNodePage(ModelProvider modelProvider);
QWidget* createToolNodePage(RegistryProvider registryProvider);
