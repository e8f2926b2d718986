#pragma once

/// \file
/// Everything in QtAgent::Core: include this one header to use the core library.
#include <QtAgent/QtAgentGlobal.h>
#include <QtAgent/QtAgentVersion.h>

// The job base, chat types, the reply contract and the offline model.
#include <QtAgent/AgentJob.h>
#include <QtAgent/ChatModel.h>
#include <QtAgent/ChatTypes.h>
#include <QtAgent/MockChatModel.h>

// The network models.
#include <QtAgent/AnthropicModel.h>
#include <QtAgent/DeepSeekModel.h>
#include <QtAgent/ModelListJob.h>
#include <QtAgent/OpenAICompatibleModel.h>

// Tools, the registry and the agent executor.
#include <QtAgent/AgentExecutor.h>
#include <QtAgent/ToolCallTrace.h>
#include <QtAgent/ToolInvocation.h>
#include <QtAgent/ToolRegistry.h>
#include <QtAgent/ToolResult.h>
#include <QtAgent/Tools.h>

// Conversations kept between runs.
#include <QtAgent/ConversationInfo.h>
#include <QtAgent/ConversationStore.h>
#include <QtAgent/JsonFileConversationStore.h>

// Fitting conversations to a model's context window.
#include <QtAgent/ContextWindow.h>
#include <QtAgent/TokenEstimator.h>

// MCP servers as a source of tools.
#include <QtAgent/McpClient.h>
#include <QtAgent/McpCompletionJob.h>
#include <QtAgent/McpPrompt.h>
#include <QtAgent/McpPromptJob.h>
#include <QtAgent/McpResource.h>
#include <QtAgent/McpResourceJob.h>
#include <QtAgent/McpServer.h>
#include <QtAgent/McpServerConfig.h>
#include <QtAgent/McpTokenStore.h>
#include <QtAgent/McpTool.h>

// Secrets kept apart from configuration files.
#include <QtAgent/SecretJob.h>
#include <QtAgent/SecretStore.h>

// Prompt templates, chains, output parsers and retrieval.
#include <QtAgent/OutputParser.h>
#include <QtAgent/PromptTemplate.h>
#include <QtAgent/RunnableChain.h>
#include <QtAgent/RunnableParallel.h>
#include <QtAgent/SimpleRagChain.h>

// Documents, splitting, lexical search and vector stores.
#include <QtAgent/Bm25Index.h>
#include <QtAgent/Document.h>
#include <QtAgent/InMemoryVectorStore.h>
#include <QtAgent/TextSplitter.h>
#include <QtAgent/VectorStore.h>

// Embeddings, hybrid retrieval and the folder indexer.
#include <QtAgent/DocumentIndexer.h>
#include <QtAgent/DocumentReader.h>
#include <QtAgent/DocumentRetriever.h>
#include <QtAgent/EmbeddingJob.h>
#include <QtAgent/EmbeddingModel.h>
#include <QtAgent/HashingEmbeddings.h>
#include <QtAgent/IndexJob.h>
#include <QtAgent/OpenAICompatibleEmbeddings.h>
#include <QtAgent/RetrievalJob.h>

// The state graph, its runs on the event loop and the checkpoint savers.
#include <QtAgent/Checkpoint.h>
#include <QtAgent/CheckpointSaver.h>
#include <QtAgent/GraphNodeJob.h>
#include <QtAgent/GraphRun.h>
#include <QtAgent/JsonFileCheckpointSaver.h>
#include <QtAgent/MemoryCheckpointSaver.h>
#include <QtAgent/StateGraph.h>
