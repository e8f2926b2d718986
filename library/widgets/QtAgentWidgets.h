#pragma once

/// \file
/// Everything in QtAgent::Widgets, and the core it builds on (<QtAgent/QtAgent.h>): the chat
/// panel, the approval dialog, the model profile editor and the tool-call trace view.
#include <QtAgent/QtAgent.h>

#include <QtAgent/AgentChatPanel.h>
#include <QtAgent/ApprovalDialog.h>
#include <QtAgent/ConversationListWidget.h>
#include <QtAgent/ElicitationDialog.h>
#include <QtAgent/McpDesktopAuthorization.h>
#include <QtAgent/ModelConfigWidget.h>
#include <QtAgent/SamplingDialog.h>
#include <QtAgent/ToolCallTraceView.h>
