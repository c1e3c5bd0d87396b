// What the request log makes of the text a request carries.
#include "log_text.h"

#include <QTest>

class TestLogText : public QObject {
    Q_OBJECT

private slots:
    void escapes_what_could_forge_or_hide_text_data()
    {
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<QByteArray>("out");
        QTest::newRow("plain") << QByteArray("/m/gjc2/list.txt") << QByteArray("/m/gjc2/list.txt");
        QTest::newRow("line feed and return")
            << QByteArray("a\nb\rc") << QByteArray("a\\x0Ab\\x0Dc");
        QTest::newRow("nul") << QByteArray("a\0b", 3) << QByteArray("a\\x00b");
        QTest::newRow("escape sequence") << QByteArray("\x1b[2J") << QByteArray("\\x1B[2J");
        QTest::newRow("delete") << QByteArray("\x7f") << QByteArray("\\x7F");
        QTest::newRow("C1 control") << QByteArray("\xc2\x9b") << QByteArray("\\u{009B}");
        QTest::newRow("next line") << QByteArray("\xc2\x85") << QByteArray("\\u{0085}");
        QTest::newRow("line separator") << QByteArray("\xe2\x80\xa8") << QByteArray("\\u{2028}");
        QTest::newRow("right-to-left override")
            << QByteArray("\xe2\x80\xae") << QByteArray("\\u{202E}");
        QTest::newRow("embedding") << QByteArray("\xe2\x80\xaa") << QByteArray("\\u{202A}");
        QTest::newRow("isolate") << QByteArray("\xe2\x81\xa6\xe2\x81\xa9")
                                 << QByteArray("\\u{2066}\\u{2069}");
        QTest::newRow("marks") << QByteArray("\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c")
                               << QByteArray("\\u{200E}\\u{200F}\\u{061C}");
        QTest::newRow("zero width")
            << QByteArray("\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d\xe2\x81\xa0")
            << QByteArray("\\u{200B}\\u{200C}\\u{200D}\\u{2060}");
        QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf") << QByteArray("\\u{FEFF}");
        QTest::newRow("Chinese stays") << QByteArray("上海搬家") << QByteArray("上海搬家");
        QTest::newRow("outside the BMP stays")
            << QByteArray("\xf0\x9f\x98\x80") << QByteArray("\xf0\x9f\x98\x80");
        QTest::newRow("lone byte") << QByteArray("a\xff") << QByteArray("a\\xFF");
        QTest::newRow("cut sequence") << QByteArray("\xe4\xb8") << QByteArray("\\xE4\\xB8");
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << QByteArray("\\xC0\\xAF");
        QTest::newRow("encoded surrogate")
            << QByteArray("\xed\xa0\x80") << QByteArray("\\xED\\xA0\\x80");
        QTest::newRow("quote and backslash") << QByteArray("\"\\") << QByteArray("\\x22\\x5C");
    }
    void escapes_what_could_forge_or_hide_text()
    {
        QFETCH(QByteArray, in);
        QFETCH(QByteArray, out);
        const std::string got =
            velmora::server::log_escape(std::string_view(in.constData(), size_t(in.size())));
        QCOMPARE(QByteArray::fromStdString(got), out);
    }
};

QTEST_GUILESS_MAIN(TestLogText)
#include "tst_log_text.moc"
