// Reading the "id" field: whatever the client's Escape writes comes back unchanged.
#include "core/escape.h"
#include "service/form_decode.h"

#include <QTest>

using velmora::server::decode_id_field;
using velmora::server::decode_value;
using velmora::server::DecodeError;

// Checks the decoder of percent-escaped form text, first as the inverse of mycode::Escape, then on
// spellings from other writers, on input it must refuse and on whole form bodies. The first three
// go through decode_value(), the last through decode_id_field(), which finds the field before its
// value is read. Results carry either a value or an error, and the slots check which one before
// they use the value. Each slot runs once for every row of its _data partner.
class TestFormDecode : public QObject {
    Q_OBJECT

private slots:
    void escape_round_trip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("kept marks") << u"a-Z_9.!~*'()"_qs;
        QTest::newRow("separator") << u"[*]1[*]"_qs;
        // A long escape takes exactly four hex digits. 码 is U+7801, so a decoder that read on
        // would swallow the 6 that follows.
        QTest::newRow("digit after long escape") << u"码6位"_qs;
        // Two hex digits reach as far as U+00FF and U+0100 needs four, so these neighbours cover
        // the change of form.
        QTest::newRow("bound of the short form") << u"\u00FE\u00FF\u0100"_qs;
        // A raw plus decodes to a blank, so this row holds only if Escape does not leave the plus
        // as it is.
        QTest::newRow("plus percent space") << u"+ % &="_qs;
        // The length of 5 is needed because the text starts with NUL, which would otherwise end it
        // at once.
        QTest::newRow("controls and nul") << QString::fromUtf16(u"\0\r\n\t\x7f", 5);
        QTest::newRow("surrogate pair") << u"😀"_qs;
        // Units that a text reader would take for byte-order marks are plain units here.
        QTest::newRow("leading U+FEFF") << u"\uFEFFabc"_qs;
        QTest::newRow("leading U+FFFE") << u"\uFFFE\u4E2DA"_qs;
        // U+00D8 with its bytes swapped is U+D800, a surrogate. A decoder that took U+FFFE as a
        // sign to swap bytes would spoil or refuse this text.
        QTest::newRow("U+FFFE before what swaps to a surrogate") << u"\uFFFE\u00D8"_qs;
        QTest::newRow("U+FEFF inside") << u"a\uFEFFb"_qs;
        QTest::newRow("every unit below 0x300") << [] {
            QString s;
            for (char16_t u = 0; u < 0x300; ++u)
                s += QChar(u);
            return s;
        }();
    }
    void escape_round_trip()
    {
        QFETCH(QString, text);
        const auto d = decode_value(mycode::Escape(text).toStdString());
        // Comes before the value is read: a failed comparison leaves the slot, so an absent value
        // is not dereferenced.
        QCOMPARE(d.error, DecodeError::None);
        QCOMPARE(*d.value, text);
    }

    void other_writers_data()
    {
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<QString>("out");
        // %e9 is the code unit U+00E9 and not a byte of UTF-8, where it would be the start of a
        // longer sequence.
        QTest::newRow("lower-case hex") << QByteArray("%e9%u4e2d") << u"é中"_qs;
        QTest::newRow("upper-case U") << QByteArray("%U4E2D") << u"中"_qs;
        QTest::newRow("short form above 254") << QByteArray("%FF") << u"ÿ"_qs;
        QTest::newRow("long form below 255") << QByteArray("%u0041") << u"A"_qs;
        QTest::newRow("plus is a space") << QByteArray("a+b") << u"a b"_qs;
        QTest::newRow("plain punctuation") << QByteArray("a/b:c@d") << u"a/b:c@d"_qs;
        QTest::newRow("U+FEFF first") << QByteArray("%uFEFFabc") << u"\uFEFFabc"_qs;
        QTest::newRow("U+FFFE first") << QByteArray("%uFFFE%u4E2D%41") << u"\uFFFE\u4E2DA"_qs;
        QTest::newRow("U+FFFE, then U+00D8") << QByteArray("%uFFFE%u00D8") << u"\uFFFE\u00D8"_qs;
    }
    void other_writers()
    {
        QFETCH(QByteArray, in);
        QFETCH(QString, out);
        const auto d = decode_value(in.toStdString());
        QCOMPARE(d.error, DecodeError::None);
        QCOMPARE(*d.value, out);
    }

    // A lone surrogate is refused: the stores keep UTF-8, which cannot hold it as sent.
    void refused_data()
    {
        QTest::addColumn<QByteArray>("in");
        QTest::newRow("lone high surrogate") << QByteArray("a%uD83Db");
        QTest::newRow("high surrogate at the end") << QByteArray("a%uD83D");
        QTest::newRow("lone low surrogate") << QByteArray("%uDE00a");
        QTest::newRow("pair in the wrong order") << QByteArray("%uDE00%uD83D");
        // The last two units form a proper pair, but the first is left without a partner, and that
        // refuses the whole text.
        QTest::newRow("two high surrogates") << QByteArray("%uD83D%uD83D%uDE00");
        QTest::newRow("U+FFFE, then a lone surrogate") << QByteArray("%uFFFE%uD800");
        QTest::newRow("short escape cut off") << QByteArray("%4");
        QTest::newRow("long escape cut off") << QByteArray("%u4E2");
        QTest::newRow("not hex") << QByteArray("%zz");
        QTest::newRow("percent alone") << QByteArray("%");
        // A blank has to arrive as a plus or an escape.
        QTest::newRow("raw blank") << QByteArray("a b");
        QTest::newRow("raw byte above ASCII") << QByteArray("a\xE4");
    }
    void refused()
    {
        QFETCH(QByteArray, in);
        const auto d = decode_value(in.toStdString());
        QCOMPARE(d.error, DecodeError::MalformedEscape);
        // Nothing decoded before the fault may be handed out, as with the leading a in several
        // rows.
        QVERIFY(!d.value);
    }

    void fields_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("value");
        QTest::newRow("alone") << QByteArray("id=%41") << true << u"A"_qs;
        // An empty value counts as found, which keeps it apart from a field that is absent.
        QTest::newRow("empty value") << QByteArray("id=") << true << QString();
        QTest::newRow("no equals sign") << QByteArray("id") << true << QString();
        QTest::newRow("among others") << QByteArray("a=1&id=x&b=2") << true << u"x"_qs;
        QTest::newRow("similar name") << QByteArray("idx=1&xid=2") << false << QString();
        QTest::newRow("empty body") << QByteArray() << false << QString();
        // Two id fields are refused even when their values agree, with the same error as a missing
        // field.
        QTest::newRow("twice") << QByteArray("id=1&id=1") << false << QString();
    }
    void fields()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, found);
        QFETCH(QString, value);
        const auto d = decode_id_field(body.toStdString());
        QCOMPARE(d.value.has_value(), found);
        if (found)
            QCOMPARE(*d.value, value);
        else
            QCOMPARE(d.error, DecodeError::MissingField);
    }
};

// Needs no display, since only a QCoreApplication is made.
QTEST_GUILESS_MAIN(TestFormDecode)
#include "tst_form_decode.moc"
