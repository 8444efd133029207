// A stretch of a `str`, read in place, and the character classes and word boundaries that the
// detectors describe secrets with.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvon::scrub {

using Index = std::ptrdiff_t;

constexpr bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
constexpr char32_t folded(char32_t c) { return is_upper(c) ? c - 'A' + 'a' : c; }
constexpr bool is_letter(char32_t c) { return is_lower(folded(c)); }
constexpr bool is_alnum(char32_t c) { return is_digit(c) || is_letter(c); }
constexpr bool is_hex(char32_t c) { return is_digit(c) || (folded(c) >= 'a' && folded(c) <= 'f'); }
constexpr bool is_base64(char32_t c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; }
constexpr bool is_base64url(char32_t c) { return is_alnum(c) || c == '-' || c == '_'; }
constexpr bool is_dotted(char32_t c) { return is_base64url(c) || c == '.'; }
/// What ends a sentence, or a label, after a token: not part of the token.
constexpr bool is_stop(char32_t c) { return c == '.' || c == ':'; }

constexpr bool is_one_of(char32_t c, std::string_view set) {
    return std::ranges::any_of(set,
                               [c](char member) { return c == static_cast<char32_t>(member); });
}

/// Positions count from the start of the whole text. Everything outside [begin, end) reads as NUL,
/// so a detector looks back and ahead without checking bounds.
struct Passage {
    const void* units;
    int unit_size;
    Index begin;
    Index end;

    char32_t operator[](Index at) const {
        if (at < begin || at >= end) return 0;
        if (unit_size == 1) return static_cast<const std::uint8_t*>(units)[at];
        if (unit_size == 2) return static_cast<const std::uint16_t*>(units)[at];
        return static_cast<const std::uint32_t*>(units)[at];
    }

    bool has(Index at, std::string_view word) const {
        return std::ranges::all_of(
            word, [&](char letter) { return (*this)[at++] == static_cast<char32_t>(letter); });
    }

    /// Whether the lower-case `word` ends just before `at`, in any case.
    bool follows(Index at, std::string_view word) const {
        at -= std::ssize(word);
        return std::ranges::all_of(word, [&](char letter) {
            return folded((*this)[at++]) == static_cast<char32_t>(letter);
        });
    }

    /// The end of the run of at most `limit` members that starts at `at`.
    template <class Class>
    Index skip(Index at, Class is_member, Index limit = PTRDIFF_MAX) const {
        while (limit-- > 0 && is_member((*this)[at])) ++at;
        return at;
    }

    /// The start of the run of at most `limit` members that ends just before `at`.
    template <class Class>
    Index skip_back(Index at, Class is_member, Index limit = PTRDIFF_MAX) const {
        while (limit-- > 0 && is_member((*this)[at - 1])) --at;
        return at;
    }

    /// Whether an escape (`\n`, `\u00e9`, `%20`) ends just before `at`.
    bool follows_escape(Index at) const {
        const Passage& text = *this;
        return (text[at - 2] == '\\' && is_one_of(text[at - 1], "nrt")) ||
               (text[at - 3] == '%' && skip(at - 2, is_hex, 2) == at) ||
               (has(at - 6, "\\u") && skip(at - 4, is_hex, 4) == at);
    }

    /// Only ASCII letters and digits join up into words: many scripts put no space before a secret.
    bool starts_word(Index at) const { return !is_alnum((*this)[at - 1]) || follows_escape(at); }
    bool ends_word(Index at) const { return !is_alnum((*this)[at]); }
};

/// What stands between a label and its value, as in `\"label\": \"value`.
constexpr bool is_label_gap(char32_t c) { return is_one_of(c, " \t:=\"'\\"); }

}  // namespace tarvon::scrub
