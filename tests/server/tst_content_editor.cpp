// The console's editor of the content files: it reads a file as the server does, says in
// which encoding, and saves the text back in that encoding byte for byte, or refuses a save
// that would lose a character, naming its line.
#include "admin/content.h"

#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

using namespace velmora::server;
using namespace velmora::server::admin;

namespace {

QByteArray gbk(const QString& text)
{
    QStringEncoder enc("GBK");
    return enc.encode(text);
}

// The text area's text as a browser posts it: every line end CR LF.
QString as_posted(const QString& text)
{
    QString t = text;
    return t.replace(u"\n"_qs, u"\r\n"_qs);
}

const QString kList = QStringLiteral("[ok]\n[biaoti]百度关键词排名，七天上首页[biaoti]\n"
                                     "[news]欢迎！请填写真实的QQ邮箱。[news]\n"
                                     "[n1]客服[*]https://www.example.com/kf/[*][n1]\n");

} // namespace

class TestContentEditor : public QObject {
    Q_OBJECT

private slots:
    // Read, shown, posted back unchanged, saved: the same bytes as before.
    void round_trip_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("format"); // as the page carries it
        QTest::addColumn<QString>("reading");
        QTest::newRow("GBK") << u"list.txt"_qs << gbk(kList) << u"gbk"_qs << u"GBK"_qs;
        QTest::newRow("GBK from Notepad, CR LF")
            << u"list.txt"_qs << gbk(as_posted(kList)) << u"gbk,crlf"_qs << u"GBK"_qs;
        QTest::newRow("UTF-8") << u"list.txt"_qs << kList.toUtf8() << u"utf-8"_qs << u"UTF-8"_qs;
        QTest::newRow("UTF-8 with a byte-order mark, CR LF")
            << u"list.txt"_qs << QByteArray("\xEF\xBB\xBF") + as_posted(kList).toUtf8()
            << u"utf-8-bom,crlf"_qs << u"UTF-8"_qs;
        // GBK bytes that are valid UTF-8 as well: the server reads them as GBK, so does the
        // editor, and the save stays GBK.
        QTest::newRow("short GBK that is UTF-8 too")
            << u"list.txt"_qs << gbk(u"[ok]\n[biaoti]小[biaoti]\n[news]通知[news]\n"_qs)
            << u"gbk"_qs << u"UTF-8"_qs;
        QTest::newRow("showcase page in GBK")
            << u"pic_show.html"_qs << gbk(u"<html><body>成功案例</body></html>\r\n"_qs)
            << u"gbk,crlf"_qs << u"GBK"_qs;
        QTest::newRow("empty file") << u"list.txt"_qs << QByteArray() << u"utf-8"_qs << u"UTF-8"_qs;
    }
    void round_trip()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, format);
        QFETCH(QString, reading);
        const EditorText e = read_for_editor(file, bytes);
        QVERIFY(e.text);
        QVERIFY(!e.text->contains(u'\r'));
        QVERIFY(!e.text->contains(QChar(0xFFFD)));
        QCOMPARE(format_field(e.format), format);
        QVERIFY2(e.reading.contains(reading), qPrintable(e.reading));
        const std::optional<FileFormat> carried = parse_format_field(format_field(e.format));
        QVERIFY(carried);
        const SaveBytes saved = encode_for_save(as_posted(*e.text), *carried);
        QVERIFY2(saved.bytes, qPrintable(saved.refusal));
        QCOMPARE(*saved.bytes, bytes);
    }

    // The operator may turn a GBK file into UTF-8; the text is the same for the server.
    void gbk_saved_as_utf8()
    {
        const EditorText e = read_for_editor(u"list.txt"_qs, gbk(kList));
        QVERIFY(e.text);
        FileFormat f = e.format;
        f.encoding = content::Encoding::Utf8;
        const SaveBytes saved = encode_for_save(*e.text, f);
        QVERIFY2(saved.bytes, qPrintable(saved.refusal));
        QCOMPARE(*saved.bytes, kList.toUtf8());
    }

    // Each refusal names the line (in the message too) and the character.
    void refused_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("named");
        // The old editor's reading of a GBK file: replacement characters where the
        // ideographs were.
        QTest::newRow("GBK read as UTF-8")
            << QString::fromUtf8(gbk(kList)) << u"gbk"_qs << 2 << u"U+FFFD"_qs;
        QTest::newRow("replacement character, UTF-8")
            << u"[ok]\n\n[news]a\uFFFDb[news]"_qs << u"utf-8"_qs << 3 << u"U+FFFD"_qs;
        QTest::newRow("emoji, GBK")
            << u"[ok]\n[news]好😀[news]"_qs << u"gbk"_qs << 2 << u"“😀”（U+1F600）"_qs;
        QTest::newRow("emoji, UTF-8")
            << u"[ok]\n[news]好😀[news]"_qs << u"utf-8"_qs << 2 << u"“😀”（U+1F600）"_qs;
        QTest::newRow("outside the code page, CR LF")
            << u"[ok]\r\n[wz1]a[wz1]\r\n[wz2]한[wz2]"_qs << u"gbk,crlf"_qs << 3 << u"U+D55C"_qs;
        QTest::newRow("half a surrogate pair")
            << (u"[ok]\n[news]"_qs + QChar(0xD83D) + u"[news]"_qs) << u"utf-8"_qs << 2
            << u"U+D83D"_qs;
        // Cyrillic in UTF-8 is these bytes in GBK: the server would read "小".
        QTest::newRow("UTF-8 the server would read as GBK")
            << u"[ok]\n[biaoti]С[biaoti]\n"_qs << u"utf-8"_qs << 2 << u"GBK"_qs;
    }
    void refused()
    {
        QFETCH(QString, text);
        QFETCH(QString, format);
        QFETCH(int, line);
        QFETCH(QString, named);
        const std::optional<FileFormat> f = parse_format_field(format);
        QVERIFY(f);
        const SaveBytes saved = encode_for_save(text, *f);
        QVERIFY(!saved.bytes);
        QCOMPARE(saved.line, line);
        QVERIFY2(saved.refusal.contains(QStringLiteral("第 %1 行").arg(line)),
                 qPrintable(saved.refusal));
        QVERIFY2(saved.refusal.contains(named), qPrintable(saved.refusal));
        QVERIFY2(saved.refusal.startsWith(u"未保存"), qPrintable(saved.refusal));
    }

    // The pin of content-encoding holds for the editor as for the server.
    void pinned()
    {
        const QByteArray shortGbk = gbk(u"[ok]\n[biaoti]小[biaoti]\n"_qs);
        EditorText e = read_for_editor(u"list.txt"_qs, shortGbk, u"utf-8"_qs);
        QVERIFY(e.text);
        QCOMPARE(format_field(e.format), u"utf-8"_qs);
        QVERIFY2(e.reading.contains(u"content-encoding"), qPrintable(e.reading));
        QCOMPARE(*e.text, QString::fromUtf8(shortGbk));

        e = read_for_editor(u"list.txt"_qs, gbk(kList), u"utf-8"_qs);
        QVERIFY(!e.text);
        QCOMPARE(e.findings.size(), size_t(1));
        QCOMPARE(e.findings[0].code, u"not_pinned_encoding"_qs);
        QVERIFY(has_error(e.findings));

        e = read_for_editor(u"list.txt"_qs, kList.toUtf8(), u"latin1"_qs);
        QVERIFY(!e.text);
        QCOMPARE(e.findings[0].code, u"bad_encoding"_qs);

        // The check of a save reads as the server will.
        const QByteArray utf8NotGbk("[ok]\n\xE4\xBD\xA0\n");
        QVERIFY(!has_error(server_check(u"list.txt"_qs, utf8NotGbk)));
        std::vector<Finding> found = server_check_as(u"gbk"_qs)(u"list.txt"_qs, utf8NotGbk);
        QVERIFY(has_error(found));
        QCOMPARE(found[0].code, u"not_pinned_encoding"_qs);
        found = server_check_as(u"latin1"_qs)(u"list.txt"_qs, kList.toUtf8());
        QCOMPARE(found.size(), size_t(1));
        QCOMPARE(found[0].code, u"bad_encoding"_qs);

        // Saved as GBK under a UTF-8 pin, the server would read other characters.
        const SaveBytes saved = encode_for_save(kList, *parse_format_field(u"gbk"_qs), u"utf-8"_qs);
        QVERIFY(!saved.bytes);
        QCOMPARE(saved.line, 1);
    }

    void format_fields_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("label");
        QTest::newRow("gbk") << u"gbk"_qs << true << u"GBK"_qs;
        QTest::newRow("gbk, crlf") << u"gbk,crlf"_qs << true << u"GBK，CR LF 换行"_qs;
        QTest::newRow("utf-8") << u"utf-8"_qs << true << u"UTF-8"_qs;
        QTest::newRow("utf-8 with mark") << u"utf-8-bom"_qs << true << u"UTF-8（带 BOM）"_qs;
        QTest::newRow("unknown") << u"latin1"_qs << false << QString();
        QTest::newRow("empty") << QString() << false << QString();
        QTest::newRow("crlf alone") << u",crlf"_qs << false << QString();
    }
    void format_fields()
    {
        QFETCH(QString, field);
        QFETCH(bool, valid);
        QFETCH(QString, label);
        const std::optional<FileFormat> f = parse_format_field(field);
        QCOMPARE(bool(f), valid);
        if (!f)
            return;
        QCOMPARE(format_field(*f), field);
        QCOMPARE(format_label(*f), label);
    }
};

QTEST_GUILESS_MAIN(TestContentEditor)
#include "tst_content_editor.moc"
