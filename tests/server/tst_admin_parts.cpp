// The console's pieces on their own: form and cookie reading, escaping, the password
// hash, tokens, the charts and the reading and checking of content files.
#include "admin/auth.h"
#include "admin/charts.h"
#include "admin/content.h"
#include "admin/content_watch.h"
#include "admin/web.h"

#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

using namespace velmora::server::admin;

class TestAdminParts : public QObject {
    Q_OBJECT

private slots:
    void form_fields_data()
    {
        QTest::addColumn<QByteArray>("encoded");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::newRow("plain") << QByteArray("a=1&b=2") << u"b"_qs << u"2"_qs;
        QTest::newRow("plus is blank") << QByteArray("q=a+b") << u"q"_qs << u"a b"_qs;
        QTest::newRow("utf-8") << QByteArray("q=%E8%AF%8D") << u"q"_qs << u"词"_qs;
        // '+' has to become a blank before the percent codes are decoded. In the other order %2B
        // would first turn into '+' and then into a blank.
        QTest::newRow("encoded plus") << QByteArray("q=%2B") << u"q"_qs << u"+"_qs;
        // A repeated name cannot replace the value that came first.
        QTest::newRow("first wins") << QByteArray("csrf=a&csrf=b") << u"csrf"_qs << u"a"_qs;
        QTest::newRow("no value") << QByteArray("flag") << u"flag"_qs << QString();
        QTest::newRow("empty pieces") << QByteArray("&&a=1&") << u"a"_qs << u"1"_qs;
        // The split is at the first '='; later ones belong to the value.
        QTest::newRow("equals in value") << QByteArray("a=b=c") << u"a"_qs << u"b=c"_qs;
        QTest::newRow("NUL kept") << QByteArray("n=a%00b") << u"n"_qs << u"a\0b"_qs;
    }
    void form_fields()
    {
        QFETCH(QByteArray, encoded);
        QFETCH(QString, name);
        QFETCH(QString, value);
        const auto f = parse_form(encoded);
        // value() gives an empty string for a missing name too, so the row "no value" needs this
        // check to show that the field is there.
        QVERIFY(f.contains(name));
        QCOMPARE(f.value(name), value);
    }

    void cookies_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("alone") << QByteArray("velmora_console=abc") << QByteArray("abc");
        QTest::newRow("among others")
            << QByteArray("x=1; velmora_console=abc; y=2") << QByteArray("abc");
        // The name has to match as a whole: it does occur in this header, but after an 'x', so it
        // is part of another cookie's name.
        QTest::newRow("prefix of another") << QByteArray("xvelmora_console=abc") << QByteArray();
        QTest::newRow("absent") << QByteArray("x=1") << QByteArray();
        QTest::newRow("empty header") << QByteArray() << QByteArray();
    }
    void cookies()
    {
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, value);
        // A cookie that is absent gives an empty value, not an error.
        QCOMPARE(cookie_value(header, "velmora_console"), value);
    }

    void escaping_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("markup") << u"<img src=x onerror=alert(1)>"_qs
                                << u"&lt;img src=x onerror=alert(1)&gt;"_qs;
        // Both kinds of quote are escaped, so the result can stand in an attribute written with
        // either.
        QTest::newRow("attribute break")
            << u"\" onclick='x'"_qs << u"&quot; onclick=&#39;x&#39;"_qs;
        // Text that already looks like an entity is escaped again, so the reader sees the "&lt;"
        // that was typed and not a '<'.
        QTest::newRow("entity") << u"&lt;"_qs << u"&amp;lt;"_qs;
        QTest::newRow("chinese") << u"关键词"_qs << u"关键词"_qs;
    }
    void escaping()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(html_escape(in), out);
    }

    void password_hash()
    {
        const QString hash = hash_password(u"十个字符以上的密码"_qs);
        // The algorithm is named in the hash string itself, so verify_password needs nothing but
        // that string and the password.
        QVERIFY2(hash.startsWith(u"$argon2id$"), qPrintable(hash));
        QVERIFY(verify_password(hash, u"十个字符以上的密码"_qs));
        QVERIFY(!verify_password(hash, u"十个字符以上的密"_qs));
        QVERIFY(!verify_password(hash, QString()));
        // An empty hash matches nothing, not even an empty password; like the malformed hash below
        // it gives false.
        QVERIFY(!verify_password(QString(), QString()));
        QVERIFY(!verify_password(u"not a hash"_qs, u"x"_qs));
        // Salted: the same password hashes differently each time.
        QVERIFY(hash_password(u"十个字符以上的密码"_qs) != hash);
    }

    void tokens()
    {
        const QByteArray a = random_token();
        QCOMPARE(a.size(), 64);
        QVERIFY(a != random_token());
        QVERIFY(same_token(a, QByteArray(a)));
        QVERIFY(!same_token(a, a.left(63)));
        // Two empty tokens are not the same token. Otherwise a request without one would match a
        // session that has none.
        QVERIFY(!same_token(QByteArray(), QByteArray()));
    }

    // The results are 1, 2 or 5 times a power of ten, the next one not below the input: 11 gives
    // 20 and 201 gives 500, while 200 is already round and stays. 0 gives 1, so the result can be
    // divided by.
    void round_numbers_data()
    {
        QTest::addColumn<qint64>("in");
        QTest::addColumn<qint64>("out");
        QTest::newRow("0") << qint64(0) << qint64(1);
        QTest::newRow("1") << qint64(1) << qint64(1);
        QTest::newRow("3") << qint64(3) << qint64(5);
        QTest::newRow("7") << qint64(7) << qint64(10);
        QTest::newRow("11") << qint64(11) << qint64(20);
        QTest::newRow("200") << qint64(200) << qint64(200);
        QTest::newRow("201") << qint64(201) << qint64(500);
    }
    void round_numbers()
    {
        QFETCH(qint64, in);
        QFETCH(qint64, out);
        QCOMPARE(round_up(in), out);
    }

    // Well-formed XML whatever the labels hold, bars in proportion.
    void charts_are_well_formed()
    {
        // The first label would break the XML if it were not escaped. The second holds
        // placeholders as QString::arg uses them, which must not be filled with other values. The
        // third has the value 0.
        const std::vector<std::pair<QString, qint64>> points = {
            {u"<b>&"_qs, 5}, {u"%1 %2"_qs, 10}, {u"新订单"_qs, 0}};
        for (const QString& svg :
             {bar_chart_svg(u"标题 <x>"_qs, points), row_chart_svg(u"标题 <x>"_qs, points),
              row_chart_svg(u"空"_qs, {}), bar_chart_svg(u"空"_qs, {})}) {
            QXmlStreamReader xml(svg);
            QStringList texts;
            QList<double> heights;
            // atEnd() also becomes true on a parse error, so the loop ends on malformed input, and
            // hasError() after it tells the two cases apart.
            while (!xml.atEnd()) {
                if (xml.readNext() == QXmlStreamReader::StartElement) {
                    // readElementText would raise an error at a child element by default; with
                    // IncludeChildElements its text is added to the rest.
                    if (xml.name() == u"text")
                        texts << xml.readElementText(QXmlStreamReader::IncludeChildElements);
                    else if (xml.name() == u"rect")
                        heights << xml.attributes().value(u"height"_qs).toDouble();
                }
            }
            QVERIFY2(!xml.hasError(), qPrintable(xml.errorString() + u": "_qs + svg));
            QVERIFY(texts.contains(u"标题 <x>"_qs) || texts.contains(u"空"_qs));
            if (svg.startsWith(u"<svg") && svg.contains(u"标题") && heights.size() == 3 &&
                heights[0] != 18) {
                QVERIFY(texts.contains(u"<b>&"_qs));
                // The values are 5, 10 and 0, so the second bar is twice as high as the first and
                // the third has no height.
                QCOMPARE(heights[1], heights[0] * 2);
                QCOMPARE(heights[2], 0.0);
            }
        }
    }

    void list_preview_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("ad3");
        QTest::addColumn<QString>("link1");
        QTest::addColumn<QString>("address1");
        QTest::addColumn<bool>("upgrade");
        // A link's caption ends at the first [*] and its address at the second; the "x" after that
        // is ignored.
        QTest::newRow("full") << u"[ok][biaoti]T[biaoti][wz3]三[wz3][n1]C[*]http://a/[*]x[n1]"_qs
                              << u"T"_qs << u"三"_qs << u"C"_qs << u"http://a/"_qs << false;
        // Without its closing tag the title takes in the rest of the text, including [wz3]. That
        // tag is still found on its own, so its "x" appears in both fields.
        QTest::newRow("tag once runs to the end") << u"[ok][biaoti]T [wz3]x"_qs << u"T [wz3]x"_qs
                                                  << u"x"_qs << QString() << QString() << false;
        QTest::newRow("one separator") << u"[n1]C[*]http://b/[n1]"_qs << QString() << QString()
                                       << u"C"_qs << u"http://b/"_qs << false;
        QTest::newRow("no separator")
            << u"[n1]C[n1]"_qs << QString() << QString() << u"C"_qs << u"<none>"_qs << false;
        QTest::newRow("not trimmed") << u"[biaoti] T [biaoti]"_qs << u" T "_qs << QString()
                                     << QString() << QString() << false;
        // 20170827 asks for an upgrade and 20170826, in the next row, does not: the version has to
        // be greater, not equal.
        QTest::newRow("newer version") << u"[banben]20170827[banben]"_qs << QString() << QString()
                                       << QString() << QString() << true;
        QTest::newRow("same version") << u"[banben]20170826[banben]"_qs << QString() << QString()
                                      << QString() << QString() << false;
    }
    void list_preview()
    {
        QFETCH(QString, list);
        QFETCH(QString, title);
        QFETCH(QString, ad3);
        QFETCH(QString, link1);
        QFETCH(QString, address1);
        QFETCH(bool, upgrade);
        const ListPreview p = preview_list(list);
        // value_or makes a missing title and an empty one look alike, so rows without a title can
        // simply give an empty string.
        QCOMPARE(p.title.value_or(QString()), title);
        // The array counts from 0, so [wz3] is found at index 2.
        QCOMPARE(p.ads[2].value_or(QString()), ad3);
        QVERIFY(!p.ads[0]);
        QCOMPARE(p.links[0] ? p.links[0]->caption : QString(), link1);
        if (address1 == u"<none>")
            QVERIFY(!p.links[0]->address);
        else if (p.links[0])
            QCOMPARE(p.links[0]->address.value_or(QString()), address1);
        QCOMPARE(p.upgrade, upgrade);
    }

    void checks_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("found"); // "kind:code@line"
        QTest::newRow("shipped list") << u"list.txt"_qs << read(u"list.txt"_qs) << QStringList();
        QTest::newRow("shipped page")
            << u"pic_show.html"_qs << read(u"pic_show.html"_qs) << QStringList();
        QTest::newRow("no marker") << u"list.txt"_qs << QByteArray("[biaoti]a[biaoti]")
                                   << QStringList{u"error:no_ok@0"_qs};
        QTest::newRow("GBK") << u"list.txt"_qs << QByteArray("[ok]\xC4\xE3")
                             << QStringList{u"warning:read_as_gb18030@1"_qs};
        QTest::newRow("neither UTF-8 nor GBK") << u"list.txt"_qs << QByteArray("[ok]\n\xFF\xFE")
                                               << QStringList{u"error:not_text@2"_qs};
        QTest::newRow("outside GBK")
            << u"pic_show.html"_qs << QString(u"<p>a\nb😀\n"_qs).toUtf8()
            << QStringList{u"warning:page_not_html@0"_qs, u"error:not_in_codepage@2"_qs};
        // The client carries on: the button keeps its caption and opens nothing.
        QTest::newRow("link without address") << u"list.txt"_qs << QByteArray("[ok]\n\n[n1]x[n1]")
                                              << QStringList{u"warning:link_no_separator@3"_qs};
        QTest::newRow("empty link") << u"list.txt"_qs << QByteArray("[ok]\n[n2][n2]")
                                    << QStringList{u"warning:link_empty@2"_qs};
        QTest::newRow("tag once") << u"list.txt"_qs << QByteArray("[ok]\n[news]x")
                                  << QStringList{u"error:unclosed_shown_tag@2"_qs};
        QTest::newRow("upgrade without address")
            << u"list.txt"_qs << QByteArray("[ok]\n[banben]20991231[banben]")
            << QStringList{u"warning:upgrade_forced@2"_qs, u"error:upgrade_no_address@2"_qs};
        QTest::newRow("upgrade to an address without //")
            << u"list.txt"_qs
            << QByteArray("[ok]\n[banben]20991231[banben][shengji]http:dl[shengji]")
            << QStringList{u"warning:upgrade_forced@2"_qs, u"error:upgrade_no_address@2"_qs};
        QTest::newRow("html needs no marker")
            << u"pic_show.html"_qs << QByteArray("<html><p>x</p></html>") << QStringList();
    }
    void checks()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, found);
        QStringList got;
        for (const Finding& f : check_content(file, bytes)) {
            got << QStringLiteral("%1:%2@%3").arg(f.kind, f.code).arg(f.line);
            QCOMPARE(f.file, file);
            QVERIFY(!finding_text(f).contains(f.code)); // every code of ours has its text
            QVERIFY(!finding_text(f).contains(u'%'));
        }
        QCOMPARE(got, found);
    }

    // The server's check, as the console shows it: its kinds and arguments, each code with
    // a Chinese text of its own.
    void server_check_in_chinese_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("utf8");
        QTest::addColumn<QString>("finding");
        QTest::newRow("no marker") << u"list.txt"_qs << QByteArray("[biaoti]a[biaoti]\n")
                                   << u"list.txt 整个文件 错误：缺少标记 [ok]"_qs;
        QTest::newRow("link without address")
            << u"list.txt"_qs << QByteArray("[ok]\n[n1]x[n1]\n")
            << u"list.txt 第 2 行 提示：链接按钮 [n1] 缺少“[*]”和地址"_qs;
        QTest::newRow("tag case")
            << u"list.txt"_qs << QByteArray("[ok]\n[Biaoti]x[Biaoti]\n")
            << u"第 2 行 提示：标签 [Biaoti] 大小写不对，客户端只认 [biaoti]"_qs;
    }
    void server_check_in_chinese()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, utf8);
        QFETCH(QString, finding);
        QStringList texts;
        for (const Finding& f : server_check(file, utf8)) {
            texts << finding_text(f);
            // These words begin the general text for unknown codes, so each code the server's
            // check gives here must have a text of its own.
            QVERIFY2(!finding_text(f).contains(u"检查未通过"), qPrintable(finding_text(f)));
        }
        // The input may lead to further findings, so the expected text need only be among them.
        QVERIFY2(texts.join(u'\n').contains(finding), qPrintable(texts.join(u'\n')));
    }

    void finding_texts_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("text");
        QTest::newRow("arguments in order")
            << u"extra_tag"_qs << QStringList{u"[news]"_qs, u"3"_qs} << 4
            << u"list.txt 第 4 行 错误：标签 [news] 出现了 3 次，客户端只读前两个之间的内容"_qs;
        // The argument looks like a placeholder itself. It must appear as it is and not be taken
        // for a place to fill in.
        QTest::newRow("an argument holding %2")
            << u"unknown_tag"_qs << QStringList{u"[%2]"_qs} << 1
            << u"list.txt 第 1 行 错误：客户端不认识标签 [%2]"_qs;
        QTest::newRow("whole file")
            << u"no_ok"_qs << QStringList() << 0
            << u"list.txt 整个文件 错误：缺少标记 [ok]，客户端会认为此服务器无应答"_qs;
        // A code without a text still gives a usable message, with the code and its arguments in
        // it.
        QTest::newRow("unknown code") << u"brand_new"_qs << QStringList{u"x"_qs} << 2
                                      << u"list.txt 第 2 行 错误：检查未通过（brand_new）x"_qs;
    }
    void finding_texts()
    {
        QFETCH(QString, code);
        QFETCH(QStringList, args);
        QFETCH(int, line);
        QFETCH(QString, text);
        QCOMPARE(finding_text({u"list.txt"_qs, line, u"error"_qs, code, args}), text);
    }

    void atomic_save()
    {
        QTemporaryDir dir;
        QString error;
        QVERIFY(save_atomically(dir.path(), u"list.txt"_qs, "one", &error));
        // The second save meets an existing file and must replace its content, not fail or append.
        QVERIFY(save_atomically(dir.path(), u"list.txt"_qs, "two", &error));
        QFile f(dir.filePath(u"list.txt"_qs));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("two"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
        // A folder that is not there: an error named, nothing half-written.
        QVERIFY(!save_atomically(dir.filePath(u"none"_qs), u"list.txt"_qs, "x", &error));
        QVERIFY(!error.isEmpty());
    }

    // A save by rename, a write in place and a removal are each seen once; a folder left
    // alone says nothing.
    void watch_sees_every_kind_of_change()
    {
        QTemporaryDir dir;
        // Written before the watch starts, so it belongs to the state the watch begins with.
        // pic_show.html does not exist yet, so its creation below is the change.
        save_atomically(dir.path(), u"list.txt"_qs, "a", nullptr);
        // Atomic, so that the callback may also count from a thread other than the test's.
        std::atomic<int> seen{0};
        velmora::server::ContentWatch watch(dir.path(), {u"list.txt"_qs, u"pic_show.html"_qs}, 10,
                                            [&seen] { ++seen; });
        QTest::qWait(50);
        QCOMPARE(seen.load(), 0);
        QVERIFY(save_atomically(dir.path(), u"list.txt"_qs, "b", nullptr));
        QTRY_COMPARE_WITH_TIMEOUT(seen.load(), 1, 2000);
        {
            // The block ends before the wait, so the file is closed and its bytes are written.
            // Creating and filling it count as one change.
            QFile f(dir.filePath(u"pic_show.html"_qs));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("<p>");
        }
        QTRY_COMPARE_WITH_TIMEOUT(seen.load(), 2, 2000);
        QVERIFY(QFile::remove(dir.filePath(u"list.txt"_qs)));
        QTRY_COMPARE_WITH_TIMEOUT(seen.load(), 3, 2000);
        // QTRY_COMPARE returns as soon as the number is reached. This further wait gives a second
        // call for the same change time to show itself.
        QTest::qWait(50);
        QCOMPARE(seen.load(), 3);
    }

    // The pictures folder: a picture added, copied over another in place (the folder's own
    // time stays), and removed, each seen (a copy written in two steps may be seen twice),
    // and nothing seen while nothing changes.
    void watch_sees_a_folder_of_pictures()
    {
        QTemporaryDir dir;
        const QString pictures = dir.filePath(u"pictures"_qs);
        QVERIFY(QDir().mkpath(pictures));
        auto put = [&](const char* bytes) {
            QFile f(pictures + u"/logo.png"_qs);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(bytes);
        };
        put("one");
        std::atomic<int> seen{0};
        velmora::server::ContentWatch watch(dir.path(), {u"list.txt"_qs, u"pictures"_qs}, 10,
                                            [&seen] { ++seen; });
        QTest::qWait(50);
        QCOMPARE(seen.load(), 0);
        // Each step is seen, then the watch settles: no change is reported twice later.
        int was = 0;
        const auto step_is_seen = [&seen, &was] {
            const bool changed = QTest::qWaitFor([&] { return seen.load() > was; }, 2000);
            QTest::qWait(100);
            was = seen.load();
            return changed;
        };
        QVERIFY(QFile::copy(pictures + u"/logo.png"_qs, pictures + u"/other.png"_qs));
        QVERIFY(step_is_seen());
        put("two, longer");
        QVERIFY(step_is_seen());
        QVERIFY(QFile::remove(pictures + u"/other.png"_qs));
        QVERIFY(step_is_seen());
        QTest::qWait(100);
        QCOMPARE(seen.load(), was);
    }

private:
    // Under plain private, not private slots, so QTest does not take it for a test. A file that
    // cannot be opened gives an empty array.
    static QByteArray read(const QString& name)
    {
        QFile f(QStringLiteral(VELMORA_SERVER_CONTENT "/") + name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

QTEST_GUILESS_MAIN(TestAdminParts)
#include "tst_admin_parts.moc"
