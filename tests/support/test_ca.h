#pragma once
// A certificate authority made for the test with openssl (support/test_ca.sh), in a
// temporary folder, and certificates it signs.
#include "support/tls_loopback.h"

#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace velmora::test {

class TestCa {
public:
    TestCa() { m_ok = run({QStringLiteral("make"), m_dir.path()}); }

    bool isValid() const { return m_ok; }
    QString path(const QString& file) const { return m_dir.filePath(file); }
    QList<QSslCertificate> authority() const
    {
        return QSslCertificate::fromPath(path(QStringLiteral("ca.pem")));
    }

    // Signed by this authority for `san` ("IP:127.0.0.1", "DNS:a.example"); days < 0
    // gives one that has expired.
    CertFiles cert(const QString& name, const QString& san, int days = 30) const
    {
        run({QStringLiteral("cert"), m_dir.path(), name, san, QString::number(days)});
        return files(name);
    }
    // Signed by itself.
    CertFiles selfSigned(const QString& name, const QString& san) const
    {
        run({QStringLiteral("self"), m_dir.path(), name, san});
        return files(name);
    }

private:
    CertFiles files(const QString& name) const
    {
        return {path(name + QStringLiteral(".pem")), path(name + QStringLiteral(".key"))};
    }
    bool run(QStringList args) const
    {
        QProcess p;
        args.prepend(QStringLiteral(VELMORA_TEST_SOURCE_DIR "/tests/support/test_ca.sh"));
        p.start(QStringLiteral("bash"), args);
        return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit &&
               p.exitCode() == 0;
    }

    QTemporaryDir m_dir;
    bool m_ok = false;
};

} // namespace velmora::test
