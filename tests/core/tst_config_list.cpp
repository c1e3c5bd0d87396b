// The configuration list's reading that the client applies and the server's check follows:
// addresses trimmed of blanks and line ends, which of them open, and link button values.
#include "core/config_list.h"

#include <QTest>

using namespace velmora;

class TestConfigList : public QObject {
    Q_OBJECT

private slots:
    void address_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("opens");
        QTest::newRow("plain") << u"http://e.com/"_qs << u"http://e.com/"_qs << true;
        QTest::newRow("CR LF around")
            << u"\r\nhttps://e.com/dl\r\n"_qs << u"https://e.com/dl"_qs << true;
        QTest::newRow("blanks and tabs")
            << u" \thttp://e.com/ \t"_qs << u"http://e.com/"_qs << true;
        QTest::newRow("scheme in capitals") << u"HTTPS://E.COM/"_qs << u"HTTPS://E.COM/"_qs << true;
        // A scheme without "//" names no host: the shell would get no web address.
        QTest::newRow("no host") << u"http:nohost"_qs << u"http:nohost"_qs << false;
        QTest::newRow("short download") << u"http:dl"_qs << u"http:dl"_qs << false;
        QTest::newRow("other scheme") << u"ftp://e.com/"_qs << u"ftp://e.com/"_qs << false;
        QTest::newRow("no scheme") << u"www.e.com"_qs << u"www.e.com"_qs << false;
        QTest::newRow("inner line end stays")
            << u"http://e.com/\r\nx"_qs << u"http://e.com/\r\nx"_qs << true;
        QTest::newRow("full-width blank stays")
            << u"\u3000http://e.com/"_qs << u"\u3000http://e.com/"_qs << false;
        QTest::newRow("only blanks") << u" \r\n "_qs << QString() << false;
    }
    void address()
    {
        QFETCH(QString, value);
        QFETCH(QString, address);
        QFETCH(bool, opens);
        QCOMPARE(config_list::address(value), address);
        QCOMPARE(config_list::is_web_address(config_list::address(value)), opens);
    }

    void link_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("ignored");
        QTest::newRow("caption and address") << u"客服[*]http://e.com/[*]"_qs << true << u"客服"_qs
                                             << u"http://e.com/"_qs << QString();
        QTest::newRow("one separator")
            << u"C[*]http://e.com/"_qs << true << u"C"_qs << u"http://e.com/"_qs << QString();
        QTest::newRow("text after the second")
            << u"C[*]a[*]tail[*]more"_qs << true << u"C"_qs << u"a"_qs << u"tail[*]more"_qs;
        QTest::newRow("address on its own lines") << u"C[*]\r\nhttp://e.com/\r\n[*]"_qs << true
                                                  << u"C"_qs << u"http://e.com/"_qs << QString();
        QTest::newRow("empty caption")
            << u"[*]http://e.com/"_qs << true << QString() << u"http://e.com/"_qs << QString();
        QTest::newRow("no separator")
            << u"caption only"_qs << false << QString() << QString() << QString();
        QTest::newRow("empty") << QString() << false << QString() << QString() << QString();
    }
    void link()
    {
        QFETCH(QString, value);
        QFETCH(bool, present);
        QFETCH(QString, caption);
        QFETCH(QString, address);
        QFETCH(QString, ignored);
        const std::optional<config_list::Link> l = config_list::link(value);
        QCOMPARE(bool(l), present);
        if (!l)
            return;
        QCOMPARE(l->caption, caption);
        QCOMPARE(l->address, address);
        QCOMPARE(l->ignored, ignored);
    }

    void upgrade_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<bool>("forced");
        QTest::addColumn<QString>("address");
        QTest::newRow("the client's version")
            << u"[banben]20170826[banben][shengji]http://e/[shengji]"_qs << false
            << u"http://e/"_qs;
        QTest::newRow("newer, address on its own line")
            << u"[banben] 20170827 [banben][shengji]\r\nhttp://e/dl\r\n[shengji]"_qs << true
            << u"http://e/dl"_qs;
        QTest::newRow("half a version newer")
            << u"[banben]20170826.5[banben]"_qs << true << QString();
        QTest::newRow("not a number") << u"[banben]v2[banben]"_qs << false << QString();
    }
    void upgrade()
    {
        QFETCH(QString, list);
        QFETCH(bool, forced);
        QFETCH(QString, address);
        QCOMPARE(config_list::forces_upgrade(
                     config_list::tag_value(list, u"[banben]"_qs).value_or(QString())),
                 forced);
        QCOMPARE(config_list::upgrade_address(list), address);
    }
};

QTEST_GUILESS_MAIN(TestConfigList)
#include "tst_config_list.moc"
