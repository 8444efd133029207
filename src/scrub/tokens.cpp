// Credentials known by their label or their form: secret cloud keys, bearer tokens and JWTs.

#include "scrub/detectors.h"

namespace tarvon::scrub {
namespace {

constexpr std::string_view cloud_key_mask = "[REDACTED:cloud_key]";

/// The end of the token at `begin`, without the sentence's own punctuation.
template <class Class>
Index token_end(const Passage& text, Index begin, Class is_body, Index limit = PTRDIFF_MAX) {
    const Index end = text.skip(begin, is_body, limit);
    return text.skip_back(end, is_stop, end - begin);
}

}  // namespace

// The secret half of a cloud key has no prefix: only its label gives it away.
Found labelled_cloud_key(const Passage& text, Index at) {
    const Index label_end = at + 4;
    if (!text.follows(label_end, "secret_access_key") &&
        !text.follows(label_end, "secretaccesskey") && !text.follows(label_end, "accountkey")) {
        return {};
    }
    const Index begin = text.skip(label_end, is_label_gap, 8);
    if (begin == label_end) return {};
    const Index end = text.skip(begin, is_base64);
    if (end - begin < 32) return {};
    return Secret{begin, end, cloud_key_mask};
}

Found bearer_token(const Passage& text, Index at) {
    const Index word_end = at + 6;
    if (!text.follows(word_end, "bearer") || !text.starts_word(at)) return {};
    const auto is_blank = [](char32_t c) { return c == ' ' || c == '\t'; };
    const Index begin = text.has(word_end, "%20") ? word_end + 3 : text.skip(word_end, is_blank, 8);
    if (begin == word_end) return {};

    const auto is_body = [](char32_t c) { return is_base64(c) || is_one_of(c, "-_.~:|%"); };
    const Index sample = token_end(text, begin, is_body, reach);
    const bool in_header = text.follows(text.skip_back(at, is_label_gap, 8), "authorization");
    const bool is_token =
        in_header ? sample > begin : sample - begin >= 8 && looks_generated(text, begin, sample);
    if (!is_token) return {};
    return Secret{begin, token_end(text, begin, is_body), "[REDACTED:bearer_token]"};
}

Found web_token(const Passage& text, Index at) {
    // "eyJ" is `{"` in base64. A header stops where another could start, or each would be reread.
    const auto opens = [&](Index place) {
        return text.has(place, "eyJ") && text.starts_word(place);
    };
    if (!opens(at)) return {};
    Index dot = at + 1;
    while (is_base64url(text[dot]) && !opens(dot)) ++dot;
    if (dot - at < 8 || text[dot] != '.' || !is_dotted(text[dot + 1])) return {};
    return Secret{at, token_end(text, at, is_dotted), "[REDACTED:jwt]"};
}

}  // namespace tarvon::scrub
