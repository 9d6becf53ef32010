/*
 * Decides from Internet Options text which proxy a URL uses and which hosts skip it. Both public
 * functions cut their list into views with split(), so the pieces stay valid only as long as the
 * caller's text; proxy_for_scheme() copies its answer into a string. For exceptions, host and
 * entry are first reduced to a bare name or address, then compared by wildcard.
 */
#include "platform/proxy_rules.h"

#include <vector>

#include "common/text_case.h"

namespace kest::platform {

namespace {

std::vector<std::string_view> split(std::string_view list, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = list.find_first_of(separators, start);
    const std::string_view item = list.substr(start, end == std::string_view::npos ? list.size() - start : end - start);
    if (!item.empty()) out.push_back(item);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// '*' matches any run of characters, everything else itself (ASCII case aside).
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // On a mismatch the search returns to the latest '*' and lets it take one more character.
  // Pattern *ab on aab: a matches, b fails against the second a, so resume becomes 1 and ab then
  // matches the rest.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && ascii_lower(pattern[p]) == ascii_lower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_loopback_host(std::string_view host) {
  host = without_brackets(host);
  if (ascii_iequals(host, "localhost") || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted address.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  // Four parts are required, so 127.1 is not taken as loopback.
  return dots == 3;
}

// An exception entry without "scheme://" and ":port".
std::string_view entry_host(std::string_view entry) {
  if (const auto scheme = entry.find("://"); scheme != std::string_view::npos) entry.remove_prefix(scheme + 3);
  if (entry.starts_with("[")) {
    const auto close = entry.find(']');
    return close == std::string_view::npos ? entry : entry.substr(0, close + 1);
  }
  // One colon is a port; more make an IPv6 address.
  const auto colon = entry.find(':');
  // proxy.example:80 becomes proxy.example, while fe80::1 has more than one colon and stays whole.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos)
    entry = entry.substr(0, colon);
  return entry;
}

}  // namespace

std::optional<std::string> proxy_for_scheme(std::string_view list, std::string_view scheme) {
  std::optional<std::string_view> for_scheme, for_all;
  for (std::string_view entry : split(list, "; \t\r\n")) {
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (!for_all) for_all = entry;
    } else if (ascii_iequals(entry.substr(0, eq), scheme)) {
      if (!for_scheme) for_scheme = entry.substr(eq + 1);
    }
  }
  // An empty value such as https= is still chosen here, so it means no proxy and does not fall
  // back to the general entry.
  std::optional<std::string_view> chosen = for_scheme ? for_scheme : for_all;
  if (!chosen) return std::nullopt;
  std::string_view proxy = *chosen;
  if (proxy.size() > 7 && ascii_iequals(proxy.substr(0, 7), "http://")) proxy.remove_prefix(7);
  while (!proxy.empty() && proxy.back() == '/') proxy.remove_suffix(1);
  if (proxy.empty()) return std::nullopt;
  return std::string(proxy);
}

bool proxy_bypassed(std::string_view host, std::string_view bypass_list) {
  const std::vector<std::string_view> entries = split(bypass_list, ";, \t\r\n");
  // This needs its own pass, since <-loopback> may stand anywhere in the list and must be known
  // before the loopback test below.
  bool loopback_direct = true;
  for (std::string_view entry : entries)
    if (ascii_iequals(entry, "<-loopback>")) loopback_direct = false;
  if (loopback_direct && is_loopback_host(host)) return true;
  const std::string_view bare = without_brackets(host);
  for (std::string_view entry : entries) {
    if (ascii_iequals(entry, "<-loopback>")) continue;
    if (ascii_iequals(entry, "<local>")) {
      // The colon test keeps IPv6 addresses, which may have no dots, from passing as local names.
      if (bare.find_first_of(".:") == std::string_view::npos) return true;
      continue;
    }
    const std::string_view pattern = without_brackets(entry_host(entry));
    if (!pattern.empty() && wildcard_match(pattern, bare)) return true;
  }
  return false;
}

}  // namespace kest::platform
