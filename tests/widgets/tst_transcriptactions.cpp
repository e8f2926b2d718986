/*
 * Checks how a followed link's URL is turned into an action on a transcript. Each data row pairs a
 * URL with the kind and index expected from it, and the test body builds the same two-message
 * transcript anew for every row before resolving the URL. Indexes count from zero, and a rejected
 * URL must give None with -1.
 */
#include "widgets/TranscriptActions_p.h"
#include "widgets/TranscriptDocument_p.h"

#include <QTextBlock>
#include <QtTest>

using namespace HalvernQtLib::QtAgent;

class tst_TranscriptActions : public QObject
{
    Q_OBJECT

private slots:
    void followedLinkNamesOnlyWhatIsThere_data();
    void followedLinkNamesOnlyWhatIsThere();
};

void tst_TranscriptActions::followedLinkNamesOnlyWhatIsThere_data()
{
    using Link = TranscriptActions::Link;
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("index");

    QTest::newRow("a code block") << "qtagent:copy/1" << int(Link::CopyCode) << 1;
    // An answer's Markdown may hold links of the transcript's scheme too.
    QTest::newRow("a code block past the last") << "qtagent:copy/2" << int(Link::None) << -1;
    QTest::newRow("a negative code block") << "qtagent:copy/-1" << int(Link::None) << -1;
    QTest::newRow("a code block by name") << "qtagent:copy/one" << int(Link::None) << -1;
    QTest::newRow("a message") << "qtagent:fold/1" << int(Link::Fold) << 1;
    QTest::newRow("a message past the last") << "qtagent:fold/2" << int(Link::None) << -1;
    // Kinds that carry no index are expected to report -1 as well, so -1 alone doesn't mean
    // rejection.
    QTest::newRow("regenerate") << "qtagent:regenerate" << int(Link::Regenerate) << -1;
    QTest::newRow("edit") << "qtagent:edit" << int(Link::Edit) << -1;
    QTest::newRow("an action of no name") << "qtagent:delete" << int(Link::None) << -1;
    // QUrl lowercases the scheme when parsing, so this must match like https.
    QTest::newRow("https in capitals") << "HTTPS://example.com/a" << int(Link::Web) << -1;
    QTest::newRow("http") << "http://example.com/a" << int(Link::Web) << -1;
    QTest::newRow("a file") << "file:///etc/passwd" << int(Link::None) << -1;
}

void tst_TranscriptActions::followedLinkNamesOnlyWhatIsThere()
{
    QFETCH(QString, url);
    QFETCH(int, kind);
    QFETCH(int, index);

    // Two fenced blocks give the valid code indexes 0 and 1, which makes copy/2 the first one out
    // of range.
    const QString answer = QStringLiteral("```\na\n```\n\nthen\n\n```\nb\n```\n");
    TranscriptDocument document;
    document.setMarkdown(QStringLiteral("问\n\n") + answer);
    // The question fills block 0, so the answer's recorded position is the start of block 1.
    QVector<TranscriptMessage> messages = {
        {TranscriptMessage::User, QStringLiteral("用户"), QStringLiteral("问"), 0},
        {TranscriptMessage::Assistant, QStringLiteral("智能体"), answer,
         document.findBlockByNumber(1).position()}};
    TranscriptActions actions(&document, &messages);
    actions.setOffered(AgentChatPanel::CopyCodeAction);
    actions.addCopyLinks(1);

    const TranscriptActions::Link link = actions.link(QUrl(url));
    QCOMPARE(int(link.kind), kind);
    QCOMPARE(link.index, index);
    // Index 1 must yield the second fence's text, without the fence lines or a trailing newline.
    if (link.kind == TranscriptActions::Link::CopyCode)
        QCOMPARE(actions.code(link.index), QStringLiteral("b"));
}

QTEST_MAIN(tst_TranscriptActions)
#include "tst_transcriptactions.moc"
