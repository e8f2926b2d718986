/*
 * Fills a tool registry with the demo devices' tools, serves it over stdin/stdout and stays in the
 * event loop until the client disconnects.
 */
#include "DeviceToolServer.h"

#include "DemoDevices.h"

#include <QtAgent/McpServer.h>
#include <QtAgent/ToolRegistry.h>

#include <QCoreApplication>

#include <cstdio>

using HalvernQtLib::QtAgent::McpServer;
using HalvernQtLib::QtAgent::ToolRegistry;

int serveDeviceToolsOnStdio(QCoreApplication& application)
{
    // Declared before the server, which is given its address, so it is destroyed after the server.
    ToolRegistry registry;
    registerDeviceTools(&registry, demoDevices());
    McpServer server;
    server.setServerInfo(QStringLiteral("corvane-demo"), QCoreApplication::applicationVersion());
    server.setToolRegistry(&registry);
    server.setInstructions(
        QStringLiteral("Corvane 设备监控演示的设备工具：查询设备状态、查找异常设备、"
                       "生成告警摘要。写入类工具在此模式下会被拒绝。"));
    QObject::connect(&server, &McpServer::clientDisconnected, &application,
                     &QCoreApplication::quit);
    if (!server.serveStdio()) {
        // stderr is free text; stdout carries nothing but messages.
        std::fprintf(stderr, "corvane-demo: %s\n", server.errorString().toLocal8Bit().constData());
        return 1;
    }
    // quit() ends the loop with 0, so a normal disconnect exits with 0 and a failed start with 1.
    return application.exec();
}
