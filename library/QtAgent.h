#pragma once

// Everything in QtAgent::Core.
#include <QtAgent/QtAgentGlobal.h>

// Chat types, the reply contract and the offline model.
#include <QtAgent/ChatTypes.h>
#include <QtAgent/ChatModel.h>
#include <QtAgent/MockChatModel.h>

// The network models.
#include <QtAgent/OpenAICompatibleModel.h>
#include <QtAgent/DeepSeekModel.h>

// Tools, the registry and the agent executor.
#include <QtAgent/ToolCallTrace.h>

// Prompt templates, chains, output parsers and retrieval.

// The state graph.
