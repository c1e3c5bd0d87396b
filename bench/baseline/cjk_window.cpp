// Baseline of the code request: a plain Qt window of the main window's size with its
// Chinese texts in the Song face, the browser engine linked and ready as the client's is
// (shared GL contexts), which posts one form body 20 ms after it is shown, over a socket
// of its own. Nothing of velmora's is linked.
//   baseline_cjk_window http://127.0.0.1:PORT/m/gjc2/
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QWebEngineView>

#include <unistd.h>

int main(int argc, char** argv)
{
    // What any program of the engine does: shared GL contexts; as root, no sandbox (else
    // the engine refuses to start); the engine's chatter kept off standard error.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --log-level=3";
    if (::geteuid() == 0)
        flags += " --no-sandbox";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext=false\njs=false\n"
                                                    "qt.qpa.gl=false\n"));
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const QUrl base(QString::fromLocal8Bit(argv[1]));
    // Linked for certain, as in the client, though no view is made before the request.
    if (!QWebEngineView::staticMetaObject.className())
        return 3;
    // The texts the client's window shows at its code request, in the same Song face and
    // sizes (12, 14, 14 bold and 24 pixels), a line of the list included.
    QFont::insertSubstitutions(QStringLiteral("宋体"), {QStringLiteral("AR PL UMing CN")});
    auto song = [](int px, bool bold = false) {
        QFont f(QStringLiteral("宋体"));
        f.setPixelSize(px);
        f.setBold(bold);
        f.setStyleStrategy(QFont::PreferAntialias);
        return f;
    };
    QWidget w;
    w.setWindowTitle(QStringLiteral("百度关键词排名优化软件"));
    w.setFixedSize(655, 703);
    w.setFont(song(12));
    const char16_t* texts[] = {u"您的关键词",
                               u"您的网站网址",
                               u"您常用QQ邮箱",
                               u"输入右边验证码",
                               u"举例：广州装修公司 鲁班公司",
                               u"注意不能乱写QQ邮箱",
                               u"服务器A",
                               u"正在更新.."};
    int y = 4;
    for (const char16_t* t : texts) {
        auto* l = new QLabel(QString::fromUtf16(t), &w);
        l->move(4, y);
        y += 22;
    }
    auto* ad = new QLabel(QStringLiteral("★ 百度首页排名"), &w);
    ad->setFont(song(14));
    ad->move(300, 4);
    for (const char16_t* t : {u"以下是效果展示图", u"正在下载展示图片"}) {
        auto* l = new QLabel(QString::fromUtf16(t), &w);
        l->setFont(song(24));
        l->move(300, y += 40);
    }
    for (int i = 0; i < 4; ++i)
        (new QLineEdit(&w))->setGeometry(88, 200 + 24 * i, 311, 21);
    auto* submit = new QPushButton(QStringLiteral("提交关键词"), &w);
    submit->setFont(song(14, true));
    submit->setGeometry(2, 300, 125, 37);
    (new QPushButton(QStringLiteral("客服QQ800012345"), &w))->setGeometry(130, 300, 131, 37);
    (new QPushButton(QStringLiteral("在线客服"), &w))->setGeometry(264, 300, 131, 37);
    w.show();
    QTcpSocket socket;
    QTimer::singleShot(20, &w, [&] {
        QObject::connect(&socket, &QTcpSocket::connected, [&] {
            const QByteArray body = "id=%5B*%5D1%5B*%5Dbaseline";
            socket.write("POST " + base.path().toUtf8() +
                         "tijiao.asp HTTP/1.1\r\nHost: " + base.authority().toUtf8() +
                         "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                         "Content-Length: " +
                         QByteArray::number(body.size()) + "\r\n\r\n" + body);
        });
        socket.connectToHost(base.host(), quint16(base.port(80)));
    });
    return app.exec();
}
