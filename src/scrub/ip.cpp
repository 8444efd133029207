// IPv4 and IPv6 addresses, told apart from versions, clock times, scoped names and slices.
#include "scrub/detectors.h"

namespace tarvon::scrub {
namespace {

constexpr std::string_view mask = "[REDACTED:ip]";

/// The start of the word of at most `limit` members that ends at `end`.
template <class Class>
std::optional<Index> word_begin(const Passage& text, Index end, Class is_member, Index limit) {
    for (Index begin = end; end - begin <= limit; --begin) {
        if (text.starts_word(begin)) return begin;
        if (!is_member(text[begin - 1])) break;
    }
    return {};
}

/// The end of the four octets at `at`, if there are exactly four.
std::optional<Index> octets_end(const Passage& text, Index at) {
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0 && text[at++] != '.') return {};
        const Index end = text.skip(at, is_digit, 3);
        if (end == at) return {};
        char32_t value = 0;
        for (; at < end; ++at) value = value * 10 + text[at] - '0';
        if (value > 255) return {};
    }
    if (!text.ends_word(at) || (text[at] == '.' && is_digit(text[at + 1]))) return {};
    return at;
}

/// Hexadecimal groups joined by colons, as far as they can be one address.
struct Groups {
    Index end = 0;
    int count = 0;
    bool compressed = false;  // has a "::"
    bool ends_in_octets = false;
    bool all_bytes = true;  // two digits each, like a clock time or a fingerprint
};

Groups read_groups(const Passage& text, Index begin) {
    Groups groups{.end = begin};
    while (groups.count < 8) {
        Index at = groups.end;
        if (!groups.compressed && text.has(at, "::")) {
            groups.compressed = true;
            groups.end = at += 2;
        } else if (groups.count > 0 && text[at++] != ':') {
            break;
        }
        if (const std::optional<Index> end = octets_end(text, at)) {
            groups.end = *end;
            groups.count += 2;
            groups.ends_in_octets = true;
            groups.all_bytes = false;
            break;
        }
        const Index end = text.skip(at, is_hex, 4);
        if (end == at || !text.ends_word(end)) break;
        groups.end = end;
        groups.count += 1;
        groups.all_bytes = groups.all_bytes && end - at == 2;
    }
    return groups;
}

/// Whether `at` is inside a numeric subscript, as in `x[:, ::2]`.
bool in_subscript(const Passage& text, Index at) {
    const auto is_index = [](char32_t c) { return is_digit(c) || is_one_of(c, ":,.- "); };
    const Index bracket = text.skip_back(at, is_index, 16) - 1;
    return text[bracket] == '[' &&
           (!text.starts_word(bracket) || is_one_of(text[bracket - 1], ")]"));
}

/// Much that is valid with a "::" is far likelier to be code: `a::b`, `face::add`, `x[1::2]`.
bool is_likely_address(const Passage& text, Index begin, const Groups& groups) {
    if (!groups.compressed) return groups.count == 8;
    if (groups.ends_in_octets) return true;
    const Index length = groups.end - begin;
    const auto is_wordlike = [](char32_t c) { return !is_digit(c); };
    if (groups.count > 2) return true;
    if (text.skip(begin, is_wordlike, length) == groups.end) return false;
    if (!is_letter(text[begin]) && in_subscript(text, begin)) return false;
    return groups.count == 2 ? text.skip(begin, is_hex, 4) == begin + 4
                             : text.has(begin, "::1") && length == 3;
}

}  // namespace

Found ipv4_address(const Passage& text, Index at) {
    const std::optional<Index> begin = word_begin(text, at + 1, is_digit, 3);
    const std::optional<Index> end = begin ? octets_end(text, *begin) : std::nullopt;
    if (!end || (text[*begin - 1] == '.' && is_digit(text[*begin - 2]))) return {};
    if (text.follows(text.skip_back(*begin, is_label_gap, 8), "version")) return {};
    return Secret{*begin, *end, mask};
}

Found ipv6_address(const Passage& text, Index at) {
    const std::optional<Index> begin = word_begin(text, at, is_hex, 4);
    if (!begin) return {};
    const Groups groups = read_groups(text, *begin);
    if (groups.all_bytes || !text.ends_word(groups.end) || !is_likely_address(text, *begin, groups))
        return {};
    return Secret{*begin, groups.end, mask};
}

}  // namespace tarvon::scrub
