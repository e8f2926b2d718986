/*
 * Reads one line from standard input and stores it as a secret under the given name, turning the
 * outcome into an exit code. The store answers through signals, so the function runs the
 * application's event loop until the job has ended.
 */
#include "StoreSecretCommand.h"

#include <QCoreApplication>
#include <QFile>

#ifdef CORVANE_DEMO_HAS_KEYCHAIN
#include <QtAgent/KeychainSecretStore.h>
#endif

#include <cstdio>

using namespace HalvernQtLib::QtAgent;

namespace {

// Text is passed as an argument and not as the format, so a percent sign in a name or error is
// printed as it is.
void say(const QString& text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

} // namespace

int storeSecretFromStdin(QCoreApplication& application, const QString& name)
{
    if (name.isEmpty()) {
        say(QCoreApplication::translate("StoreSecretCommand",
                                        "用法：corvane-demo --store-secret 名称"));
        return 1;
    }
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly)) {
        say(QCoreApplication::translate("StoreSecretCommand", "无法读取标准输入。"));
        return 1;
    }
    QByteArray line = input.readLine();
    // Removes the line ending only: "abc\r\n" loses "\n", then "\r", and becomes "abc". Spaces
    // stay part of the secret.
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    const QString secret = QString::fromUtf8(line);
#ifdef CORVANE_DEMO_HAS_KEYCHAIN
    KeychainSecretStore store(QStringLiteral("corvane-demo"));
    SecretJob* job = store.writeSecret(name, secret);
    int code = 1;
    // The handlers capture locals by reference. That holds because exec() keeps this function's
    // frame alive, and the job is deleted before the function returns.
    QObject::connect(job, &SecretJob::finished, &application, [&] {
        say(QCoreApplication::translate("StoreSecretCommand", "已把“%1”存入系统钥匙串。")
                .arg(name));
        code = 0;
    });
    QObject::connect(job, &SecretJob::failed, &application, [&](const QString& error) {
        say(job->error() == SecretJob::Error::NoService
                ? QCoreApplication::translate("StoreSecretCommand", "未找到系统钥匙串服务。")
                : error);
        code = job->error() == SecretJob::Error::NoService ? 2 : 1;
    });
    QObject::connect(job, &SecretJob::ended, &application, &QCoreApplication::quit);
    application.exec();
    delete job;
    return code;
#else
    Q_UNUSED(application)
    Q_UNUSED(secret)
    say(QCoreApplication::translate("StoreSecretCommand", "未找到系统钥匙串服务。"));
    return 2;
#endif
}
