// The memory snapshot: enough of a run's reads and writes to replay them, at a bounded size.

#include "governance/bindings.h"
#include "governance/conversation_state.h"

namespace tarvon {
namespace {

// The limit holds for reads and writes separately, so a snapshot lists at most 400 records. The
// summary is made from the full lists: 250 reads show as 200 entries with a `read_count` of 250.
constexpr Py_ssize_t most_entries = 200;

// A missing key or a None gives an empty text, so the callers can cut the result without a test.
Text text_under(const Object& record, const Text& key) {
    return as<Text>(record.get(key).otherwise(Text()));
}

// `hit` always comes out as a boolean, so a missing one reads as a miss, while a missing tier,
// store or score stays None.
Dict read_entry(const Object& recall) {
    Dict entry{{"query"_k, text_under(recall, "query"_k).first(200)},
               {"tier"_k, recall.get("tier"_k)},
               {"store"_k, recall.get("store"_k)},
               {"hit"_k, static_cast<bool>(recall.get("hit"_k))},
               {"top_score"_k, recall.get("top_score"_k)}};
    entry.set_if_true("results"_k, recall.get("results"_k));
    return entry;
}

// The tier of a write is stored under `memory_type`; renaming it here gives reads and writes the
// same key in the snapshot.
Dict write_entry(const Object& write) {
    Dict entry{{"tier"_k, write.get("memory_type"_k)},
               {"content"_k, text_under(write, "content"_k).first(500)}};
    entry.set_if_true("slot_name"_k, write.get("slot_name"_k));
    entry.set_if_true("scope_key"_k, write.get("scope_key"_k));
    // Tested for None and not for truth, so that written data such as 0 or an empty dict is still
    // listed.
    entry.set_unless_none("data"_k, write.get("data"_k));
    return entry;
}

// The first records are the ones kept when a list is too long, and the function passed in decides
// the form of each entry.
List entries(const List& records, Dict (*entry_of)(const Object&)) {
    List listed;
    for (const Object& record : records.first(most_entries)) listed.append(entry_of(record));
    return listed;
}

void gather(const Set& values, const List& records, const Text& key) {
    for (const Object& record : records) {
        // Values without truth are skipped. A None in the set would make the later sort fail, as
        // Python does not order None against text.
        if (const Object value = record.get(key)) values.add(value);
    }
}

// A set has no fixed order, so sorting makes equal contents give equal summaries.
List sorted(const Set& values) {
    List list = List::collect(values);
    list.sort();
    return list;
}

Dict summary(const List& reads, const List& writes) {
    Py_ssize_t hits = 0;
    for (const Object& recall : reads) hits += recall.get("hit"_k) ? 1 : 0;
    // Stays None for a run that only wrote, which avoids dividing by zero and tells "no reads"
    // from a rate of 0. Two hits in three reads give 0.667.
    Object hit_rate;
    if (!reads.empty())
        hit_rate = round_to(static_cast<double>(hits) / static_cast<double>(reads.size()), 3);

    const Set stores;
    const Set tiers;
    gather(stores, reads, "store"_k);
    gather(tiers, reads, "tier"_k);
    // Tiers come from both lists, but stores from the reads alone.
    gather(tiers, writes, "memory_type"_k);
    return {{"read_count"_k, reads.size()}, {"write_count"_k, writes.size()},
            {"hit_count"_k, hits},          {"hit_rate"_k, hit_rate},
            {"stores"_k, sorted(stores)},   {"tiers"_k, sorted(tiers)}};
}

}  // namespace

Maybe<Dict> build_memory_snapshot(TarvonContext& run) {
    List reads;
    List writes;
    {
        // Only the lists are copied under the lock; the entries are built after it is released,
        // since that work grows with the number of records.
        const Hold hold(run);
        reads = run.memory.recalls.copy();
        writes = run.memory.writes.copy();
    }
    if (reads.empty() && writes.empty()) return {};
    return Dict{{"reads"_k, entries(reads, read_entry)},
                {"writes"_k, entries(writes, write_entry)},
                {"summary"_k, summary(reads, writes)}};
}

void bind_memory_snapshot(ContextClass& context) {
    context.def("_build_memory_snapshot", build_memory_snapshot);
}

}  // namespace tarvon
