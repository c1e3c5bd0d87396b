// The configuration list's tag rule.
#include "net/server_list.h"

#include <QTest>

using namespace velmora;

class TestTagValue : public QObject {
    Q_OBJECT
private slots:
    void tagValue_data();
    void tagValue();
};

// The first copy of the tag opens the value and the second closes it. With no second copy the
// value is all the text that follows, and copies after the second play no part.
void TestTagValue::tagValue_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("value");
    QTest::newRow("pair") << "[ok][news]hi[news]"
                          << "[news]" << true << "hi";
    QTest::newRow("once: to the end") << "[news]a[wz1]b[wz1]"
                                      << "[news]" << true << "a[wz1]b[wz1]";
    QTest::newRow("empty pair") << "[biaoti][biaoti]"
                                << "[biaoti]" << true << "";
    QTest::newRow("absent") << "[ok]"
                            << "[news]" << false << "";
    // The tag is matched exactly, so a copy in capitals neither opens nor closes a value.
    QTest::newRow("case matters") << "[NEWS]x[NEWS]"
                                  << "[news]" << false << "";
    QTest::newRow("line breaks kept") << "[news] a\r\nb [news]"
                                      << "[news]" << true << " a\r\nb ";
    QTest::newRow("third copy ignored") << "[wz1]a[wz1]b[wz1]"
                                        << "[wz1]" << true << "a";
}

void TestTagValue::tagValue()
{
    QFETCH(QString, list);
    QFETCH(QString, tag);
    QFETCH(bool, present);
    QFETCH(QString, value);
    const std::optional<QString> t = net::tag_value(list, tag);
    // Presence is compared by itself because `value_or` below turns an absent tag into an empty
    // text, the same as the value of an empty pair.
    QCOMPARE(t.has_value(), present);
    QCOMPARE(t.value_or(QString()), value);
}

QTEST_MAIN(TestTagValue)
#include "tst_tag_value.moc"
