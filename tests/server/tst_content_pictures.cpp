// The showcase page's pictures: a type is what the bytes prove, a name stays inside the
// folder, a size stays under the setting; the service serves them with their type and a
// validator, the check warns about a picture the page names that is not there, and the
// console's upload form is read as a browser sends it.
#include "admin/multipart.h"
#include "file_io.h"
#include "server_fixture.h"
#include "service/content_check.h"
#include "service/pictures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

namespace content = velmora::server::content;
using content::PictureType;
using content::SaveOutcome;

// Runs the picture functions at three levels: on bare bytes, on a temporary folder, and over HTTP
// against a TestServer. A slot ending in _data fills a table, and Qt runs the slot of the same
// name once per row, with the columns fetched by name. The constants from here on are short
// made-up files: a real signature, then filler, which is enough because the type is read from the
// leading bytes. Tests that touch the disk make their own QTemporaryDir, so no row depends on
// another. In the HTTP tests a change on disk reaches requests only after reload_content().
const QByteArray kPng = QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + QByteArray(40, 'p');
// The length is passed because the literal holds NUL bytes; without it the array would end after
// the fourth byte, at the first NUL.
const QByteArray kJpeg = QByteArray("\xff\xd8\xff\xe0\0\x10JFIF\0", 11) + QByteArray(40, 'j');
const QByteArray kGif87 = QByteArray("GIF87a") + QByteArray(20, 'g');
const QByteArray kGif89 = QByteArray("GIF89a") + QByteArray(20, 'g');
// Bytes 0 to 3 are RIFF, 4 to 7 a length and 8 to 11 the kind, so a reader needs at least 12 bytes
// to tell WebP from other RIFF files.
const QByteArray kWebp = QByteArray("RIFF\x20\0\0\0WEBPVP8 ", 16) + QByteArray(20, 'w');

using test_files::read;
using test_files::write;

// A GET with the header fields given, as a browser revalidating its cache sends it.
test_http::Result get(int port, const std::string& path, const std::string& fields = {})
{
    // Written on a raw socket so that the path and the header fields go out exactly as given, with
    // an escape such as %2F left as it is.
    const int fd = test_http::connect_to(port);
    if (fd < 0)
        return std::nullopt;
    // Stays empty if sending fails, so callers check the result before they read a status from it.
    test_http::Result r;
    std::string buffer;
    // The fields are pasted in between two header lines, so a non-empty value must end in \r\n or
    // it would run into the Connection line.
    if (test_http::send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields +
                                    "Connection: close\r\n\r\n"))
        r = test_http::read_reply(fd, buffer);
    ::close(fd);
    return r;
}

// Joins ready-made parts into a multipart body. A part brings its own header lines and the blank
// line after them; only the delimiters are added here. With close set to false the body stops
// after the last part, like an upload that was cut off.
QByteArray form_body(const QByteArray& boundary, const QList<QByteArray>& parts, bool close = true)
{
    QByteArray out;
    // The \r\n after a part belongs to the next delimiter and not to the part's data, so a parser
    // has to take off exactly that one line end.
    for (const QByteArray& p : parts)
        out += "--" + boundary + "\r\n" + p + "\r\n";
    return close ? out + "--" + boundary + "--\r\n" : out;
}

} // namespace

class TestContentPictures : public QObject {
    Q_OBJECT

private slots:
    // Rows pair bytes with the type they prove. The refused ones are near misses: markup,
    // signatures that stop too early, and relatives of an accepted format.
    void type_from_bytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("type"); // -1: refused
        QTest::newRow("png") << kPng << int(PictureType::Png);
        QTest::newRow("jpeg") << kJpeg << int(PictureType::Jpeg);
        QTest::newRow("gif87a") << kGif87 << int(PictureType::Gif);
        QTest::newRow("gif89a") << kGif89 << int(PictureType::Gif);
        QTest::newRow("webp") << kWebp << int(PictureType::Webp);
        QTest::newRow("html renamed") << QByteArray("<html><script>alert(1)</script>") << -1;
        QTest::newRow("svg renamed")
            << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"alert(1)\"/>") << -1;
        // One byte short of the eight-byte PNG signature, so a match on just the letters PNG would
        // wrongly pass.
        QTest::newRow("png signature cut short") << kPng.left(7) << -1;
        // WAVE sound uses the same RIFF container, so the first four bytes alone do not decide;
        // the kind at byte 8 does.
        QTest::newRow("riff but wave") << QByteArray("RIFF\x20\0\0\0WAVEfmt ", 16) << -1;
        // Eleven bytes end inside the kind, so the length has to be checked before bytes 8 to 11
        // are compared.
        QTest::newRow("riff cut before its kind") << QByteArray("RIFF\x20\0\0\0WEB", 11) << -1;
        QTest::newRow("gif of another version") << QByteArray("GIF88a....") << -1;
        QTest::newRow("empty") << QByteArray() << -1;
    }
    void type_from_bytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, type);
        const std::optional<PictureType> t = content::picture_type(bytes);
        // An empty optional is turned into -1, so one int column covers both the accepted and the
        // refused rows.
        QCOMPARE(t ? int(*t) : -1, type);
    }

    // Rows give a stem, the bytes and a size limit, with the outcome and the file name expected.
    // An empty stored name means that no file may be left behind.
    void save_data()
    {
        QTest::addColumn<QString>("stem");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("max");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("stored"); // the file made in pictures/
        // 1 MiB, far above the samples of at most 56 bytes, so size plays no part in the rows that
        // use it.
        const qint64 big = 1 << 20;
        // The longest stem accepted; the limit counts the stem without its extension, so the
        // stored name below has 68 characters.
        const QString longest(64, u'a');
        QTest::newRow("png") << "logo" << kPng << big << int(SaveOutcome::Saved) << "logo.png";
        // The extension comes from the detected type and not from the caller, and JPEG is stored
        // under the one spelling jpg.
        QTest::newRow("jpeg takes jpg")
            << "photo" << kJpeg << big << int(SaveOutcome::Saved) << "photo.jpg";
        QTest::newRow("gif") << "a_1-b" << kGif89 << big << int(SaveOutcome::Saved) << "a_1-b.gif";
        QTest::newRow("webp") << "w" << kWebp << big << int(SaveOutcome::Saved) << "w.webp";
        // Without this step the result would be logo.png.png, or a refusal because of the dot.
        QTest::newRow("the type's extension is dropped")
            << "logo.png" << kPng << big << int(SaveOutcome::Saved) << "logo.png";
        QTest::newRow("jpeg's long extension is dropped")
            << "photo.jpeg" << kJpeg << big << int(SaveOutcome::Saved) << "photo.jpg";
        // Only an extension that fits the detected type is taken off. Here the bytes are PNG, so
        // .gif stays in the stem, and a dot is not allowed there.
        QTest::newRow("another type's extension is no name")
            << "logo.gif" << kPng << big << int(SaveOutcome::BadName) << "";
        QTest::newRow("64 characters")
            << longest << kPng << big << int(SaveOutcome::Saved) << longest + u".png"_qs;
        QTest::newRow("65 characters")
            << longest + u'a' << kPng << big << int(SaveOutcome::BadName) << "";
        QTest::newRow("upper case") << "Logo" << kPng << big << int(SaveOutcome::BadName) << "";
        // Joined to the pictures folder unchecked, this stem would name list.png one level up,
        // beside the site's own files.
        QTest::newRow("a path") << "../list" << kPng << big << int(SaveOutcome::BadName) << "";
        QTest::newRow("a folder") << "a/b" << kPng << big << int(SaveOutcome::BadName) << "";
        // Once the extension of its type is taken off, nothing is left to serve as a stem.
        QTest::newRow("hidden") << ".png" << kPng << big << int(SaveOutcome::BadName) << "";
        QTest::newRow("blank") << "a b" << kPng << big << int(SaveOutcome::BadName) << "";
        QTest::newRow("chinese") << "图片" << kPng << big << int(SaveOutcome::BadName) << "";
        QTest::newRow("no name") << "" << kPng << big << int(SaveOutcome::BadName) << "";
        // The limit is inclusive: kPng has 16 + 40 = 56 bytes and is saved with a maximum of 56.
        QTest::newRow("at the size limit")
            << "edge" << kPng << qint64(kPng.size()) << int(SaveOutcome::Saved) << "edge.png";
        // The same 56 bytes against a maximum of 55 are refused.
        QTest::newRow("one byte over")
            << "edge" << kPng << qint64(kPng.size() - 1) << int(SaveOutcome::TooLarge) << "";
        // The name would be fine for a PNG, so the outcome has to come from the bytes: Forged, not
        // BadName.
        QTest::newRow("html renamed .png")
            << "evil.png" << QByteArray("<html><body>x</body></html>") << big
            << int(SaveOutcome::Forged) << "";
        QTest::newRow("svg") << "evil" << QByteArray("<svg onload=alert(1)></svg>") << big
                             << int(SaveOutcome::Forged) << "";
        // No bytes prove no type either, yet the outcome is Empty and not Forged, so emptiness
        // must be told apart from an unknown type.
        QTest::newRow("empty file") << "e" << QByteArray() << big << int(SaveOutcome::Empty) << "";
    }
    // Saves into a fresh folder, then compares the outcome, the returned name and what is really
    // on disk, so a refusal that still wrote a listed file would fail.
    void save()
    {
        QFETCH(QString, stem);
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, max);
        QFETCH(int, outcome);
        QFETCH(QString, stored);
        QTemporaryDir dir;
        const content::SavedPicture s = content::save_picture(dir.path(), stem, bytes, max);
        QCOMPARE(int(s.outcome), outcome);
        // On a refusal the returned name must be empty, as the stored column is.
        QCOMPARE(s.name, stored);
        // Nothing but the stored picture appears anywhere, in the folder or beside it.
        const QStringList files = QDir(dir.path() + u"/pictures"_qs).entryList(QDir::Files);
        // Listing a folder that does not exist gives an empty list, so this holds for a refused
        // picture whether or not pictures/ was created.
        QCOMPARE(files, stored.isEmpty() ? QStringList() : QStringList{stored});
        // A stem such as ../list that got through would show up here, one level above pictures/.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
        if (!stored.isEmpty())
            QCOMPARE(read(dir.path() + u"/pictures/"_qs + stored), bytes);
    }

    // What the folder holds by hand: a file whose bytes are not what its name says is not
    // served, nor one with a name outside the set.
    void read_folder()
    {
        QTemporaryDir dir;
        write(dir.path() + u"/pictures/good.png"_qs, kPng);
        write(dir.path() + u"/pictures/fake.png"_qs, "<svg onload=alert(1)></svg>");
        // Both the bytes and the name are of accepted types, but they disagree, and that alone
        // keeps the file out.
        write(dir.path() + u"/pictures/jpeg-as.gif"_qs, kJpeg);
        // The bytes are a proper PNG; only the capital letter in the name rules it out.
        write(dir.path() + u"/pictures/Upper.png"_qs, kPng);
        write(dir.path() + u"/pictures/notes.txt"_qs, "text");
        // A file past the ceiling (sparse: no disk spent) is not read into memory.
        write(dir.path() + u"/pictures/huge.png"_qs, kPng);
        // Growing the file keeps its PNG signature and its name is allowed, so size is the only
        // reason left to skip it.
        QVERIFY(QFile::resize(dir.path() + u"/pictures/huge.png"_qs,
                              content::kPictureBytesCeiling + 1));
        const content::PictureFolder f = content::read_pictures(dir.path());
        QCOMPARE(f.pictures.keys(), QStringList{u"good.png"_qs});
        QStringList skipped;
        for (const content::SkippedPicture& s : f.skipped)
            skipped << s.file;
        // The order of the skipped list is not part of what is tested. Sorting compares code
        // units, so the capital U comes before the small letters.
        skipped.sort();
        QCOMPARE(skipped, (QStringList{u"Upper.png"_qs, u"fake.png"_qs, u"huge.png"_qs,
                                       u"jpeg-as.gif"_qs, u"notes.txt"_qs}));
        // The listing of names has to agree with the full read, fake and oversized files included.
        QCOMPARE(content::picture_names(dir.path()), QStringList{u"good.png"_qs});
        // Reading a single picture goes by its name directly, so it has to make the same checks of
        // bytes and size as the folder read.
        QVERIFY(!content::read_picture(dir.path(), u"fake.png"_qs));
        QVERIFY(!content::read_picture(dir.path(), u"huge.png"_qs));
        // This path leads back to a good picture that exists, so the refusal can only come from
        // the form of the name.
        QVERIFY(!content::read_picture(dir.path(), u"../pictures/good.png"_qs));
        QVERIFY(content::remove_picture(dir.path(), u"good.png"_qs));
        QVERIFY(!content::remove_picture(dir.path(), u"../list.txt"_qs));
    }

    // Paths are relative to /m/gjc2/. Where fields holds the word ETAG, served() puts in the real
    // validator of logo.png, which is not known until the server has answered once.
    void served_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("fields");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("type"); // of a 200
        QTest::newRow("png") << "pictures/logo.png"
                             << "" << 200 << "image/png";
        QTest::newRow("jpeg") << "pictures/photo.jpg"
                              << "" << 200 << "image/jpeg";
        QTest::newRow("gif") << "pictures/anim.gif"
                             << "" << 200 << "image/gif";
        QTest::newRow("webp") << "pictures/w.webp"
                              << "" << 200 << "image/webp";
        QTest::newRow("its validator") << "pictures/logo.png"
                                       << "If-None-Match: ETAG\r\n"
                                       << 304 << "";
        // The validator carries its own quotes, so W/ETAG becomes a weak tag such as W/"abc". It
        // must be found as the second entry of a list and match despite the weak mark.
        QTest::newRow("among others") << "pictures/logo.png"
                                      << "If-None-Match: \"x\", W/ETAG\r\n"
                                      << 304 << "";
        // A star matches whatever version is current, so a picture that exists gives 304.
        QTest::newRow("any") << "pictures/logo.png"
                             << "If-None-Match: *\r\n"
                             << 304 << "";
        QTest::newRow("another validator") << "pictures/logo.png"
                                           << "If-None-Match: \"0123\"\r\n"
                                           << 200 << "image/png";
        // served() writes this file with HTML inside, so it is on disk when it is asked for and
        // must still be answered as absent.
        QTest::newRow("forged by hand") << "pictures/fake.png"
                                        << "" << 404 << "";
        QTest::newRow("not there") << "pictures/none.png"
                                   << "" << 404 << "";
        QTest::newRow("the folder") << "pictures/"
                                    << "" << 404 << "";
        // %2F decodes to a slash, which makes the path pictures/../list.txt. That file does exist
        // in the content folder, so a 404 shows that the path was not followed.
        QTest::newRow("out of the folder") << "pictures/..%2Flist.txt"
                                           << "" << 404 << "";
        // The picture exists, but only under pictures/; the same name directly at the base path is
        // not an address for it.
        QTest::newRow("at the base path") << "logo.png"
                                          << "" << 404 << "";
    }
    // Starts a server on a folder without pictures, adds them, reloads, learns the validator from
    // a first request and then sends the row's own request.
    void served()
    {
        QFETCH(QString, path);
        QFETCH(QString, fields);
        QFETCH(int, status);
        QFETCH(QString, type);
        QTemporaryDir dir;
        // The server reads its list and page from this folder, so copies are put in place before
        // it starts.
        for (const char* f : {"list.txt", "pic_show.html"})
            QVERIFY(QFile::copy(QStringLiteral(VELMORA_SERVER_CONTENT "/") + QLatin1String(f),
                                dir.path() + u'/' + QLatin1String(f)));
        TestServer server(60'000, dir.path());
        QVERIFY(server.port > 0);
        // Stored after the start: a reload (the console's save, the watch) serves them.
        for (const auto& [stem, bytes] : {std::pair{"logo", kPng}, std::pair{"photo", kJpeg},
                                          std::pair{"anim", kGif89}, std::pair{"w", kWebp}})
            QCOMPARE(
                int(content::save_picture(dir.path(), QString::fromLatin1(stem), bytes, 1 << 20)
                        .outcome),
                int(SaveOutcome::Saved));
        write(dir.path() + u"/pictures/fake.png"_qs, "<html><script>alert(1)</script></html>");
        // The forged file is already in the folder, so this also shows that a bad picture does not
        // make the reload fail.
        QVERIFY(!server.service->reload_content().has_error());
        const auto first = get(server.port, "/m/gjc2/pictures/logo.png");
        QVERIFY(first && first->status == 200);
        const std::string etag = first->get_header_value("ETag");
        // An entity tag is a quoted string; a length above 2 rules out a bare pair of quotes.
        QVERIFY(etag.size() > 2 && etag.front() == '"' && etag.back() == '"');
        std::string f = fields.toStdString();
        // Replaces the four letters of the placeholder with the tag, quotes included. Rows without
        // the placeholder are sent unchanged.
        if (const size_t at = f.find("ETAG"); at != std::string::npos)
            f.replace(at, 4, etag);
        const auto r = get(server.port, "/m/gjc2/" + path.toStdString(), f);
        QVERIFY(r);
        QCOMPARE(r->status, status);
        if (status == 200) {
            QCOMPARE(QString::fromStdString(r->get_header_value("Content-Type")), type);
            QCOMPARE(r->get_header_value("X-Content-Type-Options"), std::string("nosniff"));
            QVERIFY(r->get_header_value("Cache-Control").find("max-age=") != std::string::npos);
            QVERIFY(!r->get_header_value("ETag").empty());
            // The path in the address is also the path below the content folder, so the same
            // string finds the file to compare with.
            const QByteArray want = read(dir.path() + u'/' + path);
            QCOMPARE(QByteArray::fromStdString(r->body), want);
        }
        // A 304 has no body, but it repeats the validator and the caching rule so that the browser
        // can renew its stored copy.
        if (status == 304) {
            QVERIFY(r->body.empty());
            QCOMPARE(r->get_header_value("ETag"), etag);
            QVERIFY(!r->get_header_value("Cache-Control").empty());
        }
        // The error reply must not be labelled as an image, whatever extension was asked for.
        if (status == 404)
            QVERIFY(r->get_header_value("Content-Type").find("image/") == std::string::npos);
    }

    // A picture removed or replaced is served so once the folder is read again; one method.
    void replaced_and_removed()
    {
        QTemporaryDir dir;
        for (const char* f : {"list.txt", "pic_show.html"})
            QVERIFY(QFile::copy(QStringLiteral(VELMORA_SERVER_CONTENT "/") + QLatin1String(f),
                                dir.path() + u'/' + QLatin1String(f)));
        // Stored before the start, so the first request needs no reload.
        content::save_picture(dir.path(), u"logo"_qs, kPng, 1 << 20);
        TestServer server(60'000, dir.path());
        const auto before = get(server.port, "/m/gjc2/pictures/logo.png");
        QVERIFY(before && before->status == 200);
        // Bytes added at the end leave the signature whole, so this is still a PNG, but its
        // content and size differ.
        const QByteArray other = kPng + "more";
        // Saving under a stem that is in use replaces the file.
        content::save_picture(dir.path(), u"logo"_qs, other, 1 << 20);
        server.service->reload_content();
        // Sends the old picture's validator. A 200 with the new bytes shows that the validator
        // changes with the content; a 304 here would leave browsers showing the old picture.
        const auto after = get(server.port, "/m/gjc2/pictures/logo.png",
                               "If-None-Match: " + before->get_header_value("ETag") + "\r\n");
        QVERIFY(after);
        QCOMPARE(after->status, 200);
        QCOMPARE(QByteArray::fromStdString(after->body), other);
        QVERIFY(after->get_header_value("ETag") != before->get_header_value("ETag"));
        const auto post =
            server.client().Post("/m/gjc2/pictures/logo.png", "x", "application/octet-stream");
        QVERIFY(post);
        // The address exists but takes no POST, hence 405 and not 404.
        QCOMPARE(post->status, 405);
        content::remove_picture(dir.path(), u"logo.png"_qs);
        // The removal is on disk only until this call; the 404 below is expected after it.
        server.service->reload_content();
        const auto gone = get(server.port, "/m/gjc2/pictures/logo.png");
        QVERIFY(gone);
        QCOMPARE(gone->status, 404);
    }

    // Rows hold a page and the addresses expected in warnings, spelled as the page spells them.
    // page_check() passes logo.png and w.webp as the stored names.
    void page_check_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QStringList>("missing"); // the addresses warned about, in order
        const QString head = u"<html><body>\n"_qs;
        QTest::newRow("stored") << head + u"<img src=\"pictures/logo.png\" alt=\"\">"_qs
                                << QStringList();
        QTest::newRow("not stored") << head + u"<img alt=x src=\"pictures/gone.png\">"_qs
                                    << QStringList{u"pictures/gone.png"_qs};
        // Tag and attribute names match in any case. For the lookup, ./ and the query are dropped,
        // so the first address becomes logo.png and is found; the second is missing and is
        // reported whole, with ./ and #a.
        QTest::newRow("single quotes, dot slash, query")
            << head + u"<IMG SRC='./pictures/logo.png?v=2'><img src='./pictures/no.gif#a'>"_qs
            << QStringList{u"./pictures/no.gif#a"_qs};
        QTest::newRow("unquoted") << head + u"<img src=pictures/nope.png>"_qs
                                  << QStringList{u"pictures/nope.png"_qs};
        // %2E is an encoded dot, so the address must be decoded before it is compared with
        // logo.png.
        QTest::newRow("percent-encoded")
            << head + u"<img src=\"pictures/logo%2Epng\">"_qs << QStringList();
        // A stored logo.png does not help here: neither address points into pictures/ below the
        // page, so both are reported.
        QTest::newRow("relative outside the folder")
            << head + u"<img src=\"logo.png\"><img src=\"../pictures/logo.png\">"_qs
            << QStringList{u"logo.png"_qs, u"../pictures/logo.png"_qs};
        // Addresses that are not relative to the page are left alone, even the absolute path to a
        // c.png that is not among the stored names.
        QTest::newRow("another site, data, absolute path")
            << head +
                   u"<img src=\"http://cdn.example/a.png\"><img src=\"//cdn.example/b.png\">"
                   "<img src=\"data:image/png;base64,AA==\"><img src=\"/m/gjc2/pictures/c.png\">"_qs
            << QStringList();
        // Both a style attribute and a style element are searched. The blanks and quotes inside
        // url( ) are not part of the address, so only bg.webp is missing.
        QTest::newRow("style url")
            << head + u"<div style=\"background:url(pictures/bg.webp)\"></div>"
                      "<style>p{background:url( 'pictures/logo.png' )}</style>"_qs
            << QStringList{u"pictures/bg.webp"_qs};
        // The name data-src ends in src, so a plain text search would report lazy.png by mistake.
        QTest::newRow("data-src is not src")
            << head + u"<img data-src=\"pictures/lazy.png\" src=\"pictures/logo.png\">"_qs
            << QStringList();
    }
    void page_check()
    {
        QFETCH(QString, page);
        QFETCH(QStringList, missing);
        const QList<content::Finding> found =
            content::check_page_pictures(page, {u"logo.png"_qs, u"w.webp"_qs});
        QStringList got;
        for (const content::Finding& f : found) {
            QCOMPARE(f.kind, content::Kind::Warning);
            QCOMPARE(f.code, QLatin1String(content::code::kPictureMissing));
            QCOMPARE(f.line, 2);
            got << f.args.value(0);
        }
        // The comparison is by position, so findings have to come in page order.
        QCOMPARE(got, missing);
    }

    // The folder's check names the page's missing picture and the file it will not serve,
    // and neither stops the content from being served.
    void folder_check()
    {
        QTemporaryDir dir;
        write(dir.path() + u"/list.txt"_qs, "[ok]\n[biaoti]t[biaoti]\n");
        write(dir.path() + u"/pic_show.html"_qs,
              "<html><body><img src=\"pictures/logo.png\"><img src=\"pictures/fake.png\">"
              "</body></html>");
        write(dir.path() + u"/pictures/logo.png"_qs, kPng);
        // One bad file should give two findings: the page names a picture that cannot be served,
        // and the folder holds a file that is skipped.
        write(dir.path() + u"/pictures/fake.png"_qs, "<svg/>");
        const content::ContentCheck c = content::check_folder(dir.path());
        QVERIFY(!c.has_error());
        QStringList lines;
        for (const content::Finding& f : c.findings)
            lines << f.line_text();
        // Exactly two, so the good logo.png must add none.
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines.filter(u"pic_show.html:1: warning: the picture \"pictures/fake.png\""_qs)
                         .size() == 1,
                 qPrintable(lines.join(u'\n')));
        QVERIFY2(lines.filter(u"pictures/fake.png: warning: is not served"_qs).size() == 1,
                 qPrintable(lines.join(u'\n')));
    }

    // Rows build bodies with form_body(). An empty parts list stands for a body refused as a
    // whole, not for a form without fields.
    void multipart_data()
    {
        QTest::addColumn<QByteArray>("content_type");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("parts"); // "name", "name=filename"; empty: refused
        QTest::addColumn<QByteArray>("file");   // the file part's data
        // The boundary itself begins with four dashes, so its delimiter lines begin with six.
        const QByteArray ct = "multipart/form-data; boundary=----b0und";
        const QByteArray csrf = "Content-Disposition: form-data; name=\"csrf\"\r\n\r\ntok";
        // The data ends with a line that starts with two dashes but is not the boundary; a parser
        // that splits at any such line would cut the picture short.
        const QByteArray file =
            "Content-Disposition: form-data; name=\"file\"; filename=\"logo.png\"\r\n"
            "Content-Type: image/png\r\n\r\n" +
            kPng + "\r\n--not-the-boundary\r\n";
        // The expected data keeps its own final \r\n, while the one that form_body() adds after it
        // must be gone.
        QTest::newRow("token and file")
            << ct << form_body("----b0und", {csrf, file})
            << QStringList{u"csrf"_qs, u"file=logo.png"_qs} << kPng + "\r\n--not-the-boundary\r\n";
        // A boundary with a blank in it has to be quoted in the header, and the quotes are not
        // part of it.
        QTest::newRow("quoted boundary")
            << QByteArray("multipart/form-data; boundary=\"a b\"") << form_body("a b", {csrf})
            << QStringList{u"csrf"_qs} << QByteArray();
        // The name comes through as sent: backslashes are not taken as escapes, and %22 is not
        // decoded into a quote.
        QTest::newRow("a Windows path as the file name")
            << ct
            << form_body("----b0und", {"Content-Disposition: form-data; name=\"file\"; "
                                       "filename=\"C:\\dir\\a%22b.png\"\r\n\r\nxy"})
            << QStringList{u"file=C:\\dir\\a%22b.png"_qs} << QByteArray("xy");
        // Both parts are complete, but without the closing delimiter the body may be cut off, so
        // neither part is handed out.
        QTest::newRow("no close delimiter")
            << ct << form_body("----b0und", {csrf, file}, false) << QStringList() << QByteArray();
        QTest::newRow("another boundary")
            << ct << form_body("other", {csrf}) << QStringList() << QByteArray();
        QTest::newRow("no boundary")
            << QByteArray("multipart/form-data") << form_body("----b0und", {csrf}) << QStringList()
            << QByteArray();
        QTest::newRow("not multipart") << QByteArray("application/x-www-form-urlencoded")
                                       << QByteArray("csrf=tok") << QStringList() << QByteArray();
        // The blank line comes right after the delimiter, so there are no header lines and so no
        // field name.
        QTest::newRow("a part without a head")
            << ct << form_body("----b0und", {"\r\nbare"}) << QStringList() << QByteArray();
        QTest::newRow("a part not form-data")
            << ct
            << form_body("----b0und", {"Content-Disposition: attachment; name=\"x\"\r\n\r\n1"})
            << QStringList() << QByteArray();
        // Five parts against the limit of 4 that multipart() passes.
        QTest::newRow("more parts than a form has")
            << ct << form_body("----b0und", {csrf, csrf, csrf, csrf, csrf}) << QStringList()
            << QByteArray();
    }
    void multipart()
    {
        QFETCH(QByteArray, content_type);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, parts);
        QFETCH(QByteArray, file);
        // The last argument is the largest number of parts accepted.
        const auto got = velmora::server::admin::parse_multipart(content_type, body, 4);
        QCOMPARE(bool(got), !parts.isEmpty());
        if (!got)
            return;
        QStringList names;
        for (const auto& p : *got) {
            // The filename is optional, and its presence is what tells a file part from a plain
            // field.
            names << (p.filename ? p.name + u'=' + *p.filename : p.name);
            if (p.filename)
                QCOMPARE(p.data, file);
            else
                QCOMPARE(p.data, QByteArray("tok"));
        }
        QCOMPARE(names, parts);
    }
};

// Runs the class with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestContentPictures)
#include "tst_content_pictures.moc"
