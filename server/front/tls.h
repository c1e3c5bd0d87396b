#pragma once
// TLS for a libmicrohttpd listener: a certificate chain and its key, read and checked from
// two files, served through GnuTLS's certificate callback, so that a renewed pair replaces
// the old one for new handshakes while every open connection keeps going.
//
//     TlsIdentity tls;
//     if (!tls.load(cert_file, key_file, &error)) ...   // refused: the message says why
//     MHD_start_daemon(MHD_USE_TLS | ..., MHD_OPTION_ARRAY, tls.mhd_options(), ...);
//     tls.load(cert_file, key_file, &error);             // on SIGHUP: old pair kept on error
#include <QString>

#include <microhttpd.h>

#include <memory>
#include <mutex>
#include <vector>

namespace velmora::server {

// Mozilla's intermediate profile: TLS 1.3, and for TLS 1.2 only an ephemeral elliptic-curve
// key exchange (forward secrecy; no static RSA, no finite-field DHE) with an AEAD cipher (no
// CBC, so nothing for padding oracles), X25519 and P-256 first, no SHA-1 signatures. The
// server's order decides (%SERVER_PRECEDENCE): AES-128-GCM, then AES-256-GCM, then
// ChaCha20-Poly1305, as the profile lists them. Every suite is one the profile accepts, but
// a scanner rates a server that leaves the choice to the client as having no cipher order.
inline constexpr const char* kTlsPriorities =
    "NONE:%SERVER_PRECEDENCE:+VERS-TLS1.3:+VERS-TLS1.2:+ECDHE-ECDSA:+ECDHE-RSA:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:+AEAD:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "+SIGN-ALL:-SIGN-RSA-SHA1:-SIGN-ECDSA-SHA1:-SIGN-DSA-SHA1:+CTYPE-X509:+COMP-NULL";

// One TLS record for a whole small reply. libmicrohttpd (0.9.75) hands GnuTLS a reply's
// head and its body in two calls, so two records: the client reads and decrypts twice
// and makes two more system calls for every reply. Between these two calls the session
// holds what is written (gnutls_record_cork), and gather_reply_end sends it as one record.
// Only a reply of at most kGatheredReplyBytes, and only on a socket whose send queue is
// empty, so that the kernel takes the record at once: a reply is never held back waiting
// for room, which nothing would then flush.
inline constexpr qint64 kGatheredReplyBytes = 8 * 1024;
bool gather_reply(void* gnutls_session, int fd, qint64 bytes);
// Sends what gather_reply held (at a reply's end, whatever the outcome). Should the kernel
// take only part, the connection waits a moment for room, and is shut when none comes.
void gather_reply_end(void* gnutls_session, int fd);

// A worker's pass over its https daemon. libmicrohttpd (0.9.75) keeps a connection whose
// handshake waits for the peer among the ready ones, so its timeout stays 0 and the worker
// would run pass after pass, spinning a processor for as long as a client takes to answer
// (one client that stops after its hello: 2 s of processor time in 3 s). A pass in which
// the sessions only found handshakes waiting and moved no byte says so: the next wait may
// block until an event comes (the socket's data wakes the daemon's epoll set).
void tls_pass_start();
bool tls_pass_only_waited();

class TlsIdentity {
public:
    TlsIdentity();
    ~TlsIdentity();
    TlsIdentity(const TlsIdentity&) = delete;
    TlsIdentity& operator=(const TlsIdentity&) = delete;

    // Reads the chain (PEM, the server's certificate first) and the key (PEM), and makes
    // them the pair new handshakes get. Refused, with the current pair kept, when a file
    // cannot be read, the key file may be read by others than its owner and group (the
    // message names the file and its mode), either does not parse, or the key is not the
    // certificate's.
    bool load(const QString& cert_file, const QString& key_file, QString* error);
    bool loaded() const;
    // The files of the pair in use.
    QString cert_file() const;
    QString key_file() const;

    // MHD_OPTION_HTTPS_CERT_CALLBACK and MHD_OPTION_HTTPS_PRIORITIES, ended by
    // MHD_OPTION_END, for MHD_OPTION_ARRAY; valid while this object lives. The daemon needs
    // MHD_USE_TLS.
    const MHD_OptionItem* mhd_options() const { return m_options; }

    // Sets up a new session (MHD_CONNECTION_INFO_GNUTLS_SESSION), before its handshake:
    // it gives and takes session tickets, so that a returning client skips the certificate
    // and its signature (the ticket key is random, in memory only, and GnuTLS rotates what
    // it derives from it); and a TLS 1.2 client that asks to renegotiate is cut off.
    void set_up_session(void* gnutls_session) const;

    struct Pair;

    // The pair for a new handshake (never null once loaded).
    std::shared_ptr<const Pair> current() const;

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<Pair> m_current;
    // A handshake holds on to the pair it was given for as long as its session lives,
    // which the callback cannot see end: replaced pairs stay until the server stops (one
    // per renewal, a few kilobytes each).
    std::vector<std::shared_ptr<Pair>> m_retired;
    struct TicketKey;
    std::unique_ptr<TicketKey> m_ticket_key;
    int m_slot = -1; // GnuTLS's callback has no user pointer: one function per slot
    MHD_OptionItem m_options[3];
};

} // namespace velmora::server
