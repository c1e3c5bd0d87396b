// The file helpers on real files in a temporary folder: what reaches the disk in the
// code page, what stays when a write fails, and that reading leaves nothing behind.
#include "support/fake_platform.h"
#include "support/raises.h"
#include "utility/mycode.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace velmora;

namespace {

// A file that does not open yields the marker "<missing>", so a comparison can tell it from an
// empty file, which yields an empty array. The data tables use the same marker for "no file
// beforehand".
QByteArray bytesOf(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<missing>";
    return f.readAll();
}

// Creates the file or cuts an existing one to nothing before writing. The checks are QTest macros,
// so a failure marks the test as failed but returns just from this helper, not from the caller.
void put(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Pumps for real and records what the target held at that moment.
struct WatchingPump : test::FakePlatform {
    // Has to be set before the call under test, since pumpEvents() reads whatever path stands here
    // at that moment.
    QString watched;
    int pumps = 0;
    QByteArray seen;
    void pumpEvents() override
    {
        ++pumps;
        // Reads before the base class runs the pending events, so nothing those events do can
        // alter the recorded content. A second pump would overwrite it, which is why the tests
        // also compare `pumps` with 1.
        seen = bytesOf(watched);
        FakePlatform::pumpEvents();
    }
};

// Files of this process cannot grow past `limit` bytes while it lives: a real write
// failure on a real disk.
struct FileSizeLimit {
    // The limit and signal handler found at construction, put back by the destructor.
    rlimit old{};
    void (*oldHandler)(int) = nullptr;
    explicit FileSizeLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &old);
        // By default SIGXFSZ ends the process when a write crosses the limit. Ignored, the write
        // fails with an error instead, and that is what the tests need.
        oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        // Copying the old values keeps the hard limit as it was; just the soft limit drops. An
        // unprivileged process may raise its soft limit again up to the hard one, so the
        // destructor can undo this.
        rlimit now = old;
        now.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &now);
    }
    ~FileSizeLimit()
    {
        // The limit goes back before the handler. In the other order a write in between could
        // still meet the limit with the default signal action in force.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
    }
};

const QByteArray kZhongWen = "\xD6\xD0\xCE\xC4"; // 中文 in the code page

} // namespace

// QTest pairs a slot with the slot of the same name plus "_data", which fills its table, and runs
// init() and cleanup() around every row. The rows share one temporary folder, so they stay
// independent just because cleanup() empties it.
class TestFiles : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        QVERIFY(dir.isValid());
        path = dir.filePath(QStringLiteral("data.txt"));
    }
    // Deletes the folder with its contents and creates it again under the same name, because `dir`
    // keeps pointing there for the next row.
    void cleanup()
    {
        QDir d(dir.path());
        d.removeRecursively();
        QDir().mkpath(dir.path());
    }

    void readData_data();
    void readData();
    void readDataMissingLeavesNothing_data();
    void readDataMissingLeavesNothing();

    void wridData_data();
    void wridData();
    void wridDataRoundTrip();
    void wridDataKeepsOldContentWhenWriteFails();
    void wridDataOntoDirectoryOrMissingFolder();
    void wridDataLeavesReadOnlyFile();
    void wridDataKeepsTheMode_data();
    void wridDataKeepsTheMode();
    void wridDataNewFileHasTheUsualMode();
    void wridDataInPlace_data();
    void wridDataInPlace();
    void wridDataIntoNamedPipe();
    void wridDataInPlaceWriteFailureRaises();
    void wridDataPumpsOnceWithOldContentInPlace();

    void wridDataByteInPlace_data();
    void wridDataByteInPlace();
    void wridDataBytePumpsOnceWithFileOpen();
    void wridDataByteErrors();
    void wridDataByteWriteFailure();

    void readDataByte_data();
    void readDataByte();
    void readDataByteMissingLeavesNothing();
    void readDataByteRewritesEveryCharacter();
    void readDataByteBytesWithoutCharacter();

private:
    QTemporaryDir dir;
    // Just a name inside `dir`. init() creates no file, so each test decides whether one exists
    // beforehand.
    QString path;
};

void TestFiles::readData_data()
{
    QTest::addColumn<QByteArray>("disk");
    QTest::addColumn<QString>("text");
    QTest::newRow("blanks trimmed") << QByteArray("  abc  ") << QStringLiteral("abc");
    QTest::newRow("line end kept") << QByteArray("abc\r\n") << QStringLiteral("abc\r\n");
    // The blanks here stand between the tab and the line end, not at the ends of the text, so
    // nothing is removed. A trim that counted tabs and line ends as white space would return "x".
    QTest::newRow("only blanks trimmed") << QByteArray("\t x \n") << QStringLiteral("\t x \n");
    QTest::newRow("empty file") << QByteArray() << QString();
    QTest::newRow("double-byte") << (" " + kZhongWen + " ") << QStringLiteral("中文");
    QTest::newRow("mixed") << ("a" + kZhongWen + "b") << QStringLiteral("a中文b");
}

void TestFiles::readData()
{
    QFETCH(QByteArray, disk);
    QFETCH(QString, text);
    put(path, disk);
    QCOMPARE(mycode::read_data(path), text);
    // Reading must not rewrite the file, so the bytes are compared again, including the blanks
    // that the result lost.
    QCOMPARE(bytesOf(path), disk);
}

void TestFiles::readDataMissingLeavesNothing_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("missing file") << QStringLiteral("none.txt");
    QTest::newRow("missing folder") << QStringLiteral("nofolder/none.txt");
    QTest::newRow("empty path") << QString();
}

void TestFiles::readDataMissingLeavesNothing()
{
    QFETCH(QString, name);
    // dir.filePath() with an empty name would give the folder itself, so the empty row passes an
    // empty path directly.
    const QString p = name.isEmpty() ? QString() : dir.filePath(name);
    QCOMPARE(mycode::read_data(p), QString());
    // An open mode that creates files would leave "none.txt" behind; an empty folder also rules
    // out a freshly made "nofolder".
    QVERIFY(QDir(dir.path()).isEmpty());
    QVERIFY(!QFile::exists(p));
}

// The expected bytes follow one rule: trim blanks at both ends, convert to the code page, add CR
// LF.
void TestFiles::wridData_data()
{
    QTest::addColumn<QByteArray>("before"); // "<missing>": no file
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("new file, blanks trimmed")
        << QByteArray("<missing>") << QStringLiteral("  x y  ") << QByteArray("x y\r\n");
    // Sixteen bytes shrink to three. If the old file were overwritten without being cut,
    // "3456789abcdef" would follow.
    QTest::newRow("longer file replaced")
        << QByteArray("0123456789abcdef") << QStringLiteral("x") << QByteArray("x\r\n");
    QTest::newRow("double-byte") << QByteArray("old") << QStringLiteral(" 中文 ")
                                 << (kZhongWen + "\r\n");
    // The line end already in the text does not replace the added one: four bytes become six.
    QTest::newRow("tabs and line ends kept")
        << QByteArray() << QStringLiteral("\ta\r\n") << QByteArray("\ta\r\n\r\n");
    // Empty text still gets its line end, so the file holds two bytes rather than none.
    QTest::newRow("empty text") << QByteArray("old") << QString() << QByteArray("\r\n");
    QTest::newRow("outside the code page")
        << QByteArray() << QStringLiteral("a\u0e01b") << QByteArray("a?b\r\n");
}

void TestFiles::wridData()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, text);
    QFETCH(QByteArray, after);
    // An empty `before` does create a file, of length zero; just the marker leaves the name free.
    if (before != "<missing>")
        put(path, before);
    mycode::wrid_data(path, text);
    QCOMPARE(bytesOf(path), after);
    // Hidden files are listed too, so a working file left beside the target would show up here
    // whatever its name.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("data.txt")});
}

void TestFiles::wridDataRoundTrip()
{
    mycode::wrid_data(path, QStringLiteral("  关键词 a  "));
    // The line end added on writing is not taken off on reading, so the text comes back two
    // characters longer than its trimmed form.
    QCOMPARE(mycode::read_data(path), QStringLiteral("关键词 a\r\n"));
}

void TestFiles::wridDataKeepsOldContentWhenWriteFails()
{
    put(path, "old content");
    // Declared outside the block so that the check runs after the limit is lifted. The limit holds
    // for the whole process and could hit the test log as well.
    bool raised = false;
    {
        const FileSizeLimit limit(64);
        // The text comes to 5000 bytes plus the line end, far beyond the 64 allowed, so the write
        // cannot complete.
        raised = test::raises([&] { mycode::wrid_data(path, QString(5000, u'x')); },
                              err::PathFileAccess);
    }
    QVERIFY(raised);
    QCOMPARE(bytesOf(path), QByteArray("old content"));
    // The unfinished new file is not left behind either.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("data.txt")});
}

void TestFiles::wridDataOntoDirectoryOrMissingFolder()
{
    // The folder holds a file, so the test would notice if the write removed or replaced the
    // folder to make room.
    const QString sub = dir.filePath(QStringLiteral("sub"));
    QVERIFY(QDir().mkdir(sub));
    put(sub + QStringLiteral("/inside.txt"), "kept");

    QVERIFY(
        test::raises([&] { mycode::wrid_data(sub, QStringLiteral("x")); }, err::PathFileAccess));
    QVERIFY(QFileInfo(sub).isDir());
    QCOMPARE(bytesOf(sub + QStringLiteral("/inside.txt")), QByteArray("kept"));

    QVERIFY(test::raises(
        [&] { mycode::wrid_data(dir.filePath(QStringLiteral("nofolder/a.txt")), "x"); },
        err::PathNotFound));
    // A missing parent folder is an error of its own kind and is not created on the way.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("sub")});
}

void TestFiles::wridDataLeavesReadOnlyFile()
{
    // Root may write to a read-only file, so the expected error would not occur.
    if (geteuid() == 0)
        QSKIP("file permissions do not stop root");
    put(path, "protected");
    // The surrounding folder stays writable, so putting a new file in place of this one would
    // succeed. The test demands that the file's own permission counts nevertheless.
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner));
    QVERIFY(
        test::raises([&] { mycode::wrid_data(path, QStringLiteral("x")); }, err::PermissionDenied));
    QCOMPARE(bytesOf(path), QByteArray("protected"));
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void TestFiles::wridDataKeepsTheMode_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("owner only") << 0600;
    QTest::newRow("group and others read") << 0644;
    QTest::newRow("executable, group writes") << 0770;
}

void TestFiles::wridDataKeepsTheMode()
{
    QFETCH(int, mode);
    put(path, "old");
    // chmod sets the mode exactly, while the mode of a file created by put() is narrowed by the
    // umask.
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
    mycode::wrid_data(path, QStringLiteral("new"));
    QCOMPARE(bytesOf(path), QByteArray("new\r\n"));
    struct stat st {};
    QVERIFY(::stat(QFile::encodeName(path).constData(), &st) == 0);
    // The mask drops the file type bits and keeps the permissions together with the set-id and
    // sticky bits.
    QCOMPARE(int(st.st_mode & 07777), mode);
}

void TestFiles::wridDataNewFileHasTheUsualMode()
{
    // With mask 022 an ordinary new file gets 0666 less 022, that is 0644. A file left with a
    // private mode such as 0600 would fail. The mask is process-wide, so the old one returns right
    // after the call.
    const mode_t mask = ::umask(022);
    mycode::wrid_data(path, QStringLiteral("new"));
    ::umask(mask);
    struct stat st {};
    QVERIFY(::stat(QFile::encodeName(path).constData(), &st) == 0);
    QCOMPARE(int(st.st_mode & 07777), 0644);
}

void TestFiles::wridDataInPlace_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("hard link") << "hard link";
    QTest::newRow("symbolic link") << "symbolic link";
    QTest::newRow("another user's file") << "another user's file";
    QTest::newRow("folder the writer may not change") << "locked folder";
}

// Files that a replacement would damage are written where they stand: the same file,
// reached by every name, keeping its owner.
void TestFiles::wridDataInPlace()
{
    QFETCH(QString, kind);
    // The target gets a folder of its own, so that the locked case can take write permission from
    // it without touching the temporary folder.
    const QString folder = dir.filePath(QStringLiteral("f"));
    QVERIFY(QDir().mkdir(folder));
    const QString target = folder + QStringLiteral("/data.txt");
    put(target, "0123456789 old content");
    QString written = target;
    const QByteArray t = QFile::encodeName(target);
    if (kind == "hard link") {
        written = dir.filePath(QStringLiteral("second-name.txt"));
        // A file renamed over one of the two names would leave the other name on the old content.
        QVERIFY(::link(t.constData(), QFile::encodeName(written).constData()) == 0);
    } else if (kind == "symbolic link") {
        written = dir.filePath(QStringLiteral("pointer.txt"));
        QVERIFY(QFile::link(target, written));
    } else if (kind == "another user's file") {
        if (geteuid() != 0)
            QSKIP("only root can give a file to another user");
        QVERIFY(::chown(t.constData(), 65534, 65534) == 0);
    } else if (kind == "locked folder") {
        if (geteuid() == 0)
            QSKIP("folder permissions do not stop root");
        // Without write permission on the folder no new file can be created beside the target, yet
        // the existing file can still be opened for writing.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0555) == 0);
    }
    // Taken after the links and the owner are set up, so the numbers describe the prepared state;
    // the hard link case has a link count of 2.
    struct stat before {};
    QVERIFY(::stat(t.constData(), &before) == 0);

    // The folder mode is restored straight after the call, before any check: a failed check leaves
    // the function, and cleanup() could not empty a locked folder.
    mycode::wrid_data(written, QStringLiteral(" new "));
    ::chmod(QFile::encodeName(folder).constData(), 0755);

    struct stat after {};
    QVERIFY(::stat(t.constData(), &after) == 0);
    // An equal inode number proves that the very same file was written rather than a new one under
    // the old name.
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_nlink, before.st_nlink);
    // The old content has 22 bytes and the new one 5, so writing in place must also cut the file.
    QCOMPARE(bytesOf(target), QByteArray("new\r\n"));
    QCOMPARE(bytesOf(written), QByteArray("new\r\n"));
    QVERIFY(QFileInfo(written).isSymLink() == (kind == "symbolic link"));
}

void TestFiles::wridDataIntoNamedPipe()
{
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("pipe")));
    QVERIFY(::mkfifo(fifo.constData(), 0600) == 0);
    QByteArray got;
    // Opening a pipe for writing waits until someone opens it for reading, and the reverse, so the
    // two ends need separate threads.
    std::thread reader([&] {
        QFile f(QFile::decodeName(fifo));
        if (f.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            got = f.readAll();
    });
    mycode::wrid_data(QFile::decodeName(fifo), QStringLiteral("through"));
    // `got` belongs to the reader until it has finished; its readAll() ends when the writer closes
    // the pipe.
    reader.join();
    QCOMPARE(got, QByteArray("through\r\n"));
    // The name still leads to a pipe, so no regular file was put in its place.
    QVERIFY(QFileInfo(QFile::decodeName(fifo)).isFile() == false);
}

void TestFiles::wridDataInPlaceWriteFailureRaises()
{
    put(path, "old");
    const QString other = dir.filePath(QStringLiteral("other.txt"));
    // The second name makes this a write in place, where the old bytes are overwritten directly.
    // So the test asks for the error alone and not for the old content.
    QVERIFY(::link(QFile::encodeName(path).constData(), QFile::encodeName(other).constData()) == 0);
    bool raised = false;
    {
        const FileSizeLimit limit(64);
        raised = test::raises([&] { mycode::wrid_data(other, QString(5000, u'x')); },
                              err::PathFileAccess);
    }
    QVERIFY(raised);
}

void TestFiles::wridDataPumpsOnceWithOldContentInPlace()
{
    WatchingPump host;
    host.watched = path;
    put(path, "old");
    bool timerRan = false;
    // A zero timer fires just when events are processed, so `timerRan` shows that the pump really
    // ran the event loop.
    QTimer::singleShot(0, this, [&] { timerRan = true; });
    mycode::wrid_data(path, QStringLiteral("new"));
    QCOMPARE(host.pumps, 1);
    QVERIFY(timerRan);
    // The pump comes before the target changes, so code run by an event still finds the old file.
    QCOMPARE(host.seen, QByteArray("old"));
    QCOMPARE(bytesOf(path), QByteArray("new\r\n"));
}

void TestFiles::wridDataByteInPlace_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QByteArray>("after");
    // "ab" and "c" cover the first three of ten bytes; the file is not cut, so "3456789" remains.
    QTest::newRow("bytes past the written ones stay")
        << QByteArray("0123456789") << QStringList{"ab", "c"} << QByteArray("abc3456789");
    QTest::newRow("new file") << QByteArray("<missing>") << QStringList{"ab", "c"}
                              << QByteArray("abc");
    // Blanks inside an element are written as they are, unlike in wrid_data, and no line end is
    // added.
    QTest::newRow("no separators, empties add nothing")
        << QByteArray("<missing>") << QStringList{"", "a", "", " b "} << QByteArray("a b ");
    // Two bytes, one byte and two bytes cover five of the ten dots.
    QTest::newRow("double-byte") << QByteArray("..........") << QStringList{"中", "x", "文"}
                                 << QByteArray("\xD6\xD0x\xCE\xC4.....");
    QTest::newRow("nothing to write") << QByteArray("keep") << QStringList{} << QByteArray("keep");
}

void TestFiles::wridDataByteInPlace()
{
    QFETCH(QByteArray, before);
    QFETCH(QStringList, texts);
    QFETCH(QByteArray, after);
    if (before != "<missing>")
        put(path, before);
    mycode::wrid_data_byte(path, texts);
    QCOMPARE(bytesOf(path), after);
}

void TestFiles::wridDataBytePumpsOnceWithFileOpen()
{
    WatchingPump host;
    host.watched = path;
    mycode::wrid_data_byte(path, {QStringLiteral("ab")});
    QCOMPARE(host.pumps, 1);
    // Had the file not existed yet, `seen` would hold "<missing>"; an empty array means it was
    // created before the pump.
    QCOMPARE(host.seen, QByteArray()); // created empty, not yet written
    QCOMPARE(bytesOf(path), QByteArray("ab"));
}

void TestFiles::wridDataByteErrors()
{
    const QString missing = dir.filePath(QStringLiteral("nofolder/a.txt"));
    QVERIFY(test::raises([&] { mycode::wrid_data_byte(missing, {"x"}); }, err::PathNotFound));
    // The failed call must not have made the parent folder.
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("nofolder"))));

    const QString sub = dir.filePath(QStringLiteral("sub"));
    QVERIFY(QDir().mkdir(sub));
    QVERIFY(test::raises([&] { mycode::wrid_data_byte(sub, {"x"}); }, err::PathFileAccess));
    QVERIFY(QFileInfo(sub).isDir());
}

void TestFiles::wridDataByteWriteFailure()
{
    put(path, "old");
    bool raised = false;
    {
        const FileSizeLimit limit(64);
        // 5000 single-byte characters against a limit of 64 bytes; the error has to reach the
        // caller instead of a silently short file.
        raised = test::raises([&] { mycode::wrid_data_byte(path, {QString(5000, u'y')}); },
                              err::PathFileAccess);
    }
    QVERIFY(raised);
}

// The list has one element per byte and an empty one at the end. A double-byte character sits at
// the index of its first byte and leaves an empty element at the second, so indexes match byte
// positions.
void TestFiles::readDataByte_data()
{
    QTest::addColumn<QByteArray>("disk");
    QTest::addColumn<QStringList>("elements");
    QTest::newRow("empty file: one empty element") << QByteArray() << QStringList{""};
    QTest::newRow("one per byte, one more at the end")
        << QByteArray("ab c") << QStringList{"a", "b", " ", "c", ""};
    QTest::newRow("blanks and line ends kept")
        << QByteArray(" a\r\n") << QStringList{" ", "a", "\r", "\n", ""};
    // Five bytes give six elements: "a" at 0, the two characters at 1 and 3, empty ones at 2, 4
    // and 5.
    QTest::newRow("double-byte at its lead byte")
        << ("a" + kZhongWen) << QStringList{"a", "中", "", "文", "", ""};
    QTest::newRow("single bytes above 127")
        << QByteArray("\x80\xD6\xD0") << QStringList{"\u20ac", "中", "", ""};
}

void TestFiles::readDataByte()
{
    QFETCH(QByteArray, disk);
    QFETCH(QStringList, elements);
    put(path, disk);
    const QStringList got = mycode::read_data_byte(path);
    QCOMPARE(got, elements);
    QCOMPARE(got.size(), disk.size() + 1);

    // Written back, over a longer file or as a new one, the same bytes come out.
    const QString other = dir.filePath(QStringLiteral("other.bin"));
    // Empty elements write nothing, so joining the list gives back the original bytes without
    // gaps.
    mycode::wrid_data_byte(other, got);
    QCOMPARE(bytesOf(other), disk);
    // The rewrite covers exactly the first disk.size() bytes; one byte too many would damage
    // "tail".
    put(path, disk + "tail");
    mycode::wrid_data_byte(path, got);
    QCOMPARE(bytesOf(path), disk + "tail");
}

void TestFiles::readDataByteMissingLeavesNothing()
{
    const QString missing = dir.filePath(QStringLiteral("none.bin"));
    // An empty list means that nothing could be read, while an empty file gives a list with one
    // empty element.
    QCOMPARE(mycode::read_data_byte(missing), QStringList());
    QVERIFY(!QFileInfo::exists(missing));
    QCOMPARE(mycode::read_data_byte(dir.path()), QStringList()); // a folder does not open
}

void TestFiles::readDataByteRewritesEveryCharacter()
{
    // Every character the code page can write, one behind the other.
    QByteArray disk;
    for (char32_t u = 1; u <= 0xFFFF; ++u) {
        // Surrogates are halves of a pair and name no character alone.
        if (u >= 0xD800 && u <= 0xDFFF)
            continue;
        const QByteArray b = mycode::to_codepage(QString(QChar(char16_t(u))));
        // "?" is also what an unconvertible character turns into, so it counts just for the
        // question mark itself.
        if (b != "?" || u == U'?')
            disk += b;
    }
    // Guards the test against passing on almost no data, should the conversion refuse most
    // characters.
    QVERIFY(disk.size() > 40000);
    put(path, disk);
    const QStringList got = mycode::read_data_byte(path);
    QCOMPARE(got.size(), disk.size() + 1);
    // The replacement character marks bytes that could not be decoded; none may appear for bytes
    // the code page itself produced.
    QVERIFY(!got.contains(QString(QChar::ReplacementCharacter)));
    const QString other = dir.filePath(QStringLiteral("other.bin"));
    mycode::wrid_data_byte(other, got);
    QVERIFY(bytesOf(other) == disk);
}

void TestFiles::readDataByteBytesWithoutCharacter()
{
    // A lead byte without a valid trail names no character; it comes back as "?", and the
    // bytes around it keep their places.
    put(path, "a\x81 \xD6");
    const QStringList got = mycode::read_data_byte(path);
    const QString bad(QChar::ReplacementCharacter);
    // Four bytes give five elements. The blank after the first lead byte is not swallowed as its
    // trail, and the last lead byte has nothing after it.
    QCOMPARE(got, (QStringList{"a", bad, " ", bad, ""}));
    const QString other = dir.filePath(QStringLiteral("other.bin"));
    mycode::wrid_data_byte(other, got);
    QCOMPARE(bytesOf(other), QByteArray("a? ?"));
}

QTEST_MAIN(TestFiles)
#include "tst_files.moc"
