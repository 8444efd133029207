#include "host/walk.h"

namespace tarvon {

const Text& Walk::cut() { return "<truncated: more than 1000000 values>"_k; }

Walk::Level::Level(Walk& walk) : walk_(walk) {
    walk_.deepest_ = std::max(walk_.deepest_, ++walk_.depth_);
}

Walk::Level::~Level() { --walk_.depth_; }

void Walk::probe(int levels) {
    if (levels <= 0) return;
    const Descent descent;
    probe(levels - 1);
}

}  // namespace tarvon
