#pragma once

#include <QString>

class QCoreApplication;

// corvane-demo --store-secret NAME: reads one line from stdin and keeps it in the system
// keychain (service "corvane-demo", account NAME), for the {"keychain": "NAME"} values of
// corvane.local.json that the profile editor does not save (MCP header values, OAuth client
// secrets). Says on stderr what happened, never the secret; returns the exit code (0 stored,
// 1 failed, 2 no keychain service or no keychain in this build).
int storeSecretFromStdin(QCoreApplication& application, const QString& name);
