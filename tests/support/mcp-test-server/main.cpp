// The MCP test server as a program, serving stdio, or Streamable HTTP with --http. Flags:
//   --era stateless|handshake|ignore-probe|probe-fails
//   --versions V1,V2        newest first
//   --strict-versions       refuse initialize with an unknown version, listing ours
//   --answer-version V      answer initialize with V whatever was asked
//   --page-size N           paginate tools/list
//   --bulk-tools N          list N more tools, "bulk-0" ...
//   --bulk-description-bytes N  each with a description of N bytes
//   --record FILE           append every received message to FILE, one per line
//   --stderr TEXT           write TEXT to stderr at start
//   --without LIST          comma-separated: resources, subscriptions, prompts, completions
//   --leak-and-exit         write what the leak tool says to stderr at start, then exit
//                           with code 4
//   --http                  serve http://127.0.0.1:<port>/mcp instead; the URL is the first
//                           line on stdout (for trying the demo against an HTTP server)
//   --event-stream          with --http: answer requests with event streams
#include "McpTestServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

using QtAgentTestSupport::McpTestScript;
using QtAgentTestSupport::McpTestServer;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption era(QStringLiteral("era"), QString(), QStringLiteral("era"),
                                 QStringLiteral("stateless"));
    const QCommandLineOption versions(QStringLiteral("versions"), QString(),
                                      QStringLiteral("list"));
    const QCommandLineOption strict(QStringLiteral("strict-versions"));
    const QCommandLineOption answer(QStringLiteral("answer-version"), QString(),
                                    QStringLiteral("version"));
    const QCommandLineOption pageSize(QStringLiteral("page-size"), QString(), QStringLiteral("n"));
    const QCommandLineOption record(QStringLiteral("record"), QString(), QStringLiteral("file"));
    const QCommandLineOption noise(QStringLiteral("stderr"), QString(), QStringLiteral("text"));
    const QCommandLineOption http(QStringLiteral("http"));
    const QCommandLineOption eventStream(QStringLiteral("event-stream"));
    const QCommandLineOption leak(QStringLiteral("leak-and-exit"));
    const QCommandLineOption bulk(QStringLiteral("bulk-tools"), QString(), QStringLiteral("n"));
    const QCommandLineOption bulkBytes(QStringLiteral("bulk-description-bytes"), QString(),
                                       QStringLiteral("n"));
    const QCommandLineOption without(QStringLiteral("without"), QString(), QStringLiteral("list"));
    parser.addOptions({era, versions, strict, answer, pageSize, record, noise, http, eventStream,
                       leak, bulk, bulkBytes, without});
    parser.process(app);

    McpTestScript script;
    const QString eraName = parser.value(era);
    if (eraName == QLatin1String("handshake"))
        script.era = McpTestScript::Era::Handshake;
    else if (eraName == QLatin1String("ignore-probe"))
        script.era = McpTestScript::Era::IgnoreProbe;
    else if (eraName == QLatin1String("probe-fails"))
        script.era = McpTestScript::Era::ProbeFails;
    if (parser.isSet(versions))
        script.versions = parser.value(versions).split(QLatin1Char(','));
    script.strictVersions = parser.isSet(strict);
    script.answerVersion = parser.value(answer);
    script.pageSize = parser.value(pageSize).toInt();
    script.bulkTools = parser.value(bulk).toInt();
    const QStringList left = parser.value(without).split(QLatin1Char(','));
    script.offerResources = !left.contains(QStringLiteral("resources"));
    script.offerSubscriptions = !left.contains(QStringLiteral("subscriptions"));
    script.offerPrompts = !left.contains(QStringLiteral("prompts"));
    script.offerCompletions = !left.contains(QStringLiteral("completions"));
    if (parser.isSet(bulkBytes))
        script.bulkDescriptionBytes = parser.value(bulkBytes).toInt();
    if (parser.isSet(noise)) {
        std::fputs(parser.value(noise).toLocal8Bit().constData(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }

    if (parser.isSet(leak)) {
        const QString text =
            McpTestServer::leakText(McpTestServer::environmentSecrets(), QStringLiteral("="));
        std::fputs(text.toUtf8().constData(), stderr);
        std::fputc('\n', stderr);
        return 4;
    }
    script.eventStreamAnswers = parser.isSet(eventStream);

    McpTestServer server(script);
    if (parser.isSet(http)) {
        if (!server.listen())
            return 1;
        std::printf("%s\n", server.url().toString().toUtf8().constData());
        std::fflush(stdout);
        return app.exec();
    }
    server.runStdio(parser.value(record));
    return app.exec();
}
