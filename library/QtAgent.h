#pragma once

// Everything in QtAgent::Core.
#include <QtAgent/QtAgentGlobal.h>

// Chat types, the reply contract and the offline model.
#include <QtAgent/ChatModel.h>
#include <QtAgent/ChatTypes.h>
#include <QtAgent/MockChatModel.h>

// The network models.
#include <QtAgent/OpenAICompatibleModel.h>
#include <QtAgent/DeepSeekModel.h>

// Tools, the registry and the agent executor.
#include <QtAgent/Tools.h>
#include <QtAgent/ToolRegistry.h>
#include <QtAgent/ToolCallTrace.h>
#include <QtAgent/AgentExecutor.h>

// Prompt templates, chains, output parsers and retrieval.
#include <QtAgent/PromptTemplate.h>
#include <QtAgent/RunnableChain.h>
#include <QtAgent/RunnableParallel.h>
#include <QtAgent/OutputParser.h>
#include <QtAgent/SimpleRagChain.h>

// The state graph.
#include <QtAgent/StateGraph.h>
