#pragma once
// https on 127.0.0.1 for the loopback servers: a TLS front that ends TLS with the
// certificate and key it is given and passes the bytes on to a LoopbackServer, so that
// every route and recorded request of that server is there over TLS too. It counts the
// handshakes that completed and those that failed (a client that refused the
// certificate), which tells an exchange that never reached HTTP from one that did.
//
//     TestCa ca;                                             // support/test_ca.h
//     LoopbackServer plain;
//     TlsLoopback tls(plain, ca.cert("a", "IP:127.0.0.1"));
//     QString base = tls.url("/m/gjc2/");                    // "https://127.0.0.1:<port>/m/gjc2/"
#include "support/loopback_server.h"

#include <QString>

#include <memory>

namespace velmora::test {

// A certificate chain and its key, as files.
struct CertFiles {
    QString cert;
    QString key;
};

class TlsLoopback {
public:
    // Listens on 127.0.0.1 at `port` (0: a free one); `backend` must outlive the front.
    TlsLoopback(const LoopbackServer& backend, const CertFiles& files, quint16 port = 0);
    ~TlsLoopback();
    TlsLoopback(const TlsLoopback&) = delete;
    TlsLoopback& operator=(const TlsLoopback&) = delete;

    bool isListening() const;
    QString errorString() const;
    quint16 port() const;
    // "https://127.0.0.1:<port>" + path.
    QString url(const QString& path = QStringLiteral("/")) const;

    int handshakes() const;       // completed
    int failedHandshakes() const; // begun, then ended without completing
    // Until handshakes() + failedHandshakes() reaches n; false on time-out.
    bool waitForHandshakes(int n, int timeoutMs = 5000) const;

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace velmora::test
