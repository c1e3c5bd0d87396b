#include "front/tls.h"

#include <QFile>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace velmora::server {

// make_pair() fills in the fields, and they stay as they are once load() publishes the pair, so
// handshake threads read them without holding the mutex.
struct TlsIdentity::Pair {
    std::vector<gnutls_pcert_st> chain;
    gnutls_privkey_t key = nullptr;
    QString cert_file;
    QString key_file;

    // A pair given up halfway through make_pair() ends here too: the chain then holds imported
    // entries or none, and the key may still be null.
    ~Pair()
    {
        for (gnutls_pcert_st& c : chain)
            gnutls_pcert_deinit(&c);
        if (key)
            gnutls_privkey_deinit(key);
    }
};

struct TlsIdentity::TicketKey {
    gnutls_datum_t key{nullptr, 0};
    ~TicketKey()
    {
        if (key.data) {
            // Wiped before the memory goes back to the heap; a plain memset just before a free may
            // be optimised away, which gnutls_memset prevents.
            gnutls_memset(key.data, 0, key.size);
            gnutls_free(key.data);
        }
    }
};

namespace {

// The identities a callback can serve, one function each.
constexpr int kSlots = 8;
// A slot holds the address of the identity that claimed it, or null when free. Atomic, since
// handshakes read it while constructors and destructors write it.
std::array<std::atomic<TlsIdentity*>, kSlots> g_slots{};

// The local shared_ptr ends with the call, yet the raw pointers given out stay valid: the pair is
// still owned by m_current or, after a reload, by m_retired, which keeps it until the identity is
// destroyed.
template <int N>
int retrieve(gnutls_session_t, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
             gnutls_pcert_st** pcert, unsigned* pcert_length, gnutls_privkey_t* privkey)
{
    TlsIdentity* id = g_slots[N].load();
    const std::shared_ptr<const TlsIdentity::Pair> pair = id ? id->current() : nullptr;
    if (!pair) {
        *pcert_length = 0;
        // A negative result makes GnuTLS fail this handshake; it comes from an empty slot or an
        // identity with nothing loaded yet.
        return -1;
    }
    // GnuTLS neither frees nor changes what it is given here.
    *pcert = const_cast<gnutls_pcert_st*>(pair->chain.data());
    *pcert_length = unsigned(pair->chain.size());
    *privkey = pair->key;
    return 0;
}

// Expands 0 to kSlots - 1 in order, so that kRetrievers[3] is the function that reads g_slots[3];
// the constructor relies on this match.
template <int... N>
constexpr std::array<gnutls_certificate_retrieve_function2*, kSlots>
retrievers(std::integer_sequence<int, N...>)
{
    return {&retrieve<N>...};
}
constexpr auto kRetrievers = retrievers(std::make_integer_sequence<int, kSlots>());

// The session's socket: the sending side keeps the descriptor MHD gave it; the receiving
// side's pointer is the session itself, so that reading can see the session's state.
int session_fd(gnutls_session_t session)
{
    int recv_fd = -1;
    int send_fd = -1;
    gnutls_transport_get_int2(session, &recv_fd, &send_fd);
    return send_fd;
}

// Whether the session's first handshake is still going: between handshakes GnuTLS keeps no
// last message in (-1), and only then is the record layer already encrypting.
bool in_handshake(gnutls_session_t session)
{
    constexpr int kNoHandshakeMessage = -1;
    return int(gnutls_handshake_get_last_in(session)) != kNoHandshakeMessage ||
           gnutls_cipher_get(session) == GNUTLS_CIPHER_NULL;
}

// A TLS 1.2 client may ask for one new handshake after another on an open connection, each
// a signature for the server to make, which is cheap to ask and dear to answer. MHD would
// close such a connection with a clean close_notify, which a client (and a scanner) reads as
// the request granted. GnuTLS reads a record's five-byte header alone; a handshake record
// (type 22) once the first handshake has ended is that request: the connection is reset, so
// the client sees it refused.
bool asks_to_renegotiate(gnutls_session_t session, const void* data, size_t size, ssize_t got)
{
    return got == 5 && size == 5 && static_cast<const unsigned char*>(data)[0] == 22 &&
           gnutls_protocol_get_version(session) == GNUTLS_TLS1_2 && !in_handshake(session);
}

// What this thread's sessions did in the worker's current pass.
thread_local unsigned t_handshake_waits = 0;
thread_local unsigned t_moved = 0;

ssize_t pull(gnutls_transport_ptr_t ptr, void* data, size_t size)
{
    const auto session = static_cast<gnutls_session_t>(ptr);
    const int fd = session_fd(session);
    const ssize_t got = ::recv(fd, data, size, 0);
    if (got > 0)
        ++t_moved;
    else if (got < 0 && errno == EAGAIN && in_handshake(session))
        ++t_handshake_waits;
    if (asks_to_renegotiate(session, data, size, got)) {
        ::shutdown(fd, SHUT_RDWR);
        errno = ECONNRESET;
        return -1;
    }
    return got;
}

// GnuTLS's own way of writing (sendmsg, no SIGPIPE), counted.
ssize_t push(gnutls_transport_ptr_t ptr, const giovec_t* iov, int count)
{
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(reinterpret_cast<const iovec*>(iov));
    m.msg_iovlen = size_t(count);
    const ssize_t sent = ::sendmsg(int(reinterpret_cast<intptr_t>(ptr)), &m, MSG_NOSIGNAL);
    if (sent > 0)
        ++t_moved;
    return sent;
}

int pull_timeout(gnutls_transport_ptr_t ptr, unsigned ms)
{
    pollfd p{session_fd(static_cast<gnutls_session_t>(ptr)), POLLIN, 0};
    return ::poll(&p, 1, ms == GNUTLS_INDEFINITE_TIMEOUT ? -1 : int(ms));
}

QString gnutls_text(int code)
{
    return QString::fromLocal8Bit(gnutls_strerror(code));
}

bool read_file(const QString& name, QByteArray& out, QString* error)
{
    QFile f(name);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(name, f.errorString());
        return false;
    }
    out = f.readAll();
    return true;
}

// How the chain and key are made into a pair, with the reason when they are not.
std::shared_ptr<TlsIdentity::Pair> make_pair(const QString& cert_file, const QString& key_file,
                                             QString* error)
{
    struct stat st {};
    if (::stat(QFile::encodeName(key_file).constData(), &st) != 0) {
        *error = QStringLiteral("cannot read the key file %1: %2")
                     .arg(key_file, QString::fromLocal8Bit(std::strerror(errno)));
        return nullptr;
    }
    // Only the read bit for others decides: 0644 & 0004 is 4 and is refused, while 0640 and 0600
    // give 0 and pass. stat() follows a symbolic link, so the mode is that of the file it leads
    // to.
    if (st.st_mode & S_IROTH) {
        *error = QStringLiteral("the key file %1 may be read by anyone (mode %2): make it 0600, "
                                "or 0640 for the group ssl-cert")
                     .arg(key_file)
                     .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
        return nullptr;
    }
    QByteArray cert_pem;
    QByteArray key_pem;
    if (!read_file(cert_file, cert_pem, error) || !read_file(key_file, key_pem, error))
        return nullptr;
    // Both datums point into the byte arrays without a copy, so cert_pem and key_pem must stay
    // alive and unchanged until the last GnuTLS call below.
    const gnutls_datum_t cert_data{reinterpret_cast<unsigned char*>(cert_pem.data()),
                                   unsigned(cert_pem.size())};
    const gnutls_datum_t key_data{reinterpret_cast<unsigned char*>(key_pem.data()),
                                  unsigned(key_pem.size())};

    auto pair = std::make_shared<TlsIdentity::Pair>();
    pair->cert_file = cert_file;
    pair->key_file = key_file;
    // Going in, the room in the chain; coming out, the number of certificates read. A file with
    // three sets it to 3, and the later resize drops the other 13 entries, because retrieve()
    // reports chain.size() as the length.
    unsigned count = 16;
    pair->chain.resize(count);
    int rc = gnutls_pcert_list_import_x509_raw(pair->chain.data(), &count, &cert_data,
                                               GNUTLS_X509_FMT_PEM, 0);
    if (rc < 0) {
        // Keeps ~Pair() from releasing entries that the failed import did not fill.
        pair->chain.clear();
        *error =
            QStringLiteral("cannot read the certificate %1: %2").arg(cert_file, gnutls_text(rc));
        return nullptr;
    }
    pair->chain.resize(count);
    gnutls_privkey_init(&pair->key);
    rc = gnutls_privkey_import_x509_raw(pair->key, &key_data, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (rc < 0) {
        *error = QStringLiteral("cannot read the key %1: %2").arg(key_file, gnutls_text(rc));
        return nullptr;
    }
    // Read first, since GnuTLS loses memory on a chain it cannot read here. The key
    // matches the certificate: GnuTLS checks that when a pair joins credentials.
    gnutls_certificate_credentials_t check = nullptr;
    // Throwaway credentials: only the result of the match is used, and the pair keeps its own
    // imports. They are freed before that result is tested, so both outcomes release them.
    gnutls_certificate_allocate_credentials(&check);
    const int matched = gnutls_certificate_set_x509_key_mem2(check, &cert_data, &key_data,
                                                             GNUTLS_X509_FMT_PEM, nullptr, 0);
    gnutls_certificate_free_credentials(check);
    if (matched < 0) {
        *error = QStringLiteral("cannot use the certificate %1 with the key %2: %3")
                     .arg(cert_file, key_file, gnutls_text(matched));
        return nullptr;
    }
    return pair;
}

} // namespace

void tls_pass_start()
{
    t_handshake_waits = 0;
    t_moved = 0;
}

bool tls_pass_only_waited()
{
    return t_handshake_waits > 0 && t_moved == 0;
}

bool gather_reply(void* gnutls_session, int fd, qint64 bytes)
{
    int queued = -1;
    if (!gnutls_session || fd < 0 || bytes > kGatheredReplyBytes ||
        ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued != 0)
        return false;
    gnutls_record_cork(static_cast<gnutls_session_t>(gnutls_session));
    return true;
}

void gather_reply_end(void* gnutls_session, int fd)
{
    const auto session = static_cast<gnutls_session_t>(gnutls_session);
    int rc = gnutls_record_uncork(session, 0);
    // 200 ms at most, then the connection is shut rather than left with a reply unsent.
    for (int i = 0; i < 20 && (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED); ++i) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 10);
        rc = gnutls_record_uncork(session, 0);
    }
    if (rc < 0 || gnutls_record_check_corked(session) != 0) {
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    // MHD keeps the socket corked (TCP_CORK) and pushes each reply by setting TCP_NODELAY
    // after its last write, which came before this one: pushed the same way, or the kernel
    // holds the record for up to 200 ms.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TlsIdentity::TlsIdentity() : m_ticket_key(std::make_unique<TicketKey>())
{
    if (gnutls_session_ticket_key_generate(&m_ticket_key->key) < 0)
        m_ticket_key->key = {nullptr, 0}; // no resumption: every handshake is a full one
    // A failed exchange writes the occupant it found into `none`, so that has to start as null on
    // each pass. With slots 0 and 1 taken, the third pass claims slot 2 and the test of m_slot
    // ends the loop.
    for (int i = 0; i < kSlots && m_slot < 0; ++i) {
        TlsIdentity* none = nullptr;
        if (g_slots[size_t(i)].compare_exchange_strong(none, this))
            m_slot = i;
    }
    // With every slot taken, mhd_options() offers no certificate: the daemon does not start.
    m_options[0] = {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)};
    m_options[1] = {m_slot >= 0 ? MHD_OPTION_HTTPS_CERT_CALLBACK : MHD_OPTION_END, 0,
                    m_slot >= 0 ? reinterpret_cast<void*>(kRetrievers[size_t(m_slot)]) : nullptr};
    m_options[2] = {MHD_OPTION_END, 0, nullptr};
}

// Emptying the slot makes a later handshake find null and fail, and lets another identity claim
// the slot.
TlsIdentity::~TlsIdentity()
{
    if (m_slot >= 0)
        g_slots[size_t(m_slot)].store(nullptr);
}

// The files are read and checked before the lock is taken, so handshakes in current() wait for no
// more than the pointer swap. `error` may be null here, but make_pair() writes its reason
// unconditionally, hence the local `why`.
bool TlsIdentity::load(const QString& cert_file, const QString& key_file, QString* error)
{
    QString why;
    std::shared_ptr<Pair> pair = make_pair(cert_file, key_file, &why);
    if (!pair) {
        if (error)
            *error = why;
        return false;
    }
    std::lock_guard l(m_mutex);
    if (m_current)
        m_retired.push_back(std::move(m_current));
    m_current = std::move(pair);
    return true;
}

void TlsIdentity::set_up_session(void* gnutls_session) const
{
    if (!gnutls_session)
        return;
    const auto session = static_cast<gnutls_session_t>(gnutls_session);
    if (m_ticket_key->key.data)
        gnutls_session_ticket_enable_server(session, &m_ticket_key->key);
    const int fd = session_fd(session);
    if (fd >= 0) {
        gnutls_transport_set_ptr2(session, session,
                                  reinterpret_cast<gnutls_transport_ptr_t>(intptr_t(fd)));
        gnutls_transport_set_pull_function(session, pull);
        gnutls_transport_set_vec_push_function(session, push);
        gnutls_transport_set_pull_timeout_function(session, pull_timeout);
    }
}

bool TlsIdentity::loaded() const
{
    return current() != nullptr;
}

QString TlsIdentity::cert_file() const
{
    // The local pointer keeps the pair alive while its string is copied, even if load() swaps
    // pairs meanwhile.
    const auto p = current();
    return p ? p->cert_file : QString();
}

QString TlsIdentity::key_file() const
{
    const auto p = current();
    return p ? p->key_file : QString();
}

std::shared_ptr<const TlsIdentity::Pair> TlsIdentity::current() const
{
    std::lock_guard l(m_mutex);
    return m_current;
}

} // namespace velmora::server
