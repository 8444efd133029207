// E-mail addresses, with their "@" plain or percent-encoded.
#include "scrub/detectors.h"

namespace tarvon::scrub {
namespace {

/// Accented Latin, Greek and Cyrillic count; scripts that are written without spaces cannot.
constexpr bool is_name_letter(char32_t c) {
    return is_letter(c) || (c >= 0xC0 && c <= 0x52F && c != 0xD7 && c != 0xF7);
}
constexpr bool is_name(char32_t c) { return is_name_letter(c) || is_digit(c); }
constexpr bool is_label(char32_t c) { return is_name(c) || c == '-'; }
constexpr bool is_joint(char32_t c) { return is_one_of(c, "._%+-'"); }

/// The end of the longest domain name at `at`.
std::optional<Index> domain_end(const Passage& text, Index at) {
    const Index number_end = text.skip(at, is_digit);
    if (text[number_end] == '.' && is_digit(text[number_end + 1])) return {};  // package@1.2.0-rc

    std::optional<Index> end;
    while (is_name(text[at])) {
        at = text.skip(at, is_label);
        if (text[at++] != '.') break;
        const Index letters_end = text.skip(at, is_name_letter);
        if (letters_end - at >= 2) end = letters_end;
    }
    return end;
}

/// The start of the mailbox name that ends at `sign`. An apostrophe is part of it (o'neil)
/// unless the address is `quoted` with them.
Index mailbox_begin(const Passage& text, Index sign, bool quoted) {
    Index begin = text.skip_back(sign, [quoted](char32_t c) {
        return is_name(c) || (is_joint(c) && !(quoted && c == '\''));
    });
    // An escape stays with its backslash, unless it is all the name there is.
    const Index unescaped = begin + (text[begin] == 'u' ? 5 : 1);
    if (text[begin - 1] == '\\' && unescaped < sign && text.follows_escape(unescaped) &&
        is_name(text[unescaped])) {
        begin = unescaped;
    }
    return text.skip(begin, is_joint, sign - begin);
}

}  // namespace

Found email_address(const Passage& text, Index at) {
    const std::optional<Index> end = domain_end(text, text[at] == '@' ? at + 1 : at + 3);
    if (!end) return {};
    const Index begin = mailbox_begin(text, at, text[*end] == '\'');
    if (begin >= at) return {};
    return Secret{begin, *end, "[REDACTED:email]"};
}

}  // namespace tarvon::scrub
