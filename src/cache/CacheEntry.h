// The stored state of one cached URL as a lookup reads it: the texts of the
// row's LastModified, ETag, MaxAge and Date columns under those names, only
// for the columns that are not NULL. A value is text, byte for byte as stored.
// From the row's ZopEntry record (when it has one for the row's body, and
// the record holds it): MustRevalidateRecord, "1" when the answer said
// must-revalidate, "0" when it did not.
#pragma once

#include <map>
#include <string>

// The names of the columns an entry holds.
constexpr char LastModifiedColumn[] = "LastModified";
constexpr char ETagColumn[] = "ETag";
constexpr char MaxAgeColumn[] = "MaxAge";
constexpr char DateColumn[] = "Date";
constexpr char MustRevalidateRecord[] = "MustRevalidate";

class CacheEntry {
public:
    // Adds text under name unless the entry holds that name already.
    void Add(const std::string& name, const std::string& text) { texts.emplace(name, text); }
    // The text under name, or null when the entry has none.
    const std::string* Find(const std::string& name) const;
    bool IsEmpty() const { return texts.empty(); }
    void Clear() { texts.clear(); }

private:
    std::map<std::string, std::string> texts;
};
