// The content check: list.txt and pic_show.html as the client reads them, in the encodings
// operators save them in, each finding with its file, line, kind and code.
#include "service/content_check.h"

#include <QDir>
#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora::server::content;

namespace {

// "E:code:line" / "W:code:line", in the check's order.
QStringList summary(const QList<Finding>& findings)
{
    QStringList out;
    for (const Finding& f : findings)
        out << QStringLiteral("%1:%2:%3")
                   .arg(f.kind == Kind::Error ? u"E"_qs : u"W"_qs, f.code)
                   .arg(f.line);
    return out;
}

QByteArray gbk(const QString& text)
{
    // GBK is asked for by name because it is not among the values of QStringConverter's Encoding
    // enum.
    QStringEncoder enc("GBK");
    return enc.encode(text);
}

void write(const QString& path, const QByteArray& bytes)
{
    // A failed QVERIFY leaves only this helper: the test is marked as failed, but its caller runs
    // on. The file is closed when f goes out of scope.
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

const QString kGoodList = QStringLiteral("[ok]\n[biaoti]标题[biaoti]\n[news]你好[news]\n"
                                         "[n1]客服[*]https://example.com/kf[*][n1]\n");
const QString kGoodPage = QStringLiteral("<html><body>案例</body></html>\n");

} // namespace

class TestContentCheck : public QObject {
    Q_OBJECT

private slots:
    void list_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("expected");
        auto row = [](const char* name, const QString& text, QStringList expected) {
            QTest::newRow(name) << text.toUtf8() << expected;
        };
        row("good", kGoodList, {});
        row("no [ok]", u"[biaoti]t[biaoti]\n"_qs, {u"E:no_ok:0"_qs});
        row("[OK] in capitals", u"x\n[OK]\n"_qs, {u"E:no_ok:0"_qs, u"W:tag_case:2"_qs});
        // The value runs to the end of the list: the notice box shows the rest of the file.
        row("tag once", u"[ok]\n\n[news]hello\nmore"_qs, {u"E:unclosed_shown_tag:3"_qs});
        row("title once", u"[ok]\n[biaoti]T\n[wz1]a[wz1]"_qs, {u"E:unclosed_shown_tag:2"_qs});
        row("advertising line once", u"[ok]\n[wz5]a\n"_qs, {u"E:unclosed_shown_tag:2"_qs});
        row("link once", u"[ok]\n[n2]C[*]http://e.com/"_qs, {u"E:unclosed_shown_tag:2"_qs});
        // Values the window does not show: read to the end as the client reads them.
        row("version once", u"[ok]\n[banben]20170826\n"_qs, {u"W:unclosed_tag:2"_qs});
        row("exit tag once", u"[ok]\n[tuichu]0"_qs, {u"W:unclosed_tag:2"_qs});
        row("marker alone", u"[ok]"_qs, {});
        row("tag three times", u"[ok][wz1]a[wz1]\n[wz1]b"_qs, {u"W:extra_tag:2"_qs});
        row("unknown tag", u"[ok]\n[wz6]x[wz6]\n[wz6]"_qs, {u"W:unknown_tag:2"_qs});
        row("mistyped case", u"[ok]\n[Biaoti]x[Biaoti]"_qs, {u"W:tag_case:2"_qs});
        row("link without [*]", u"[ok]\n[n2]caption only[n2]"_qs, {u"W:link_no_separator:2"_qs});
        row("empty link", u"[ok]\n\n[n1][n1]"_qs, {u"W:link_empty:3"_qs});
        row("link not a web address", u"[ok][n1]a[*]www.example.com[*][n1]"_qs,
            {u"W:link_not_web:1"_qs});
        row("link with more text", u"[ok][n1]a[*]http://e.com/[*]tail[n1]"_qs,
            {u"W:link_extra:1"_qs});
        row("link address in capitals", u"[ok][n1]a[*]HTTPS://E.COM/[n1]"_qs, {});
        // The client trims blanks and line ends around an address before it opens it.
        row("link address on lines of its own",
            u"[ok]\r\n[n1]a[*]\r\nhttps://e.com/kf\r\n[*][n1]\r\n"_qs, {});
        row("link address without //", u"[ok][n1]a[*]http:nohost[*][n1]"_qs,
            {u"W:link_not_web:1"_qs});
        row("version not a number", u"[ok][banben]v2[banben]"_qs, {u"W:version_not_number:1"_qs});
        row("version the client's", u"[ok][banben]20170826[banben]"_qs, {});
        row("upgrade forced", u"[ok][banben]20170827[banben][shengji]http://e.com/[shengji]"_qs,
            {u"W:upgrade_forced:1"_qs});
        row("upgrade without address", u"[ok]\n[banben]20180101[banben]"_qs,
            {u"W:upgrade_forced:2"_qs, u"W:upgrade_no_address:2"_qs});
        row("upgrade address without //",
            u"[ok]\n[banben]20180101[banben][shengji]http:dl[shengji]"_qs,
            {u"W:upgrade_forced:2"_qs, u"W:upgrade_no_address:2"_qs});
        row("upgrade address on lines of its own",
            u"[ok]\r\n[banben]20180101[banben]\r\n[shengji]\r\nhttp://e.com/dl\r\n[shengji]"_qs,
            {u"W:upgrade_forced:2"_qs});
        // The client receives the code page's bytes: this becomes "?".
        row("emoji", u"[ok]\n[news]好 \U0001F600 \U0001F600[news]\n"_qs,
            {u"W:not_in_codepage:2"_qs});
        row("utf-8 with a byte-order mark", u"\uFEFF[ok]"_qs, {});
        QTest::newRow("gbk") << gbk(kGoodList) << QStringList{u"W:read_as_gb18030:2"_qs};
        QTest::newRow("gbk from line 3")
            << (QByteArray("[ok]\nplain\n") + gbk(u"[news]你好[news]"_qs))
            << QStringList{u"W:read_as_gb18030:3"_qs};
        QTest::newRow("neither utf-8 nor gbk")
            << QByteArray("[ok]\n\n\xff\xfe\xff") << QStringList{u"E:not_text:3"_qs};
    }
    void list()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, expected);
        const ContentCheck c = check_file(QString::fromLatin1(kListFile), bytes);
        QCOMPARE(summary(c.findings), expected);
        QCOMPARE(c.has_error(), expected.join(u' ').contains(u"E:"));
        for (const Finding& f : c.findings) {
            QCOMPARE(f.file, u"list.txt"_qs);
            QVERIFY2(!f.text().startsWith(f.code), qPrintable(f.code)); // has an English text
        }
    }

    // What is served is what the operator wrote, whichever encoding it came in.
    void gbk_is_read_as_written()
    {
        const ContentCheck c = check_file(QString::fromLatin1(kListFile), gbk(kGoodList));
        // Checked first because the next line dereferences it.
        QVERIFY(c.list.text);
        QCOMPARE(*c.list.text, kGoodList);
        QCOMPARE(c.list.encoding, Encoding::Gb18030);
        const ContentCheck u = check_file(QString::fromLatin1(kListFile), kGoodList.toUtf8());
        QCOMPARE(*u.list.text, kGoodList);
        QCOMPARE(u.list.encoding, Encoding::Utf8);
    }

    // Bytes that are UTF-8 and GBK at once: the reading with the larger CJK share, UTF-8 on
    // a tie; a pin reads one encoding only.
    void encodings_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("pin");
        QTest::addColumn<QString>("encoding"); // "" when nothing could be read
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        const QString shortList = u"[ok]\n[biaoti]小[biaoti]\n[news]通知[news]\n"_qs;
        const QString gbkValidUtf8 = u"[ok]\n[news]标题[news]\n"_qs;
        QTest::newRow("short GBK that is UTF-8 too")
            << gbk(shortList) << u"auto"_qs << u"GBK"_qs << shortList
            << QStringList{u"W:both_encodings:0"_qs};
        QTest::newRow("the same in UTF-8")
            << shortList.toUtf8() << u"auto"_qs << u"UTF-8"_qs << shortList << QStringList{};
        QTest::newRow("UTF-8 that is GBK too, ideographs either way")
            << gbkValidUtf8.toUtf8() << QString() << u"UTF-8"_qs << gbkValidUtf8 << QStringList{};
        QTest::newRow("GBK pinned")
            << gbk(shortList) << u"gbk"_qs << u"GBK"_qs << shortList << QStringList{};
        QTest::newRow("UTF-8 pinned") << gbk(shortList) << u"UTF-8"_qs << u"UTF-8"_qs
                                      << QString::fromUtf8(gbk(shortList)) << QStringList{};
        QTest::newRow("GBK pinned, UTF-8 bytes that are not GBK")
            << QByteArray("[ok]\n\xE4\xBD\xA0\n") << u"gbk"_qs << QString() << QString()
            << QStringList{u"E:not_pinned_encoding:0"_qs};
        QTest::newRow("UTF-8 pinned, GBK bytes that are not UTF-8")
            << gbk(kGoodList) << u"utf-8"_qs << QString() << QString()
            << QStringList{u"E:not_pinned_encoding:2"_qs};
        QTest::newRow("byte-order mark decides")
            << (QByteArray("\xEF\xBB\xBF") + gbk(shortList).mid(0)) << u"auto"_qs << u"UTF-8"_qs
            << QString::fromUtf8(gbk(shortList)) << QStringList{};
    }
    void encodings()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, pin);
        QFETCH(QString, encoding);
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        QList<Finding> findings;
        const std::optional<EncodingPin> p = encoding_pin(pin);
        QVERIFY(p);
        const CheckedText t = decode(u"list.txt"_qs, bytes, findings, *p);
        QCOMPARE(summary(findings), expected);
        QCOMPARE(t.text ? encoding_name(t.encoding) : QString(), encoding);
        QCOMPARE(t.text.value_or(QString()), text);
        for (const Finding& f : findings)
            QVERIFY2(!f.text().contains(u'%'), qPrintable(f.text()));
    }

    // The pin is a setting: a value it cannot hold refuses the folder.
    void bad_pin()
    {
        QTemporaryDir dir;
        write(dir.path() + u"/list.txt"_qs, kGoodList.toUtf8());
        const ContentCheck c = check_folder(dir.path(), u"latin1"_qs);
        QCOMPARE(summary(c.findings), QStringList{u"E:bad_encoding:0"_qs});
        QVERIFY(c.first_error().contains(u"latin1"));
        QVERIFY(!check_folder(dir.path(), u"GBK"_qs).findings.isEmpty()); // UTF-8 is not GBK
    }

    void page_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("good") << kGoodPage << QStringList{};
        // White space alone counts as empty, and the page is then not reported as lacking HTML
        // too.
        QTest::newRow("empty") << u" \n"_qs << QStringList{u"W:page_empty:0"_qs};
        QTest::newRow("not html") << u"just text"_qs << QStringList{u"W:page_not_html:0"_qs};
        // The line is where the comment opens, not the end of the page where the check runs out of
        // text.
        QTest::newRow("comment never closed") << u"<html>\n<body>\n<!-- old\n</body></html>"_qs
                                              << QStringList{u"W:page_unclosed:3"_qs};
        QTest::newRow("script never closed")
            << u"<html><script>x()\n</html>"_qs << QStringList{u"W:page_unclosed:1"_qs};
        // Opening and closing names are matched without regard to case.
        QTest::newRow("closed pairs")
            << u"<html><!-- a --><STYLE>b{}</style><script>c</SCRIPT><!-- d --></html>"_qs
            << QStringList{};
    }
    void page()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        QCOMPARE(summary(check_page(text)), expected);
    }

    // The command line's form: file, line, kind, text.
    void line_text()
    {
        const QList<Finding> f = check_list(u"[ok]\n[n1]x[n1]"_qs);
        QCOMPARE(f.size(), 1);
        QCOMPARE(f[0].line_text(), u"list.txt:2: warning: [n1] has no [*] between caption and "
                                   "address: the button keeps its own caption and opens "
                                   "nothing"_qs);
        QCOMPARE(f[0].args, QStringList{u"[n1]"_qs});
    }

    void folder()
    {
        QTemporaryDir dir;
        const QString d = dir.path();
        // Missing folder, missing files, then a good folder.
        ContentCheck c = check_folder(d + u"/none"_qs);
        // A missing folder gives a single finding, without one for each file in it.
        QCOMPARE(summary(c.findings), QStringList{u"E:no_folder:0"_qs});
        QVERIFY(c.first_error().contains(d + u"/none"_qs));
        c = check_folder(d);
        // An unreadable list is an error, an unreadable page just a warning. The extra parentheses
        // keep the macro from splitting its arguments at the comma inside the braces.
        QCOMPARE(summary(c.findings), (QStringList{u"E:cannot_read:0"_qs, u"W:cannot_read:0"_qs}));
        QVERIFY(c.first_error().contains(QDir(d).filePath(u"list.txt"_qs)));
        write(d + u"/list.txt"_qs, gbk(kGoodList));
        write(d + u"/pic_show.html"_qs, kGoodPage.toUtf8());
        c = check_folder(d);
        // Each file is decoded by itself: the GBK list is reported, the UTF-8 page beside it is
        // not.
        QCOMPARE(summary(c.findings), QStringList{u"W:read_as_gb18030:2"_qs});
        QVERIFY(!c.has_error());
        QCOMPARE(*c.list.text, kGoodList);
        QCOMPARE(*c.page.text, kGoodPage);
    }

    // The content that ships with the server passes without a word.
    void shipped_content_is_clean()
    {
        // The build must define the macro as a string literal, because QStringLiteral needs one at
        // compile time.
        const ContentCheck c = check_folder(QStringLiteral(VELMORA_SERVER_CONTENT));
        QStringList lines;
        for (const Finding& f : c.findings)
            lines << f.line_text();
        // The joined lines become the failure message, so one run shows every finding.
        QVERIFY2(c.findings.isEmpty(), qPrintable(lines.join(u'\n')));
    }
};

QTEST_GUILESS_MAIN(TestContentCheck)
#include "tst_content_check.moc"
