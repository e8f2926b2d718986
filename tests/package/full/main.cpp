/*
 * Exercises the installed library from a consumer's side, first with the synchronous parts and
 * last with the chat reply, which needs the event loop. The trace view, the SQLite checkpoint and
 * the optional PDF and keychain checks each return a separate code from 4 to 8, so the exit code
 * alone names the failed check. The two optional blocks compile only when their macros are
 * defined.
 */
#include <QtAgent/QtAgent.h>
#include <QtAgent/QtAgentSql.h>
#include <QtAgent/QtAgentWidgets.h>
#ifdef QTAGENT_CONSUMER_HAS_PDF
#include <QtAgent/QtAgentPdf.h>
#endif
#ifdef QTAGENT_CONSUMER_HAS_KEYCHAIN
#include <QtAgent/QtAgentKeychain.h>
#endif

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

#if !defined(QTAGENT_VERSION) || QTAGENT_VERSION < QTAGENT_VERSION_CHECK(0, 1, 0)
#error "The installed QtAgentVersion.h is missing or too old."
#endif

using namespace HalvernQtLib::QtAgent;

// Links all three components: a widget, a checkpoint in SQLite and a streamed mock answer.
int main(int argc, char* argv[])
{
    QApplication application(argc, argv);

    ToolCallTraceView traces;
    ToolCallTrace trace;
    trace.toolName = QStringLiteral("probe");
    trace.status = QStringLiteral("success");
    traces.addTrace(trace);
    if (traces.rowCount() != 1) {
        std::printf("consumer: trace view has no row\n");
        return 6;
    }

    // A checkpoint written through QtAgent::Sql is read back by a second saver.
    QTemporaryDir directory;
    const QString database = directory.filePath(QStringLiteral("checkpoints.db"));
    StateGraph graph;
    graph.addNode(QStringLiteral("only"), [](const QJsonObject&) {
        return QJsonObject{{QStringLiteral("done"), true}};
    });
    graph.addEdge(StateGraph::START(), QStringLiteral("only"));
    graph.addEdge(QStringLiteral("only"), StateGraph::END());
    {
        // Destroyed at the end of the scope, before the second saver opens the same file; the
        // one-node graph is expected to leave one entry under "t".
        SqliteCheckpointSaver saver(database);
        if (!graph.run(QJsonObject(), QStringLiteral("t"), &saver).error.isEmpty())
            return 4;
    }
    if (SqliteCheckpointSaver(database).history(QStringLiteral("t")).size() != 1) {
        std::printf("consumer: sqlite checkpoint missing\n");
        return 5;
    }

#ifdef QTAGENT_CONSUMER_HAS_PDF
    QString pdfError;
    // Both signs of failure are required: no documents returned and a message in pdfError.
    if (!PdfDocumentReader().read(QString(), "not a PDF", &pdfError).isEmpty() ||
        pdfError.isEmpty()) {
        std::printf("consumer: the PDF reader took a text for a PDF\n");
        return 7;
    }
#endif

#ifdef QTAGENT_CONSUMER_HAS_KEYCHAIN
    // Only built and linked: a keychain service is not for a consumer build to need.
    KeychainSecretStore keychain(QStringLiteral("qtagent-consumer"));
    if (keychain.service() != QStringLiteral("qtagent-consumer"))
        return 8;
#endif

    MockChatModel model;
    QVector<ChatMessage> messages;
    addUserMessage(messages, QStringLiteral("hello"));
    ChatReply* reply = model.chat(messages, {});

    int exitCode = 1;
    // Connected after chat() returns, so this relies on finished being emitted later, while exec()
    // runs.
    QObject::connect(reply, &ChatReply::finished, &application, [&](const QString& text) {
        exitCode = text.startsWith(QStringLiteral("Corvane ")) ? 0 : 2;
        application.quit();
    });
    QTimer::singleShot(10000, &application, [&] { application.exit(3); });
    const int loop = application.exec();
    std::printf("consumer %s: %s\n", QTAGENT_VERSION_STR,
                exitCode == 0 && loop == 0 ? "ok" : "failed");
    // A nonzero exitCode wins over the loop's result: a reply with the wrong start gives 2
    // although quit() ends the loop with 0.
    return exitCode != 0 ? exitCode : loop;
}
