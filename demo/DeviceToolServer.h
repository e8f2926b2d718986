#pragma once

class QCoreApplication;

// corvane-demo --mcp-stdio: the device tools served over MCP on stdin/stdout, no window.
// No one can approve a call there, so tools that are not read-only are refused. Returns the
// process's exit code once stdin ends.
int serveDeviceToolsOnStdio(QCoreApplication& application);
