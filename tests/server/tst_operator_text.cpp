// What the operator is shown of text from outside: the request log, the orders table.
#include "log/operator_text.h"

#include <QTest>

class TestLogText : public QObject {
    Q_OBJECT

private slots:
    void escapes_what_could_forge_or_hide_text_data()
    {
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<QByteArray>("out");
        QTest::newRow("plain") << QByteArray("/m/gjc2/list.txt") << QByteArray("/m/gjc2/list.txt");
        // The b after the first escape is itself a hex digit, so the fixed width of two digits is
        // what ends \x0A there.
        QTest::newRow("line feed and return")
            << QByteArray("a\nb\rc") << QByteArray("a\\x0Ab\\x0Dc");
        // The length is given because QByteArray would otherwise stop at the NUL and hold just the
        // a.
        QTest::newRow("nul") << QByteArray("a\0b", 3) << QByteArray("a\\x00b");
        QTest::newRow("escape sequence") << QByteArray("\x1b[2J") << QByteArray("\\x1B[2J");
        QTest::newRow("delete") << QByteArray("\x7f") << QByteArray("\\x7F");
        // The two bytes are decoded before they are judged: C2 9B gives 2 * 64 + 1B hex = U+009B,
        // so one escape names the character, not its bytes.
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
        // E4 announces three bytes and two are there, so each is shown as a stray byte and nothing
        // is dropped.
        QTest::newRow("cut sequence") << QByteArray("\xe4\xb8") << QByteArray("\\xE4\\xB8");
        // Decoded loosely, C0 AF would be 2F, a slash. UTF-8 forbids the longer form, so the bytes
        // are shown instead.
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << QByteArray("\\xC0\\xAF");
        QTest::newRow("encoded surrogate")
            << QByteArray("\xed\xa0\x80") << QByteArray("\\xED\\xA0\\x80");
        QTest::newRow("quote and backslash") << QByteArray("\"\\") << QByteArray("\\x22\\x5C");
        // An escape typed in the text is not taken for one made here.
        QTest::newRow("typed escape") << QByteArray("\\x1B") << QByteArray("\\x5Cx1B");
        QTest::newRow("soft hyphen") << QByteArray("\xc2\xad") << QByteArray("\\u{00AD}");
        QTest::newRow("grapheme joiner") << QByteArray("\xcd\x8f") << QByteArray("\\u{034F}");
        QTest::newRow("hangul fillers") << QByteArray("\xe1\x85\x9f\xe1\x85\xa0\xe3\x85\xa4")
                                        << QByteArray("\\u{115F}\\u{1160}\\u{3164}");
        QTest::newRow("mongolian vowel separator")
            << QByteArray("\xe1\xa0\x8e") << QByteArray("\\u{180E}");
        QTest::newRow("invisible operators")
            << QByteArray("\xe2\x81\xa1\xe2\x81\xa2\xe2\x81\xa3\xe2\x81\xa4")
            << QByteArray("\\u{2061}\\u{2062}\\u{2063}\\u{2064}");
        QTest::newRow("interlinear annotation")
            << QByteArray("\xef\xbf\xb9\xef\xbf\xba\xef\xbf\xbb")
            << QByteArray("\\u{FFF9}\\u{FFFA}\\u{FFFB}");
        // The two ends of an escaped range, with five digits in the braces. The row after it has
        // U+E0080, one past the end, which stays.
        QTest::newRow("tag characters")
            << QByteArray("\xf3\xa0\x80\x81\xf3\xa0\x81\xbf") << QByteArray("\\u{E0001}\\u{E007F}");
        // Their neighbours are ordinary text.
        QTest::newRow("neighbours stay")
            << QByteArray("\xc2\xa0\xe2\x80\xa7\xe2\x81\xa5\xef\xbf\xbc\xf3\xa0\x82\x80")
            << QByteArray("\xc2\xa0\xe2\x80\xa7\xe2\x81\xa5\xef\xbf\xbc\xf3\xa0\x82\x80");
        QTest::newRow("blank stays") << QByteArray("a b") << QByteArray("a b");
    }
    void escapes_what_could_forge_or_hide_text()
    {
        // The view gets its size from the QByteArray; built from the pointer alone it would end at
        // the NUL of the "nul" row.
        QFETCH(QByteArray, in);
        QFETCH(QByteArray, out);
        const std::string got =
            velmora::server::log_escape(std::string_view(in.constData(), size_t(in.size())));
        QCOMPARE(QByteArray::fromStdString(got), out);
    }

    // A log field escapes what would end it: the blank of an unquoted field, the quote of a
    // quoted one; the orders table escapes neither.
    void fields_escape_their_delimiters_data()
    {
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<QByteArray>("also");
        QTest::addColumn<QByteArray>("out");
        // Both blanks and both quotes are replaced, so the value stays one field: " 200" becomes
        // \x20200, read as \x20 and then 200.
        QTest::newRow("path with a forged field")
            << QByteArray("/m/gjc2/x 200 install=\"a\"") << QByteArray(" \"")
            << QByteArray("/m/gjc2/x\\x20200\\x20install=\\x22a\\x22");
        QTest::newRow("quoted field")
            << QByteArray("a b\"c") << QByteArray("\"") << QByteArray("a b\\x22c");
        QTest::newRow("table cell")
            << QByteArray("a \"b\"") << QByteArray() << QByteArray("a \"b\"");
        // Escaped even with no delimiters named, or a typed \x1B would look like a real escape
        // byte.
        QTest::newRow("backslash always")
            << QByteArray("\\") << QByteArray() << QByteArray("\\x5C");
    }
    void fields_escape_their_delimiters()
    {
        QFETCH(QByteArray, in);
        QFETCH(QByteArray, also);
        QFETCH(QByteArray, out);
        const std::string got =
            velmora::server::operator_text(std::string_view(in.constData(), size_t(in.size())),
                                           std::string_view(also.constData(), size_t(also.size())));
        QCOMPARE(QByteArray::fromStdString(got), out);
    }

    // Texts as the store returns them: the same rule, CJK and all.
    void texts_take_the_same_rule()
    {
        using velmora::server::operator_text;
        QCOMPARE(operator_text(u"上海\u202E搬家\x1b[0m\\"_qs),
                 u"上海\\u{202E}搬家\\x1B[0m\\x5C"_qs);
        // In UTF-16 this character is the pair DB40 DC41; the halves have to be joined to give one
        // escape.
        QCOMPARE(operator_text(u"\U000E0041"_qs), u"\\u{E0041}"_qs);
    }
};

QTEST_GUILESS_MAIN(TestLogText)
#include "tst_operator_text.moc"
