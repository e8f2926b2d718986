#pragma once

// Everything in QtAgent::Widgets, and the core it builds on.
#include <QtAgent/QtAgent.h>

#include <QtAgent/AgentChatPanel.h>
#include <QtAgent/ApprovalDialog.h>
#include <QtAgent/ConversationListWidget.h>
#include <QtAgent/ModelConfigWidget.h>
#include <QtAgent/ToolCallTraceView.h>
