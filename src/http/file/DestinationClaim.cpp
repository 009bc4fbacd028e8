#include "http/file/DestinationClaim.h"

#include <list>

#include "platform/Immortal.h"
#include "platform/Platform.h"
#include "system/thread/CriticalSection.h"

namespace Http {
namespace File {

namespace {

struct Held {
    std::uint64_t id;
    platform::FilePlace place;
};

struct Claims {
    CriticalSection lock;
    std::list<Held> held GUARDED_BY(lock);
    std::uint64_t lastId GUARDED_BY(lock) = 0;
};

Claims& TheClaims() {
    static Immortal<Claims> claims;
    return claims.Get();
}

bool SameFile(const platform::FilePlace& a, const platform::FilePlace& b) {
    if (a.directory == b.directory && a.name == b.name) return true;
    return a.kind == platform::PathKind::Regular && b.kind == platform::PathKind::Regular && a.file == b.file;
}

}  // namespace

DestinationClaim::Result DestinationClaim::Claim(const std::string& path) {
    Release();
    try {
        platform::FilePlace place;
        if (!platform::PlaceOfFile(path.c_str(), &place) || place.kind == platform::PathKind::Other)
            return Result::Unclaimed;
        Claims& claims = TheClaims();
        CriticalSectionGuard guard(claims.lock);
        for (const Held& other : claims.held)
            if (SameFile(other.place, place)) return Result::Taken;
        const std::uint64_t newId = ++claims.lastId;
        claims.held.push_back(Held{newId, place});
        id = newId;
        return Result::Claimed;
    } catch (...) {
        // Out of memory: the download goes on unclaimed, as before claims.
        return Result::Unclaimed;
    }
}

void DestinationClaim::Release() {
    if (id == 0) return;
    Claims& claims = TheClaims();
    CriticalSectionGuard guard(claims.lock);
    claims.held.remove_if([this](const Held& held) { return held.id == id; });
    id = 0;
}

}  // namespace File
}  // namespace Http
