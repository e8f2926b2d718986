#pragma once

/// \file
/// Everything in QtAgent::Sql, the savers on Qt SQL: link QtAgent::Sql to use them.
#include <QtAgent/QtAgentGlobal.h>

#include <QtAgent/SqliteCheckpointSaver.h>
#include <QtAgent/SqliteConversationStore.h>
#include <QtAgent/SqliteVectorStore.h>
