#pragma once

#include "DemoPages.h"

class QWidget;

// A tool-using agent written as a graph: keyword rules pick the glossary term, so the page
// gives the same answer offline and online.
QWidget* createAgentWorkflowPage(RegistryProvider registryProvider);
