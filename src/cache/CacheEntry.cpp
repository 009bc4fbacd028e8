/*
 * Looks up a column's text without copying it; the pointer given stays good until Clear.
 */
#include "cache/CacheEntry.h"

const std::string* CacheEntry::Find(const std::string& name) const {
    auto found = texts.find(name);
    return found != texts.end() ? &found->second : nullptr;
}
