#pragma once
// The rules of a request's head, as pure functions over its raw bytes: no socket, no
// daemon. libmicrohttpd 0.9.75 parses a head in place, and its read buffer keeps every byte
// of it, with its own NULs written over the blanks of the request line, the colons and the
// line ends: a byte that is not where a field says it ends is a NUL or a bare CR the
// client sent, and a field whose name lies outside the head was pieced together from folded
// lines. The front hands over that buffer and the positions libmicrohttpd found in it
// (exchange.cpp); tests/server/tst_head_rules.cpp lays heads out as libmicrohttpd does.
#include "front/http_front.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::server {

// A header or trailer field where libmicrohttpd found it: its name and value, each up to
// libmicrohttpd's NUL.
struct HeadField {
    const char* key;
    size_t key_size;
    const char* value;
    size_t value_size;
};

// The head as libmicrohttpd left it in its read buffer.
struct RawHead {
    // Where the head begins: the method, which libmicrohttpd's NUL ends.
    const char* method = nullptr;
    // The target as sent (copied before libmicrohttpd decoded it in place), and where it
    // lies in the buffer.
    std::string_view target;
    const char* target_at = nullptr;
    const char* version = nullptr; // NUL-terminated, as libmicrohttpd has it
    // libmicrohttpd's header size: from the method through the empty line that ends the head.
    size_t size = 0;
    std::span<const HeadField> fields; // the header fields in the order sent
};

struct HeadVerdict {
    int status = 0; // 0: the head is sound
    const char* why = "";
    // The head asks to continue (Expect) but announces no body: the request is complete
    // with its head and is answered before libmicrohttpd would send "100 Continue".
    bool complete = false;
};

// The whole head, checked against the rules a strict server (nginx) applies to the same
// bytes, so that no proxy in front and this server can disagree on where a request ends;
// then its size against `limits` (414, 431) and the body's framing (400, 413).
HeadVerdict check_head(const RawHead& head, const FrontLimits& limits);

// The trailer of a chunked body follows the head's rules for its fields: the reason to
// refuse it (400), or nullptr.
const char* check_trailer(std::span<const HeadField> trailer);

// The words of a head, for the exchange as for the rules.
bool equal_nocase(std::string_view a, std::string_view b);
// Whether a comma-separated header value such as Connection's names `token`.
bool has_token(std::string_view value, std::string_view token);
// The authority of an absolute-form target ("http://host/path"), which a server must take
// (RFC 9112 3.2.2); nothing for an origin-form one.
std::optional<std::string_view> authority_of_absolute(std::string_view target);
// libmicrohttpd's decoded path of an absolute target, without the scheme and the authority.
std::string path_of_absolute(std::string_view url);

} // namespace velmora::server
