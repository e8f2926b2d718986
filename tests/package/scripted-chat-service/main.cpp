// Runs a program against a loopback chat service that answers with the chat-completion objects
// of a JSON array, one per request, in order:
//   scripted-chat-service [--record FILE] ANSWERS.json PROGRAM [ARGUMENTS...]
// The program reaches the service through OPENAI_BASE_URL, OPENAI_API_KEY and OPENAI_MODEL and
// shares this process's standard channels. --record writes each request body to FILE, one line
// each. Exits with the program's exit code, or 3 when it left answers unused.
#include "LoopbackChatServer.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstdio>

using QtAgentTestSupport::LoopbackChatServer;
using QtAgentTestSupport::ScriptedAnswer;

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    QString record;
    if (arguments.size() > 1 && arguments.first() == QLatin1String("--record")) {
        record = arguments.at(1);
        arguments = arguments.mid(2);
    }
    if (arguments.size() < 2) {
        std::fputs("Usage: scripted-chat-service [--record FILE] ANSWERS.json PROGRAM [ARGS...]\n",
                   stderr);
        return 2;
    }

    QFile file(arguments.takeFirst());
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "Cannot read %s\n", qPrintable(file.fileName()));
        return 2;
    }
    const QJsonArray answers = QJsonDocument::fromJson(file.readAll()).array();
    LoopbackChatServer server;
    if (!server.isListening() || answers.isEmpty())
        return 2;
    for (const QJsonValue& answer : answers)
        server.enqueue(ScriptedAnswer::json(answer.toObject()));

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OPENAI_BASE_URL"), server.baseUrl(QStringLiteral("/v1")));
    environment.insert(QStringLiteral("OPENAI_API_KEY"), QStringLiteral("sk-loopback"));
    environment.insert(QStringLiteral("OPENAI_MODEL"), QStringLiteral("scripted"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.setInputChannelMode(QProcess::ForwardedInputChannel);

    int exitCode = 1;
    QObject::connect(
        &program, &QProcess::errorOccurred, &application, [&](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) {
                std::fprintf(stderr, "Cannot start %s\n", qPrintable(program.program()));
                application.exit(2);
            }
        });
    QObject::connect(&program, qOverload<int, QProcess::ExitStatus>(&QProcess::finished),
                     &application, [&](int code, QProcess::ExitStatus status) {
                         exitCode = status == QProcess::NormalExit ? code : 1;
                         if (exitCode == 0 && server.pendingAnswers() > 0) {
                             std::fprintf(stderr, "%d scripted answers were not asked for\n",
                                          server.pendingAnswers());
                             exitCode = 3;
                         }
                         application.exit(exitCode);
                     });
    program.start(arguments.first(), arguments.mid(1));
    const int result = application.exec();

    if (!record.isEmpty()) {
        QFile out(record);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 2;
        for (const auto& request : server.requests())
            out.write(QJsonDocument(request.json()).toJson(QJsonDocument::Compact) + '\n');
    }
    return result;
}
