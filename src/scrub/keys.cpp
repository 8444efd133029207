// Credentials that vendors issue with a prefix of their own: API keys, access tokens, cloud access
// key ids and webhook addresses. Each format is its prefix and the shape of the body that follows.
#include <algorithm>
#include <array>

#include "scrub/detectors.h"

namespace tarvon::scrub {
namespace {

constexpr std::string_view api_key_mask = "[REDACTED:api_key]";
constexpr std::string_view cloud_key_mask = "[REDACTED:cloud_key]";

using Class = bool (*)(char32_t);

constexpr bool is_capital_or_digit(char32_t c) { return is_upper(c) || is_digit(c); }
constexpr bool is_padded(char32_t c) { return is_base64url(c) || c == '='; }
constexpr bool is_loose(char32_t c) { return is_dotted(c) || c == '='; }
constexpr bool is_any64(char32_t c) { return is_base64(c) || c == '-' || c == '_'; }
constexpr bool is_escaped(char32_t c) { return is_base64url(c) || c == '%'; }
constexpr bool is_path(char32_t c) { return is_base64url(c) || is_one_of(c, "/+@"); }
constexpr bool is_host(char32_t c) { return is_alnum(c) || c == '-' || c == '.'; }
constexpr bool is_x(char32_t c) { return c == 'X'; }

/// A run of `least` to `most` members of a class, after a `joint` if it has one. A run without a
/// `most` is the last one a token needs, and takes as many members as follow.
struct Piece {
    Class is_member = nullptr;
    Index least = 0;
    Index most = 0;
    char joint = 0;
    bool optional = false;
};

constexpr Piece run(Class is_member, Index least) { return {is_member, least}; }
constexpr Piece exactly(Class is_member, Index count) { return {is_member, count, count}; }
constexpr Piece between(Class is_member, Index least, Index most) {
    return {is_member, least, most};
}
constexpr Piece then(char joint, Piece piece) {
    piece.joint = joint;
    return piece;
}
constexpr Piece maybe(char joint, Piece piece) {
    piece.optional = true;
    return then(joint, piece);
}

/// How far a token reaches before its prefix. Most start with it, at the start of a word.
enum class Lead {
    none,
    url,          // an optional scheme: `https://hooks...`
    host,         // the rest of a host name and an optional scheme: `https://name.webhook...`
    fourteen_of,  // fourteen letters or digits and a dot: `abcdefghijklmn.atlasv1.`
};

struct Format {
    std::string_view prefix;
    std::array<Piece, 6> pieces;
    std::string_view mask = api_key_mask;
    Lead lead = Lead::none;
    bool chained = false;        // may be followed by more tokens of chained formats, after commas
    Class not_before = nullptr;  // what may not follow a body of fixed length: it would run on
};

// Prefixes are matched as issued, in their own case. A body must be long enough and, where its
// class has letters, random: `hf_` also starts identifiers, and `API-` a heading.
constexpr auto formats = std::to_array<Format>({
    // Model vendors and code hosts.
    {"sk-", {run(is_base64url, 16)}},
    {"sk_test_", {run(is_alnum, 10)}},
    {"sk_live_", {run(is_alnum, 10)}},
    {"sk_prod_", {run(is_alnum, 10)}},
    {"rk_test_", {run(is_alnum, 10)}},
    {"rk_live_", {run(is_alnum, 10)}},
    {"rk_prod_", {run(is_alnum, 10)}},
    {"whsec_", {run(is_base64, 16)}},
    {"ghp_", {run(is_alnum, 16)}},
    {"gho_", {run(is_alnum, 16)}},
    {"ghu_", {run(is_alnum, 16)}},
    {"ghs_", {run(is_alnum, 16)}},
    {"ghr_", {run(is_alnum, 16)}},
    {"github_pat_", {run(is_base64url, 16)}},
    {"hf_", {run(is_alnum, 16)}},
    {"api_org_", {run(is_alnum, 34)}},
    {"npm_", {run(is_alnum, 16)}},
    {"pypi-", {run(is_base64url, 16)}},
    {"gsk_", {run(is_alnum, 16)}},
    {"xai-", {run(is_alnum, 16)}},
    {"pplx-", {run(is_alnum, 16)}},
    {"r8_", {run(is_alnum, 16)}},
    {"rubygems_", {run(is_hex, 48)}},
    {"CLOJARS_", {run(is_alnum, 60)}},
    {"rdme_", {run(is_alnum, 70)}},
    {"pul-", {run(is_hex, 40)}},
    {"AKCp", {run(is_alnum, 69)}},
    // A reference token is the base64 of its own text: a longer run is base64 of something else.
    {.prefix = "cmVmd", .pieces = {exactly(is_alnum, 59)}, .not_before = is_base64},

    // GitLab, and its runner registration token and session cookie.
    {"glpat-", {run(is_dotted, 20)}},
    {"gldt-", {run(is_dotted, 20)}},
    {"glrt-", {run(is_dotted, 20)}},
    {"glptt-", {run(is_dotted, 20)}},
    {"glcbt-", {run(is_dotted, 20)}},
    {"glimt-", {run(is_dotted, 20)}},
    {"glagent-", {run(is_dotted, 20)}},
    {"gloas-", {run(is_dotted, 20)}},
    {"glsoat-", {run(is_dotted, 20)}},
    {"glft-", {run(is_dotted, 20)}},
    {"glffct-", {run(is_dotted, 20)}},
    {"GR1348941", {run(is_base64url, 20)}},
    {"_gitlab_session=", {run(is_alnum, 32)}},

    // Chat and its webhooks.
    {"xoxa-", {run(is_base64url, 8)}},
    {"xoxb-", {run(is_base64url, 8)}},
    {"xoxp-", {run(is_base64url, 8)}},
    {"xoxr-", {run(is_base64url, 8)}},
    {"xoxs-", {run(is_base64url, 8)}},
    {"xoxe-", {run(is_base64url, 8)}},
    {"xoxo-", {run(is_base64url, 8)}},
    {"xoxe.xoxp-", {run(is_base64url, 8)}},
    {"xoxe.xoxb-", {run(is_base64url, 8)}},
    {"xoxc-", {run(is_base64url, 8)}},
    {"xoxd-", {run(is_escaped, 8)}},  // a cookie, often URL-encoded
    {"xapp-", {run(is_base64url, 16)}},
    {"hooks.slack.com/services/", {run(is_path, 20)}, api_key_mask, Lead::url},
    {"hooks.slack.com/workflows/", {run(is_path, 20)}, api_key_mask, Lead::url},
    {"hooks.slack.com/triggers/", {run(is_path, 20)}, api_key_mask, Lead::url},
    {".webhook.office.com/webhookb2/", {run(is_path, 40)}, api_key_mask, Lead::host},

    // Clouds.
    {"AKIA", {run(is_capital_or_digit, 16)}, cloud_key_mask},
    {"ASIA", {run(is_capital_or_digit, 16)}, cloud_key_mask},
    {"ABIA", {run(is_capital_or_digit, 16)}, cloud_key_mask},
    {"ACCA", {run(is_capital_or_digit, 16)}, cloud_key_mask},
    {"A3T", {run(is_capital_or_digit, 17)}, cloud_key_mask},
    {"AIza", {run(is_base64url, 16)}, cloud_key_mask},
    {"LTAI", {run(is_alnum, 12)}, cloud_key_mask},
    {"ABSK", {run(is_base64, 109)}},
    {"bedrock-api-key-", {run(is_any64, 16)}},
    {"ya29.", {run(is_dotted, 16)}},
    {"dop_v1_", {run(is_hex, 64)}},
    {"doo_v1_", {run(is_hex, 64)}},
    {"dor_v1_", {run(is_hex, 64)}},
    {"dapi", {run(is_hex, 32), maybe('-', exactly(is_digit, 1))}},
    {"dt0c01.", {exactly(is_alnum, 24), then('.', run(is_alnum, 64))}},
    {"fo1_", {run(is_base64url, 43)}},
    {.prefix = "fm1a_", .pieces = {run(is_any64, 100)}, .chained = true},
    {.prefix = "fm1r_", .pieces = {run(is_any64, 100)}, .chained = true},
    {.prefix = "fm2_", .pieces = {run(is_any64, 100)}, .chained = true},
    {"HRKU-AA", {run(is_base64url, 58)}},
    {"sha256~", {run(is_base64url, 43)}},
    {"pscale_tkn_", {run(is_loose, 32)}},
    {"pscale_oauth_", {run(is_loose, 32)}},
    {"pscale_pw_", {run(is_loose, 32)}},
    {"tk-us-", {run(is_base64url, 48)}},
    {"atlasv1.", {run(is_padded, 60)}, api_key_mask, Lead::fourteen_of},
    {"hvs.", {run(is_base64url, 90)}},
    {"hvb.", {run(is_base64url, 138)}},
    {"glc_", {run(is_base64, 32)}},
    {"glsa_", {exactly(is_alnum, 32), then('_', run(is_hex, 8))}},
    {"eyJrIjoi", {run(is_base64, 70)}},
    {"pat.",
     {exactly(is_base64url, 22), then('.', exactly(is_base64url, 24)),
      then('.', run(is_base64url, 20))}},
    {"sat.",
     {exactly(is_base64url, 22), then('.', exactly(is_base64url, 24)),
      then('.', run(is_base64url, 20))}},
    {"API-", {run(is_capital_or_digit, 26)}},
    {"sm_aat_", {run(is_alnum, 16)}},
    {"sm_pat_", {run(is_alnum, 16)}},
    {"sm_sat_", {run(is_alnum, 16)}},
    {"dp.pt.", {run(is_alnum, 43)}},
    {"s-s4t2ud-", {run(is_hex, 64)}},
    {"s-s4t2af-", {run(is_hex, 64)}},

    // Secrets managers and keys of one's own.
    {"ops_eyJ", {run(is_any64, 250)}},
    {"A3-",
     {exactly(is_capital_or_digit, 6), then('-', between(is_capital_or_digit, 5, 11)),
      then('-', between(is_capital_or_digit, 5, 6)), then('-', exactly(is_capital_or_digit, 5)),
      then('-', run(is_capital_or_digit, 5)), maybe('-', exactly(is_capital_or_digit, 5))}},
    {"AGE-SECRET-KEY-1", {run(is_capital_or_digit, 58)}},

    // Payments, commerce and mail.
    {"EAAA", {run(is_base64url, 22)}},
    {"sq0atp-", {run(is_base64url, 22)}},
    {"sq0csp-", {run(is_base64url, 22)}},
    {"shpat_", {run(is_hex, 32)}},
    {"shpca_", {run(is_hex, 32)}},
    {"shppa_", {run(is_hex, 32)}},
    {"shpss_", {run(is_hex, 32)}},
    {"FLWSECK_TEST-", {run(is_alnum, 12), maybe('-', exactly(is_x, 1))}},
    {"FLWPUBK_TEST-", {run(is_alnum, 12), maybe('-', exactly(is_x, 1))}},
    {"FLWSECK_TEST", {run(is_alnum, 12)}},  // the encryption key
    {"duffel_test_", {run(is_padded, 43)}},
    {"duffel_live_", {run(is_padded, 43)}},
    {"EZAK", {run(is_alnum, 54)}},
    {"EZTK", {run(is_alnum, 54)}},
    {"shippo_live_", {run(is_hex, 40)}},
    {"shippo_test_", {run(is_hex, 40)}},
    {"SG.", {run(is_dotted, 16)}},
    {"xkeysib-", {exactly(is_hex, 64), then('-', run(is_alnum, 16))}},

    // Everything else.
    {"EAAC", {run(is_alnum, 100)}},
    {"EAAM", {run(is_alnum, 100)}},
    {"p8e-", {run(is_alnum, 32)}},
    {"pat", {exactly(is_alnum, 14), then('.', run(is_hex, 64))}},
    {"fio-u-", {run(is_padded, 64)}},
    {"ico-", {run(is_alnum, 32)}},
    {"lin_api_", {run(is_alnum, 40)}},
    {"ntn_", {run(is_alnum, 46)}},
    {"PMAK-", {exactly(is_hex, 24), then('-', run(is_hex, 34))}},
    {"pnu_", {run(is_alnum, 36)}},
    {"sntryu_", {run(is_hex, 64)}},
    {"sntrys_", {run(is_any64, 32)}},
});

/// Where the cue of a prefix stands: at its first joint (`-`, `_`, `.`, `~`) after a letter or
/// digit. A prefix without one is cued at its start.
constexpr Index anchor_of(std::string_view prefix) {
    for (std::size_t at = 1; at < prefix.size(); ++at) {
        if (is_one_of(prefix[at], "-_.~") && is_alnum(prefix[at - 1]))
            return static_cast<Index>(at);
    }
    return 0;
}

constexpr auto anchors = [] {
    std::array<Index, formats.size()> anchors{};
    for (std::size_t at = 0; at < formats.size(); ++at) anchors[at] = anchor_of(formats[at].prefix);
    return anchors;
}();

/// The character a cue stands on, with 128 added for a joint: where a detector looks formats up.
constexpr std::size_t cue_of(std::size_t format) {
    const Index anchor = anchors[format];
    const auto letter = static_cast<std::size_t>(
        static_cast<unsigned char>(formats[format].prefix[std::max<Index>(anchor - 1, 0)]));
    return anchor > 0 ? 128 + letter : letter;
}

/// The formats in order of their cues, and where those of each cue start in that order.
constexpr auto in_cue_order = [] {
    std::array<std::uint8_t, formats.size()> order{};
    for (std::size_t at = 0; at < order.size(); ++at) order[at] = static_cast<std::uint8_t>(at);
    std::ranges::sort(order, {}, cue_of);
    return order;
}();
constexpr auto cue_starts = [] {
    std::array<std::uint8_t, 257> starts{};
    for (std::size_t cue = 0, at = 0; cue < starts.size(); ++cue) {
        while (at < formats.size() && cue_of(in_cue_order[at]) < cue) ++at;
        starts[cue] = static_cast<std::uint8_t>(at);
    }
    return starts;
}();
static_assert(formats.size() < 256);

/// The end of the body at `at`, if it has the shape of the format. Unless the `whole` body is
/// wanted, the run that has no `most` is read no further than its `least` or `reach`.
std::optional<Index> body_end(const Passage& text, const Format& format, Index at, bool whole) {
    for (const Piece& piece : format.pieces) {
        if (piece.is_member == nullptr) break;
        Index begin = at;
        const bool joined = piece.joint == 0 || text[begin++] == static_cast<char32_t>(piece.joint);
        const Index limit = piece.most > 0 ? piece.most
                            : whole        ? PTRDIFF_MAX
                                           : std::max(piece.least, reach);
        Index end = joined ? text.skip(begin, piece.is_member, limit) : begin;
        if (piece.most == 0) end = text.skip_back(end, is_stop, end - begin);  // the sentence's own
        if (end - begin < piece.least) {
            if (piece.optional) break;
            return {};
        }
        at = end;
    }
    return at;
}

/// Where the token whose prefix starts at `at` begins, if it begins a word.
std::optional<Index> token_begin(const Passage& text, Lead lead, Index at) {
    if (lead == Lead::fourteen_of) {
        constexpr Index length = 14;
        const Index dot = at - 1;
        if (text[dot] != '.' || text.skip_back(dot, is_alnum, length) != dot - length) return {};
        at = dot - length;
    } else if (lead == Lead::host) {
        constexpr Index longest_host = 253;
        const Index begin = text.skip_back(at, is_host, longest_host);
        if (begin == at) return {};
        at = begin;
    }
    if (!text.starts_word(at)) return {};
    if (lead == Lead::url || lead == Lead::host) {
        if (text.follows(at, "https://")) return at - 8;
        if (text.follows(at, "http://")) return at - 7;
    }
    return at;
}

/// The end of the tokens of chained formats that follow `end`, each after a comma.
Index chain_end(const Passage& text, Index end) {
    for (bool joined = true; joined && text[end] == ',';) {
        joined = false;
        for (const Format& format : formats) {
            if (!format.chained || !text.has(end + 1, format.prefix)) continue;
            const std::optional<Index> next =
                body_end(text, format, end + 1 + std::ssize(format.prefix), true);
            if (next) end = *next;
            joined = next.has_value();
            break;
        }
    }
    return end;
}

/// The token of `format` with its prefix at `at`. The body must look generated as far as the cue
/// reaches, so that a cut beyond that cannot turn a refusal into a find.
Found issued_key(const Passage& text, const Format& format, Index at, Index cue) {
    if (!text.has(at, format.prefix)) return {};
    const std::optional<Index> begin = token_begin(text, format.lead, at);
    if (!begin) return {};
    const Index body = at + std::ssize(format.prefix);
    const std::optional<Index> sample_end = body_end(text, format, body, false);
    if (!sample_end || !looks_generated(text, body, std::min(*sample_end, cue + reach))) return {};
    // The whole body is the sample read on, so it has the shape too.
    const Index end = body_end(text, format, body, true).value_or(*sample_end);
    if (format.not_before != nullptr && format.not_before(text[end])) return {};
    return Secret{*begin, format.chained ? chain_end(text, end) : end, format.mask};
}

/// The first token of a format with the cue `cue`, there at `at`.
Found first_issued_key(const Passage& text, Index at, std::size_t cue) {
    for (std::size_t place = cue_starts[cue]; place < cue_starts[cue + 1]; ++place) {
        const Format& format = formats[in_cue_order[place]];
        const Index anchor = anchors[in_cue_order[place]];
        if (anchor > 0 && text[at + 1] != static_cast<char32_t>(format.prefix[anchor])) continue;
        const Index prefix_at = anchor > 0 ? at + 1 - anchor : at;
        if (const Found key = issued_key(text, format, prefix_at, at)) return key;
    }
    return {};
}

constexpr bool is_vowel(char32_t c) { return is_one_of(folded(c), "aeiouy"); }

/// The letters of a stretch, word by word. A word ends at anything else, and starts again at a
/// capital after a small letter (`camelCase`) or before one (`HTTPServer`).
struct Words {
    Index letters = 0;
    Index vowels = 0;
    Index rare = 0;  // j, q, x and z
    Index capitals = 0;
    Index singles = 0;        // words of one letter
    bool mute_small = false;  // a word with small letters has no vowel or five consonants in a row
    bool mute_capital = false;  // a word in capitals has

    Index length = 0;  // of the word being read
    Index consonants = 0;
    Index most_consonants = 0;
    bool voiced = false;
    bool small = false;

    void end_word() {
        if (length == 1) ++singles;
        const bool mute = length > 1 && (!voiced || most_consonants > 4);
        mute_small = mute_small || (mute && small);
        mute_capital = mute_capital || (mute && !small);
        length = consonants = most_consonants = 0;
        voiced = small = false;
    }

    void add(char32_t letter) {
        ++length;
        ++letters;
        small = small || is_lower(letter);
        capitals += is_upper(letter) ? 1 : 0;
        rare += is_one_of(folded(letter), "jqxz") ? 1 : 0;
        vowels += is_vowel(letter) ? 1 : 0;
        voiced = voiced || is_vowel(letter);
        consonants = is_vowel(letter) ? 0 : consonants + 1;
        most_consonants = std::max(most_consonants, consonants);
    }

    /// Words have vowels, seldom a j, q, x or z, and a name capitalises about one letter a word.
    /// Random letters break one of these rules within a few characters.
    [[nodiscard]] bool unlike_words() const {
        if (letters == 0) return false;
        if (singles > 1 || vowels * 10 < letters * 3 || rare * 12 > letters) return true;
        return capitals < letters ? mute_small || capitals * 5 > letters * 2 : mute_capital;
    }
};

}  // namespace

bool looks_generated(const Passage& text, Index begin, Index end) {
    Words words;
    Index digits = 0;
    for (Index at = begin; at < end; ++at) {
        const char32_t c = text[at];
        digits += is_digit(c) ? 1 : 0;
        const char32_t before = at > begin ? text[at - 1] : 0;
        const char32_t after = at + 1 < end ? text[at + 1] : 0;
        const bool capital_starts = is_lower(before) || (is_upper(before) && is_lower(after));
        if (!is_letter(c) || (is_upper(c) && capital_starts)) words.end_word();
        if (is_letter(c)) words.add(c);
    }
    words.end_word();
    // A name may carry one digit (`modelV2Loader`), and then its letters decide. Generated bodies
    // have more, and one among capitals alone is no name.
    if (digits > 1 || (digits == 1 && words.capitals == words.letters)) return true;
    return words.unlike_words();
}

Found prefixed_key(const Passage& text, Index at) {
    const auto is_in_body = [](char32_t c) { return is_any64(c) || is_one_of(c, ".@~"); };
    constexpr Index shortest_rest = 8;
    if (text.skip(at + 2, is_in_body, shortest_rest) - (at + 2) < shortest_rest) return {};
    return first_issued_key(text, at, 128 + text[at]);
}

Found word_key(const Passage& text, Index at) {
    if (text[at] >= 128 || !text.starts_word(at)) return {};
    return first_issued_key(text, at, text[at]);
}

}  // namespace tarvon::scrub
