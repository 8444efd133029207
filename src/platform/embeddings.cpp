#include "platform/embeddings.h"

#include "host/environment.h"
#include "host/error.h"
#include "host/module.h"
#include "platform/package.h"

namespace tarvon {
namespace {

// The library's defaults would hold the agent for ten minutes, and between retries for as long as
// the service cares to ask. Its time-out bounds each read; the package's deadline bounds the call,
// and closing the client ends a call that outlived it.
constexpr double timeout_seconds = 10.0;
constexpr int retries = 0;

/// The HTTP library refuses any other, and quotes the header it refused in its log.
bool fits_in_a_header(const Text& key) {
    return key && key.method("isascii"_k) && key.method("isprintable"_k) && key.strip() == key;
}

Maybe<List> request_embedding(const Text& content, const Object& key) {
    const Object service =
        import_from("openai"_k, "OpenAI"_k)
            .call({{"api_key"_k, key}, {"timeout"_k, timeout_seconds}, {"max_retries"_k, retries}});
    Object answer;
    try_finally(
        [&] {
            answer =
                package::create_embedding(service.attr("embeddings"_k).attr("create"_k),
                                          {{"model"_k, "text-embedding-3-small"_k},
                                           {"input"_k, List::of(content.first(longest_fact))}});
        },
        [&] { best_effort([&] { service.method("close"_k); }); });
    return as<Maybe<List>>(answer.attr("data"_k).item(0).attr("embedding"_k));
}

}  // namespace

Maybe<List> embed_text(const Text& content) {
    const Text key = environment::get("OPENAI_API_KEY").or_empty();
    if (!fits_in_a_header(key)) return {};
    return best_effort<Maybe<List>>([&] { return request_embedding(content, key); }, {});
}

}  // namespace tarvon
