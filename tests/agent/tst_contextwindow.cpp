/*
 * Checks fitToBudget(), which trims a chat to a token budget by dropping whole exchanges from the
 * old end. Table rows write a conversation as a short shape string, conversation() builds the
 * messages, and indexesOf() turns the result back into positions to compare. Leading system
 * messages and everything from the newest user message on stay, even when they alone exceed the
 * budget. An exchange runs from one user message to the next, so tool calls and their answers
 * leave together.
 */
#include <QtAgent/ContextWindow.h>

#include <QtTest>

using namespace HalvernQtLib::QtAgent;

namespace {

// Counts a message as the length of its content, so a table can give exact sizes, and counts
// how often it was asked.
class LengthEstimator : public TokenEstimator
{
public:
    int count(const ChatMessage& message) const override
    {
        ++calls;
        return int(message.content.size());
    }

    mutable int calls = 0;
};

// "S5 U10 C3 T2 A4": system, user, assistant with a tool call, tool, assistant, each with a
// content of the given number of tokens. Contents carry the index, so kept messages can be
// named by it.
QVector<ChatMessage> conversation(const QString& shape)
{
    QVector<ChatMessage> messages;
    const QStringList parts = shape.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        ChatMessage message;
        // Empty parts are skipped above, so at(0) has a character to read. Another letter leaves
        // the role empty.
        switch (part.at(0).toLatin1()) {
        case 'S':
            message.role = QStringLiteral("system");
            break;
        case 'U':
            message.role = QStringLiteral("user");
            break;
        case 'A':
            message.role = QStringLiteral("assistant");
            break;
        case 'C':
            message.role = QStringLiteral("assistant");
            message.toolCalls = QJsonArray{toolCallJson(
                QStringLiteral("call_%1").arg(messages.size()), QStringLiteral("f"), {})};
            break;
        case 'T':
            message.role = QStringLiteral("tool");
            // Differs from the call_N id of the assistant message, so in these tables an answer
            // belongs to its call by position.
            message.toolCallId = QStringLiteral("call");
            break;
        }
        const int tokens = part.mid(1).toInt();
        const QString index = QString::number(messages.size());
        // The index counts towards the size: U10 as message 3 becomes "3" and nine dots. A size
        // below the index length gives the bare index.
        message.content = index + QString(qMax(0, tokens - int(index.size())), QLatin1Char('.'));
        messages.append(message);
    }
    return messages;
}

QString indexesOf(const QVector<ChatMessage>& messages)
{
    QStringList indexes;
    for (const ChatMessage& message : messages)
        indexes.append(message.content.section(QLatin1Char('.'), 0, 0));
    return indexes.join(QLatin1Char(' '));
}

} // namespace

class tst_ContextWindow : public QObject
{
    Q_OBJECT

private slots:
    void trimmingRules_data();
    void trimmingRules();
    void toolCallsStayWithTheirAnswers_data();
    void toolCallsStayWithTheirAnswers();
    void eachMessageIsEstimatedOnce();
    void keptMessagesAreUnchanged();
    void emptyConversationStaysEmpty();
};

void tst_ContextWindow::trimmingRules_data()
{
    QTest::addColumn<QString>("shape");
    QTest::addColumn<int>("budget");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<int>("dropped");

    // 60 tokens in all. The system message and the last question take 20, which leaves two
    // exchanges of 20 each.
    const QString chat = QStringLiteral("S10 U10 A10 U10 A10 U10");
    QTest::newRow("fits as it is") << chat << 60 << "0 1 2 3 4 5" << 0;
    QTest::newRow("no limit") << chat << 0 << "0 1 2 3 4 5" << 0;
    QTest::newRow("negative budget is no limit") << chat << -5 << "0 1 2 3 4 5" << 0;
    QTest::newRow("one token over drops the oldest exchange") << chat << 59 << "0 3 4 5" << 2;
    QTest::newRow("exactly the rest fits") << chat << 40 << "0 3 4 5" << 2;
    QTest::newRow("two exchanges dropped") << chat << 39 << "0 5" << 4;
    QTest::newRow("system and newest user kept over the budget") << chat << 5 << "0 5" << 4;
    // The small exchange brings the total to 30. The older one needs 100 and goes.
    QTest::newRow("newer small exchange kept, older large one dropped")
        << "S10 U50 A50 U5 A5 U10" << 40 << "0 3 4 5" << 2;
    // U10 alone would fit in the 25 tokens left, but with its answer the exchange needs 40.
    QTest::newRow("an exchange is not split to save room") << "S10 U10 A30 U10" << 45 << "0 3" << 2;
    QTest::newRow("no system message") << "U10 A10 U10 A10 U10" << 30 << "2 3 4" << 2;
    QTest::newRow("several leading system messages") << "S5 S5 U10 A10 U10" << 25 << "0 1 4" << 2;
    // The greeting has no question before it and forms a group of its own, so dropping message 1
    // alone brings 50 down to 40.
    QTest::newRow("greeting before the first question leaves first")
        << "S10 A10 U10 A10 U10" << 40 << "0 2 3 4" << 1;
    // Only leading system messages are fixed. Message 3 comes after the first question and so
    // belongs to 1 to 3, for which nothing is left once 4 and 5 are kept.
    QTest::newRow("later system message leaves with its exchange")
        << "S10 U10 A10 S10 U10 A10 U10" << 40 << "0 4 5 6" << 3;
    QTest::newRow("answers after the newest question are kept")
        << "S10 U10 A10 U10 A10 A10" << 35 << "0 3 4 5" << 2;
    // One answer would fit in the 15 tokens left, but both need 20.
    QTest::newRow("without a user message the middle is one exchange")
        << "S10 A10 A10" << 25 << "0" << 2;
    QTest::newRow("only the newest question") << "U100" << 10 << "0" << 0;
}

void tst_ContextWindow::trimmingRules()
{
    QFETCH(QString, shape);
    QFETCH(int, budget);
    QFETCH(QString, kept);
    QFETCH(int, dropped);
    LengthEstimator estimator;
    // Starts at -1 so that a count which is never written differs from an expected 0.
    int actualDropped = -1;
    const QVector<ChatMessage> result =
        fitToBudget(conversation(shape), budget, estimator, &actualDropped);
    QCOMPARE(indexesOf(result), kept);
    QCOMPARE(actualDropped, dropped);
    // The count is optional, and leaving it out must not change what is kept.
    QCOMPARE(indexesOf(fitToBudget(conversation(shape), budget, estimator)), kept);
}

void tst_ContextWindow::toolCallsStayWithTheirAnswers_data()
{
    QTest::addColumn<QString>("shape");
    QTest::addColumn<int>("budget");
    QTest::addColumn<QString>("kept");

    const QString agent = QStringLiteral("S10 U10 C10 T10 T10 A10 U10 C10 T10 A10 U10");
    QTest::newRow("nothing to drop") << agent << 110 << "0 1 2 3 4 5 6 7 8 9 10";
    QTest::newRow("the oldest tool exchange leaves whole") << agent << 100 << "0 6 7 8 9 10";
    // The system message, the newest question and the 40 tokens of 6 to 9 use up the 60 exactly.
    // With one token less, in the next row, that exchange goes too.
    QTest::newRow("room for half an exchange keeps none of it") << agent << 60 << "0 6 7 8 9 10";
    QTest::newRow("both tool exchanges leave whole") << agent << 59 << "0 10";
    // The kept part is 60 tokens against a budget of 20: the turn since question 3 is not cut.
    QTest::newRow("a turn under way keeps its calls and answers")
        << "S10 U10 A10 U10 C10 T10 C10 T10" << 20 << "0 3 4 5 6 7";
}

void tst_ContextWindow::toolCallsStayWithTheirAnswers()
{
    QFETCH(QString, shape);
    QFETCH(int, budget);
    QFETCH(QString, kept);
    LengthEstimator estimator;
    const QVector<ChatMessage> result = fitToBudget(conversation(shape), budget, estimator);
    QCOMPARE(indexesOf(result), kept);
    // Whatever was kept, every tool message follows its assistant message or another answer.
    for (int i = 0; i < result.size(); ++i) {
        if (result.at(i).role != QLatin1String("tool"))
            continue;
        QVERIFY(i > 0);
        const ChatMessage& before = result.at(i - 1);
        QVERIFY2(before.role == QLatin1String("tool") || !before.toolCalls.isEmpty(),
                 qPrintable(indexesOf(result)));
    }
    // The other direction: a kept call must be followed by an answer. The bound keeps at(i + 1)
    // inside the list.
    for (int i = 0; i + 1 < result.size(); ++i) {
        if (!result.at(i).toolCalls.isEmpty())
            QCOMPARE(result.at(i + 1).role, QStringLiteral("tool"));
    }
}

void tst_ContextWindow::eachMessageIsEstimatedOnce()
{
    QString shape = QStringLiteral("S10");
    for (int i = 0; i < 500; ++i)
        shape += QStringLiteral(" U10 C10 T10 A10");
    shape += QStringLiteral(" U10");
    const QVector<ChatMessage> messages = conversation(shape);
    LengthEstimator estimator;
    int dropped = 0;
    // Of 1000 tokens, 20 go to the system message and the last question. The other 980 hold 24
    // exchanges of 40 (960) but not 25 (1000), so 98 of 2002 messages stay and 1904 go.
    const QVector<ChatMessage> result = fitToBudget(messages, 1000, estimator, &dropped);
    // One estimate per message keeps the cost linear. Summing again after each drop would multiply
    // the calls.
    QCOMPARE(estimator.calls, messages.size());
    QCOMPARE(result.size(), 2 + 4 * 24);
    QCOMPARE(dropped, messages.size() - result.size());
}

void tst_ContextWindow::keptMessagesAreUnchanged()
{
    QVector<ChatMessage> messages = conversation(QStringLiteral("S10 U10 C10 T10 A10 U10"));
    // The shape string can't set these fields, so they are filled here to show a loss in copying.
    // The budget is far above the 60 tokens, so nothing is dropped.
    messages[2].reasoningContent = QStringLiteral("想一想");
    messages[3].name = QStringLiteral("f");
    LengthEstimator estimator;
    const QVector<ChatMessage> result = fitToBudget(messages, 1000, estimator);
    QCOMPARE(result.size(), messages.size());
    for (int i = 0; i < result.size(); ++i) {
        QCOMPARE(result.at(i).role, messages.at(i).role);
        QCOMPARE(result.at(i).content, messages.at(i).content);
        QCOMPARE(result.at(i).toolCalls, messages.at(i).toolCalls);
        QCOMPARE(result.at(i).toolCallId, messages.at(i).toolCallId);
        QCOMPARE(result.at(i).name, messages.at(i).name);
        QCOMPARE(result.at(i).reasoningContent, messages.at(i).reasoningContent);
    }
}

void tst_ContextWindow::emptyConversationStaysEmpty()
{
    int dropped = -1;
    // The count must be written as 0 even when there is nothing to trim.
    QVERIFY(fitToBudget({}, 100, TokenEstimator(), &dropped).isEmpty());
    QCOMPARE(dropped, 0);
}

// Needs no GUI application. The moc include below is required because the Q_OBJECT class is
// declared in a .cpp file.
QTEST_GUILESS_MAIN(tst_ContextWindow)
#include "tst_contextwindow.moc"
