// What a secret is, and the detectors that recognise one. The scan calls each of them only where
// its cue (see scan.cpp) stands at `at`.
//
// Two rules keep the scan linear and its result final. A detector that finds nothing has read
// either a bounded stretch, or one that its next call does not read again. And cutting the passage
// short never turns a refusal into a find, unless the cut is within `reach` of the cue.
#pragma once

#include <optional>

#include "scrub/passage.h"

namespace tarvon::scrub {

inline constexpr Index reach = 64;

struct Secret {
    Index begin;
    Index end;
    std::string_view mask;
};

using Found = std::optional<Secret>;

// keys.cpp
/// Whether [begin, end) is unlike the words of prose or of a name, as the body of a key is.
bool looks_generated(const Passage& text, Index begin, Index end);
Found prefixed_key(const Passage& text, Index at);  // cued at the joint of its prefix
Found word_key(const Passage& text, Index at);      // cued at the start of its prefix

// tokens.cpp
Found labelled_cloud_key(const Passage& text, Index at);
Found bearer_token(const Passage& text, Index at);
Found web_token(const Passage& text, Index at);

// private_key.cpp
Found private_key(const Passage& text, Index at);

// numbers.cpp
Found social_security_number(const Passage& text, Index at);
Found payment_card(const Passage& text, Index at);

// email.cpp
Found email_address(const Passage& text, Index at);

// ip.cpp
Found ipv4_address(const Passage& text, Index at);
Found ipv6_address(const Passage& text, Index at);

}  // namespace tarvon::scrub
