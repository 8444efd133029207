// Credentials that are one word: API keys, cloud access keys, bearer tokens and JWTs.
#include <array>

#include "scrub/detectors.h"

namespace tarvon::scrub {
namespace {

constexpr std::string_view api_key_mask = "[REDACTED:api_key]";
constexpr std::string_view cloud_key_mask = "[REDACTED:cloud_key]";

constexpr Index shortest_key = 16;

constexpr bool is_dotted(char32_t c) { return is_base64url(c) || c == '.'; }
constexpr bool is_stop(char32_t c) { return c == '.' || c == ':'; }

struct KeyFormat {
    std::string_view prefix;
    bool (*is_body)(char32_t);
};

// A prefix that also starts identifiers (`hf_hub_download`) takes letters and digits only.
constexpr auto key_formats = std::to_array<KeyFormat>({
    {"sk-", is_base64url},   {"sk_live_", is_alnum},  {"sk_test_", is_alnum},
    {"rk_live_", is_alnum},  {"rk_test_", is_alnum},  {"whsec_", is_base64},
    {"ghp_", is_alnum},      {"gho_", is_alnum},      {"ghu_", is_alnum},
    {"ghs_", is_alnum},      {"ghr_", is_alnum},      {"github_pat_", is_base64url},
    {"glpat-", is_dotted},   {"xoxa-", is_base64url}, {"xoxb-", is_base64url},
    {"xoxp-", is_base64url}, {"xoxr-", is_base64url}, {"xoxs-", is_base64url},
    {"xapp-", is_base64url}, {"hf_", is_alnum},       {"npm_", is_alnum},
    {"pypi-", is_base64url}, {"gsk_", is_alnum},      {"xai-", is_alnum},
    {"pplx-", is_alnum},     {"r8_", is_alnum},       {"dop_v1_", is_alnum},
    {"shpat_", is_alnum},    {"SG.", is_dotted},      {"ya29.", is_dotted},
});

/// Whether [begin, end) is unlike words: it has a digit, a capital after a small letter, or more
/// letters in a row than a word has.
bool looks_generated(const Passage& text, Index begin, Index end) {
    constexpr Index longest_word = 19;
    Index letters = 0;
    for (Index at = begin; at < end; ++at) {
        if (is_digit(text[at]) || (is_upper(text[at]) && is_lower(text[at - 1]))) return true;
        letters = is_letter(text[at]) ? letters + 1 : 0;
        if (letters > longest_word) return true;
    }
    return false;
}

/// The end of the token at `begin`, without the sentence's own punctuation.
template <class Class>
Index token_end(const Passage& text, Index begin, Class is_body, Index limit = PTRDIFF_MAX) {
    const Index end = text.skip(begin, is_body, limit);
    return text.skip_back(end, is_stop, end - begin);
}

}  // namespace

Found prefixed_key(const Passage& text, Index at) {
    const Index body = at + 2;
    const auto is_any_body = [](char32_t c) { return is_dotted(c) || is_base64(c); };
    if (text.skip(body, is_any_body, shortest_key) - body < shortest_key) return {};
    for (const auto& [prefix, is_body] : key_formats) {
        const Index begin = body - std::ssize(prefix);
        if (!text.has(begin, prefix) || !text.starts_word(begin)) continue;
        const Index sample = token_end(text, body, is_body, reach);
        if (sample - body >= shortest_key && looks_generated(text, body, sample)) {
            return Secret{begin, token_end(text, body, is_body), api_key_mask};
        }
    }
    return {};
}

Found cloud_key(const Passage& text, Index at) {
    if (!text.starts_word(at)) return {};
    const Index body = at + 4;
    if (text.has(at, "AKIA") || text.has(at, "ASIA")) {
        const Index end = text.skip(body, [](char32_t c) { return is_upper(c) || is_digit(c); });
        if (end - body >= shortest_key) return Secret{at, end, cloud_key_mask};
    } else if (text.has(at, "AIza")) {
        const Index end = text.skip(body, is_base64url);
        if (end - body >= shortest_key) return Secret{at, end, cloud_key_mask};
    }
    return {};
}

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
