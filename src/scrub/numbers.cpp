// Personal numbers: social-security numbers and payment cards.
#include <array>
#include <span>

#include "scrub/detectors.h"

namespace tarvon::scrub {
namespace {

constexpr std::size_t longest_card = 19;

/// Whether `joint` ties [begin, end) to more digits on either side.
bool in_longer_number(const Passage& text, Index begin, Index end, char32_t joint) {
    return (text[begin - 1] == joint && is_digit(text[begin - 2])) ||
           (text[end] == joint && is_digit(text[end + 1]));
}

bool passes_luhn(std::span<const int> digits) {
    int sum = 0;
    bool doubled = digits.size() % 2 == 0;
    for (const int digit : digits) {
        sum += doubled ? digit * 2 % 10 + digit / 5 : digit;
        doubled = !doubled;
    }
    return sum % 10 == 0;
}

/// One number in ten passes the Luhn check, so the first digits and the length must be an issuer's
/// too. That spares epoch times (1...) and compact dates (20...).
bool is_card(std::span<const int> digits) {
    const std::size_t length = digits.size();
    if (length < 13) return false;
    const int issuer = digits[0] * 10 + digits[1];
    const bool issued = (issuer >= 22 && issuer <= 27 && length == 16) ||
                        (digits[0] == 3 && length >= 14) ||
                        (digits[0] == 4 && (length == 13 || length == 16 || length == 19)) ||
                        (digits[0] >= 5 && length >= 16);
    return issued && passes_luhn(digits);
}

}  // namespace

// Three groups, joined alike. No number is issued with a group of zeros, or in area 666.
Found social_security_number(const Passage& text, Index at) {
    const char32_t joint = text[at + 3];
    const Index end = at + 11;
    if (text[at + 6] != joint || text.skip(at + 4, is_digit, 2) != at + 6 ||
        text.skip(at + 7, is_digit, 4) != end) {
        return {};
    }
    if (!text.starts_word(at) || !text.ends_word(end)) return {};
    if (in_longer_number(text, at, end, joint)) return {};
    const auto all_zeros = [&](Index begin, Index count) {
        return text.skip(begin, [](char32_t c) { return c == '0'; }, count) == begin + count;
    };
    if (all_zeros(at, 3) || text.has(at, "666") || all_zeros(at + 4, 2) || all_zeros(at + 7, 4)) {
        return {};
    }
    return Secret{at, end, "[REDACTED:ssn]"};
}

Found payment_card(const Passage& text, Index at) {
    if (!text.starts_word(at)) return {};
    const char32_t joint = text[at + 4];
    const bool grouped = is_one_of(joint, " -.") || joint == U'\u00a0';

    // An expiry date or a security code may follow as one more group: the longest card wins.
    Found card;
    std::array<int, longest_card> digits{};
    std::size_t count = 0;
    for (Index end = at;; ++end) {
        const Index group = end;
        for (; is_digit(text[end]) && count < longest_card; ++end) {
            digits[count++] = static_cast<int>(text[end] - '0');
        }
        const Index width = end - group;
        if (width == 0 || !text.ends_word(end) || (grouped && width > 6)) return card;
        const bool decimal = !grouped && in_longer_number(text, at, end, '.');
        if (!decimal && is_card(std::span(digits).first(count))) {
            card = Secret{at, end, "[REDACTED:card]"};
        }
        if (!grouped || width < 4 || text[end] != joint) return card;
    }
}

}  // namespace tarvon::scrub
