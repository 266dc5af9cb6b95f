#include "rank_table.h"

#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>

#include "log.h"

namespace dunx {
namespace {

std::string_view Trim(std::string_view text) {
    constexpr std::string_view BLANKS = " \t\r\n";
    const size_t first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

bool IsHostName(std::string_view host) {
    const auto allowed = [](unsigned char c) { return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_'; };
    return !host.empty() && std::all_of(host.begin(), host.end(), allowed);
}

std::optional<std::string> Resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    char address[NI_MAXHOST];
    const int ret =
        getnameinfo(found->ai_addr, found->ai_addrlen, address, sizeof(address), nullptr, 0, NI_NUMERICHOST);
    freeaddrinfo(found);
    if (ret != 0) return std::nullopt;
    return address;
}

std::optional<std::string> ParseLine(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = line.substr(0, colon);
    const char* end = line.data() + line.size();
    uint16_t port = 0;
    const auto parsed = std::from_chars(line.data() + colon + 1, end, port);
    if (parsed.ec != std::errc() || parsed.ptr != end || port == 0 || !IsHostName(host)) return std::nullopt;

    const auto address = Resolve(std::string(host));
    if (!address) return std::nullopt;
    return "tcp://" + *address + ":" + std::to_string(port);
}

}  // namespace

std::vector<std::string> ParseRankTable(std::string_view table) {
    std::vector<std::string> endpoints;
    while (!Trim(table).empty()) {
        if (endpoints.size() == MAX_RANKS) {
            DUNX_LOG(DLOG_ERROR, "The rank table has more than %zu lines.", MAX_RANKS);
            return {};
        }
        const std::string_view line = table.substr(0, table.find('\n'));
        table.remove_prefix(std::min(line.size() + 1, table.size()));
        const auto endpoint = ParseLine(Trim(line));
        if (!endpoint || std::count(endpoints.begin(), endpoints.end(), *endpoint) != 0) {
            DUNX_LOG(DLOG_ERROR, "The line of rank %zu is no host:port, or repeats another.", endpoints.size());
            return {};
        }
        endpoints.push_back(*endpoint);
    }
    return endpoints;
}

}  // namespace dunx
