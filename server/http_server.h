#pragma once
// cpp-httplib's server with one change: a GET may carry a body. The client sends "id=" with
// its GET of the list; the stock server leaves those bytes unread, and on a kept-alive
// connection they spoil the next request. Here the body of a GET is read like any other.
#include <httplib.h>

namespace velmora::server {

class Service;

class HttpServer : public httplib::Server {
public:
    HttpServer();
    // Binds as the base class does, then lets the kernel queue as many connections as it
    // will: the base class asks for five, and a burst of clients beyond that is refused.
    bool bind(const std::string& host, int port);
    int bind_any(const std::string& host);
    // Hands every request to `service` and logs it there.
    void install(Service& service);

private:
    bool process_and_close_socket(socket_t sock) override;
};

} // namespace velmora::server
