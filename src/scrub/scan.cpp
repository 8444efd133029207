#include "scrub/scan.h"

#include <array>
#include <bit>

namespace tarvon::scrub {
namespace {

constexpr std::size_t cue_length = 4;

/// Where a detector is worth calling: the characters allowed at each of four places in a row.
struct Cue {
    std::array<std::string_view, cue_length> allowed;
    Found (*detect)(const Passage&, Index);
};

constexpr std::string_view any;
constexpr std::string_view digit = "0123456789";
constexpr std::string_view hex_or_colon = "0123456789abcdefABCDEF:";
constexpr std::string_view alnum = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view in_key =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_+/=";

constexpr auto cues = std::to_array<Cue>({
    {{"-", "-", "B", "E"}, private_key},
    {{alnum, "-_.~", in_key, in_key}, prefixed_key},
    // The first four characters of the prefixes without a joint: AKIA, LTAI, GR13, dapi, eyJr...
    {{"AELGpdce", "KSBC3ITZARamy", "ICTzSA1tpVJ", alnum}, word_key},
    {{"_sStT", "kK", "eE", "yY"}, labelled_cloud_key},
    {{"bB", "eE", "aA", "rR"}, bearer_token},
    {{"e", "y", "J", any}, web_token},
    {{digit, digit, digit, "- ."}, social_security_number},
    {{"23456", digit, digit, digit}, payment_card},
    {{"@", any, any, any}, email_address},
    {{"%", "4", "0", any}, email_address},
    {{digit, ".", digit, any}, ipv4_address},
    {{":", hex_or_colon, any, any}, ipv6_address},
});

// All cues are matched at once, by shift-or. A 64-bit word has a lane for each place, and a lane
// has a bit for each cue, which is set once that cue is ruled out.
constexpr std::size_t lane = 64 / cue_length;
constexpr std::uint64_t nothing = ~std::uint64_t{0};
static_assert(cues.size() <= lane);

/// What each character rules out. The last entry also stands for every character beyond it.
constexpr auto ruled_out = [] {
    std::array<std::uint64_t, 256> table{};
    table.fill(nothing);
    for (std::size_t cue = 0; cue < cues.size(); ++cue) {
        for (std::size_t place = 0; place < cue_length; ++place) {
            const std::uint64_t keep = ~(std::uint64_t{1} << (place * lane + cue));
            const std::string_view allowed = cues[cue].allowed[place];
            for (const char c : allowed) table[static_cast<unsigned char>(c)] &= keep;
            if (!allowed.empty()) continue;
            for (std::uint64_t& entry : table) entry &= keep;
        }
    }
    return table;
}();

/// The secret with the first cue at or after `from`.
template <class Unit>
Found first_secret(const Passage& text, Index from) {
    constexpr Index lag = cue_length - 1;
    constexpr std::size_t last_lane = lag * lane;
    const auto* const units = static_cast<const Unit*>(text.units);
    const Index end = text.end;

    std::uint64_t state = nothing;
    for (Index at = from; at < end + lag; ++at) {
        const Unit unit = at < end ? std::min<Unit>(units[at], 255) : 0;
        state = state << lane | ruled_out[unit];
        if (state >= nothing << last_lane) [[likely]]
            continue;
        for (std::uint64_t met = ~state >> last_lane; met != 0; met &= met - 1) {
            const Cue& cue = cues[static_cast<std::size_t>(std::countr_zero(met))];
            if (const Found secret = cue.detect(text, at - lag)) return secret;
        }
    }
    return {};
}

Found first_secret(const Passage& text, Index from) {
    if (text.unit_size == 1) return first_secret<std::uint8_t>(text, from);
    if (text.unit_size == 2) return first_secret<std::uint16_t>(text, from);
    return first_secret<std::uint32_t>(text, from);
}

}  // namespace

// A mask is a word boundary, and so can expose a secret that was run together with the masked one.
// Each find therefore waits until the stretch before it has been read again, as the passage's end.
std::vector<Secret> find_secrets(Passage text) {
    const Index end = text.end;
    std::vector<Secret> secrets;
    std::vector<Secret> waiting;
    for (Index from = text.begin;;) {
        text.end = waiting.empty() ? end : waiting.back().begin;
        if (const Found secret = first_secret(text, from)) {
            waiting.push_back(*secret);
            from = std::max(text.begin, secret->begin - reach);
        } else if (waiting.empty()) {
            return secrets;
        } else {
            secrets.push_back(waiting.back());
            waiting.pop_back();
            from = text.begin = secrets.back().end;
        }
    }
}

}  // namespace tarvon::scrub
