// Signals about whom the agent relied on and on what grounds: delegations, grounding checks and
// retrieved documents. Unlike the plain signals they also leave steps and scores.
#pragma once

#include "context/context.h"

namespace tarvon {

void record_grounding(TarvonContext& run, const Maybe<ListOf<Number>>& grounding_scores,
                      const Maybe<List>& citations, const Maybe<List>& unsupported_claims,
                      const Maybe<Real>& output_confidence);

}  // namespace tarvon
