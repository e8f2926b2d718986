/*
 * Checks how placeholders in braces are filled from a map of variables, for single templates and
 * for lists of chat messages. Formatting replaces one variable after another in the map's key
 * order, and placeholders without a variable stay as they are. The chat template applies the same
 * map to each of its entries and returns one message per entry, in the order they were added. No
 * error is reported for missing variables, so leftovers show up in the result.
 */
#include <QtAgent/PromptTemplate.h>

#include <QtTest>

using namespace HalvernQtLib::QtAgent;

using Variables = QMap<QString, QString>;
// The alias keeps the comma of the map type out of macro arguments, where it would separate two
// parameters; QFETCH below relies on it too. The macro specializes a Qt template and so stands at
// global scope.
Q_DECLARE_METATYPE(Variables)

class PromptTemplateTest : public QObject
{
    Q_OBJECT

private slots:
    void format_data();
    void format();
    void formatLeavesTemplateUnchanged();
    void chatTemplateFormatsEntriesInOrder();
    void chatTemplateKeepsAnyRole();
    void emptyChatTemplateYieldsNoMessages();
};

void PromptTemplateTest::format_data()
{
    // QMap walks its keys in sorted order, whatever order a row lists them in. The two rows with
    // nested placeholders depend on that; an unordered container would make their results
    // unpredictable.
    QTest::addColumn<QString>("text");
    QTest::addColumn<Variables>("variables");
    QTest::addColumn<QString>("expected");

    const QString explain = QStringLiteral("请用{style}风格解释：{topic}");
    const QString term = QStringLiteral("解释术语 {term}，并给出一个使用场景。");

    // The variables are listed in the opposite order to their placeholders, so the match has to be
    // by name and not by position.
    QTest::newRow("two variables")
        << explain
        << Variables{{QStringLiteral("topic"), QStringLiteral("PromptTemplate")},
                     {QStringLiteral("style"), QStringLiteral("实用、紧凑")}}
        << QStringLiteral("请用实用、紧凑风格解释：PromptTemplate");
    // A placeholder without a value is kept with its braces, not replaced by an empty string.
    QTest::newRow("empty map keeps placeholder") << term << Variables() << term;
    QTest::newRow("other names only")
        << term << Variables{{QStringLiteral("topic"), QStringLiteral("x")}} << term;
    // One variable fills each of its occurrences, not just the first.
    QTest::newRow("placeholder twice")
        << QStringLiteral("{x}+{x}") << Variables{{QStringLiteral("x"), QStringLiteral("1")}}
        << QStringLiteral("1+1");
    // Names are compared with case, so {Term} stays while {term} is filled.
    QTest::newRow("case differs") << QStringLiteral("{Term} {term}")
                                  << Variables{{QStringLiteral("term"), QStringLiteral("Runnable")}}
                                  << QStringLiteral("{Term} Runnable");
    QTest::newRow("blanks inside braces are not a placeholder")
        << QStringLiteral("{ term }") << Variables{{QStringLiteral("term"), QStringLiteral("x")}}
        << QStringLiteral("{ term }");
    // a sorts before b, so b's placeholder inserted by a is filled afterwards...
    QTest::newRow("earlier value holds later placeholder")
        << QStringLiteral("{a}")
        << Variables{{QStringLiteral("a"), QStringLiteral("{b}")},
                     {QStringLiteral("b"), QStringLiteral("B")}}
        << QStringLiteral("B");
    // ...but a's placeholder inserted by b is never searched again.
    QTest::newRow("later value holds earlier placeholder")
        << QStringLiteral("{b}")
        << Variables{{QStringLiteral("a"), QStringLiteral("A")},
                     {QStringLiteral("b"), QStringLiteral("{a}")}}
        << QStringLiteral("{a}");
    // In {{x}} the inner {x} is replaced and the outer braces remain, giving {%1}. The unclosed {x
    // at the end doesn't match. A value of %1 has to arrive literally, which filling through
    // QString::arg would put at risk.
    QTest::newRow("percent and stray braces are plain text")
        << QStringLiteral("{%1} {{x}} {x") << Variables{{QStringLiteral("x"), QStringLiteral("%1")}}
        << QStringLiteral("{%1} {%1} {x");
    QTest::newRow("empty template")
        << QString() << Variables{{QStringLiteral("x"), QStringLiteral("1")}} << QString();
}

void PromptTemplateTest::format()
{
    QFETCH(QString, text);
    QFETCH(Variables, variables);
    QFETCH(QString, expected);
    QCOMPARE(PromptTemplate(text).format(variables), expected);
}

void PromptTemplateTest::formatLeavesTemplateUnchanged()
{
    // The template is const and filled on a copy, so one object can be formatted again with other
    // variables.
    const PromptTemplate prompt(QStringLiteral("hello {name}"));
    QCOMPARE(prompt.format({{QStringLiteral("name"), QStringLiteral("Qt")}}),
             QStringLiteral("hello Qt"));
    QCOMPARE(prompt.text(), QStringLiteral("hello {name}"));
    // A default-constructed template is valid and has empty text.
    QVERIFY(PromptTemplate().text().isEmpty());
}

void PromptTemplateTest::chatTemplateFormatsEntriesInOrder()
{
    ChatPromptTemplate prompt;
    prompt.addSystem(QStringLiteral("你是面向 Qt/C++ 工程师的简洁教学助手。"));
    prompt.addUser(QStringLiteral("请用{style}风格解释：{topic}"));

    // One map serves all entries; the system entry has no placeholders and passes through
    // unchanged.
    const QVector<ChatMessage> messages =
        prompt.formatMessages({{QStringLiteral("topic"), QStringLiteral("PromptTemplate")},
                               {QStringLiteral("style"), QStringLiteral("实用、紧凑")}});
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages.at(0).role, QStringLiteral("system"));
    QCOMPARE(messages.at(0).content, QStringLiteral("你是面向 Qt/C++ 工程师的简洁教学助手。"));
    QCOMPARE(messages.at(1).role, QStringLiteral("user"));
    QCOMPARE(messages.at(1).content, QStringLiteral("请用实用、紧凑风格解释：PromptTemplate"));
    // Formatting sets role and content alone. A leftover tool call or id would change what kind of
    // message this is.
    for (const ChatMessage& message : messages) {
        QVERIFY(message.name.isEmpty());
        QVERIFY(message.toolCalls.isEmpty());
        QVERIFY(message.toolCallId.isEmpty());
    }
}

void PromptTemplateTest::chatTemplateKeepsAnyRole()
{
    ChatPromptTemplate prompt;
    prompt.addMessage(QStringLiteral("assistant"), QStringLiteral("{x}"));
    // The role is free text, passed on without a check against known names. The empty text still
    // yields a message, so entries and messages match one to one.
    prompt.addMessage(QStringLiteral("narrator"), QString());
    const QVector<ChatMessage> messages =
        prompt.formatMessages({{QStringLiteral("x"), QStringLiteral("filled")}});
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages.at(0).role, QStringLiteral("assistant"));
    QCOMPARE(messages.at(0).content, QStringLiteral("filled"));
    QCOMPARE(messages.at(1).role, QStringLiteral("narrator"));
    QVERIFY(messages.at(1).content.isEmpty());
}

void PromptTemplateTest::emptyChatTemplateYieldsNoMessages()
{
    // Variables by themselves create nothing: the number of messages comes from the entries.
    QVERIFY(ChatPromptTemplate()
                .formatMessages({{QStringLiteral("x"), QStringLiteral("1")}})
                .isEmpty());
}

QTEST_GUILESS_MAIN(PromptTemplateTest)
#include "tst_prompttemplate.moc"
