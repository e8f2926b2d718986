/*
 * Runs a one-node state graph with a checkpoint saver, reads the stored history back through a
 * second saver on the same directory, then waits in the event loop for a mock chat reply. Each
 * stage returns its own exit code on failure, and the later stages run only when the checkpoint
 * was found.
 */
#include <QtAgent/QtAgent.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

#if !defined(QTAGENT_VERSION) || QTAGENT_VERSION < QTAGENT_VERSION_CHECK(0, 1, 0)
#error "The installed QtAgentVersion.h is missing or too old."
#endif

using namespace HalvernQtLib::QtAgent;

// Links QtAgent::Core alone: a graph checkpointed to JSON files and a streamed mock answer.
int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);

    QTemporaryDir directory;
    StateGraph graph;
    graph.addNode(QStringLiteral("only"), [](const QJsonObject&) {
        return QJsonObject{{QStringLiteral("done"), true}};
    });
    graph.addEdge(StateGraph::START(), QStringLiteral("only"));
    graph.addEdge(QStringLiteral("only"), StateGraph::END());
    {
        // The scope destroys this saver before the next one opens the directory, so the history
        // must come from disk.
        JsonFileCheckpointSaver saver(directory.path());
        if (!graph.run(QJsonObject(), QStringLiteral("t"), &saver).error.isEmpty())
            return 4;
    }
    if (JsonFileCheckpointSaver(directory.path()).history(QStringLiteral("t")).size() != 1) {
        std::printf("core consumer: json checkpoint missing\n");
        return 5;
    }

    MockChatModel model;
    QVector<ChatMessage> messages;
    addUserMessage(messages, QStringLiteral("hello"));
    ChatReply* reply = model.chat(messages, {});

    // Stays 1 until finished arrives, so a run without a reply cannot exit with 0.
    int exitCode = 1;
    QObject::connect(reply, &ChatReply::finished, &application, [&](const QString& text) {
        exitCode = text.startsWith(QStringLiteral("Corvane ")) ? 0 : 2;
        application.quit();
    });
    QTimer::singleShot(10000, &application, [&] { application.exit(3); });
    const int loop = application.exec();
    std::printf("core consumer %s: %s\n", QTAGENT_VERSION_STR,
                exitCode == 0 && loop == 0 ? "ok" : "failed");
    return exitCode != 0 ? exitCode : loop;
}
