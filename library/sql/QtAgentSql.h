#pragma once

// Everything in QtAgent::Sql.
#include <QtAgent/QtAgentGlobal.h>

#include <QtAgent/SqliteCheckpointSaver.h>
#include <QtAgent/SqliteVectorStore.h>
