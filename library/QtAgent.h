#pragma once

// Everything in QtAgent::Core.
#include <QtAgent/QtAgentGlobal.h>
#include <QtAgent/ChatTypes.h>
#include <QtAgent/ChatModel.h>
#include <QtAgent/MockChatModel.h>
#include <QtAgent/ToolCallTrace.h>
