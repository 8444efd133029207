// Loads `tarvon_observe._scrub`, the extension behind `decisions.local_eval.redact_value`.
#include "host/binding.h"
#include "scrub/walk.h"

// Importing the extension runs this body, which binds one Python function straight to
// `scrub::redact_value`.
NB_MODULE(_scrub, module) {
    using namespace tarvon;

    module.doc() = "Masks credentials and structured personal data.";
    // The lambda holds `module` by reference, so it must run before this body returns.
    load_extension([&] {
        // `"value"_a` lets Python pass the argument by keyword, so renaming it breaks such calls.
        module.def(
            "redact_value", &scrub::redact_value, "value"_a,
            "Return `value` with the secrets in its texts masked, as in `[REDACTED:email]`.\n\n"
            "Dictionaries, lists and tuples are rebuilt as plain ones of the same shape. Keys\n"
            "and values of other types are kept as they are. `value` is never changed.");
    });
}
