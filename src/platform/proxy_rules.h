// How a URL finds its proxy by the rules of the player's Internet Options (the
// proxy list and the exceptions of "Use a proxy server"), the same rules Windows
// applies. Text only: the settings themselves are read by the HTTP backend.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kest::platform {

// The proxy ("host:port") a URL of `scheme` ("http", "https") goes through by
// an Internet Options proxy list: "host:port" for every scheme, or entries per
// scheme ("http=a:3128;https=b:3128;socks=c:1080"), apart by ';' or white space.
// The entry for the scheme wins over one without a scheme; a leading "http://"
// is dropped. Nothing when no entry applies (the URL goes direct).
std::optional<std::string> proxy_for_scheme(std::string_view list, std::string_view scheme);

// Whether `host` goes direct by an exception list ("ProxyOverride"): entries
// apart by ';', ',' or white space, each a name or address where '*' stands for
// any run of characters ("*.corp.example", "10.*"), compared without regard to
// ASCII case (a "scheme://" before and a ":port" after an entry are not
// compared); "<local>" takes every name without a dot. Loopback ("localhost",
// 127.x.x.x, "::1") goes direct whatever the list says, unless it holds
// "<-loopback>".
bool proxy_bypassed(std::string_view host, std::string_view bypass_list);

}  // namespace kest::platform
