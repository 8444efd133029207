// Armoured private keys, whole or cut short.
#include "scrub/detectors.h"

namespace tarvon::scrub {
namespace {

constexpr std::string_view rule = "-----";
constexpr std::string_view opening = "-----BEGIN ";
constexpr std::string_view closing = "-----END ";

/// The end of the label at `at`, such as "RSA PRIVATE KEY", if it names a private key.
std::optional<Index> label_end(const Passage& text, Index at) {
    const auto is_label = [](char32_t c) { return is_upper(c) || is_digit(c) || c == ' '; };
    for (Index end = text.skip(at, is_label, 40); end > at; --end) {
        if (text.follows(end, "private key") || text.follows(end, "private key block")) {
            return text.has(end, rule) ? end + std::ssize(rule) : end;
        }
    }
    return {};
}

/// Where a key without its closing line ends: after the last line of base64, whatever headers,
/// quotes or indentation stand between the lines, and the stump of one more.
Index cut_end(const Passage& text, Index end) {
    constexpr Index shortest_line = 20;
    constexpr Index widest_gap = 100;
    for (Index at = end; at < end + widest_gap && !text.has(at, opening);) {
        const Index run_end = text.skip(at, is_base64);
        if (run_end - at >= shortest_line) end = run_end;
        at = std::max(run_end, at + 1);
    }
    const Index stump = text.skip(end, [](char32_t c) { return is_one_of(c, " \t\r\n\\"); });
    const Index stump_end = text.skip(stump, is_base64);
    const bool on_same_line = text[end] == ' ' && stump_end < text.end;
    return stump_end == stump || on_same_line ? end : stump_end;
}

}  // namespace

Found private_key(const Passage& text, Index at) {
    const Index begin = at - 3;
    if (!text.has(begin, opening)) return {};
    const std::optional<Index> body = label_end(text, begin + std::ssize(opening));
    if (!body) return {};

    Index next = *body;
    while (next < text.end && !text.has(next, closing) && !text.has(next, opening)) ++next;
    const std::optional<Index> closed =
        text.has(next, closing) ? label_end(text, next + std::ssize(closing)) : std::nullopt;
    return Secret{begin, closed ? *closed : cut_end(text, *body), "[REDACTED:private_key]"};
}

}  // namespace tarvon::scrub
