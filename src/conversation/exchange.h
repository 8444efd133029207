// What every exchange with a person has in common: messages, and questions put to a human.
#pragma once

#include "context/records.h"

namespace tarvon {

inline Step exchange_step(const Text& name, const Text& kind, const Text& content) {
    return {.name = "io:"_k + name,
            .output = {{"_kind"_k, kind}, {"preview"_k, content.first(500)}}};
}

}  // namespace tarvon
