#include "http/base/DebugChannel.h"

#include <new>
#include <string_view>
#include <utility>

#include "headers/TraceRedaction.h"

namespace Http {
namespace Base {

constexpr std::size_t DebugChannel::kQueueBound;

DebugChannel::DebugChannel(ZopDebugCallback function, void* userData, bool bodies, bool credentials, Poster poster)
    : function(function), userData(userData), bodies(bodies), credentials(credentials), poster(poster) {}

bool DebugChannel::Wants(int kind) const {
    switch (kind) {
        case ZOPHTTP_DEBUG_TEXT:
        case ZOPHTTP_DEBUG_HEADER_IN:
        case ZOPHTTP_DEBUG_HEADER_OUT:
            return true;
        case ZOPHTTP_DEBUG_DATA_IN:
        case ZOPHTTP_DEBUG_DATA_OUT:
            return bodies;
        default:
            return false;
    }
}

void DebugChannel::Call(int kind, const char* data, std::size_t size) {
    // A piece is at most libcurl's buffer, far below 4 GiB; cut to be sure.
    function(userData, kind, data, static_cast<std::uint32_t>(size > UINT32_MAX ? UINT32_MAX : size));
}

void DebugChannel::Observe(int kind, const char* data, std::size_t size) {
    if (!Wants(kind) || (data == nullptr && size != 0)) return;
    const std::string_view piece(data != nullptr ? data : "", size);
    std::string redacted;
    bool useRedacted = false;
    if (!credentials && MayHoldCredentials(kind, piece)) {
        try {
            redacted = Redacted(kind, piece);
            useRedacted = true;
        } catch (...) {
            // A piece that cannot be shown without its credentials is not
            // shown.
            if (poster == nullptr) return;
            CriticalSectionGuard guard(lock);
            leftOut += size;
            return;
        }
    }
    const std::string_view shown = useRedacted ? std::string_view(redacted) : piece;
    if (poster == nullptr) {
        Call(kind, shown.data(), shown.size());
        return;
    }
    bool post = false;
    {
        CriticalSectionGuard guard(lock);
        if (closed) return;
        if (queuedBytes + shown.size() > kQueueBound) {
            leftOut += shown.size();
            return;
        }
        try {
            if (leftOut > 0) QueueLeftOutNote();
            pieces.push_back(Piece{kind, useRedacted ? std::move(redacted) : std::string(shown)});
            queuedBytes += shown.size();
        } catch (...) {
            leftOut += shown.size();
            return;
        }
        post = !queued;
        queued = true;
    }
    if (post) poster(shared_from_this(), true);
}

void DebugChannel::QueueLeftOutNote() {
    std::string note = "[" + std::to_string(leftOut) +
                       " bytes of the trace left out: more waited for the start-up thread than it may hold]\n";
    const std::size_t bytes = note.size();
    pieces.push_back(Piece{ZOPHTTP_DEBUG_TEXT, std::move(note)});
    queuedBytes += bytes;
    leftOut = 0;
}

bool DebugChannel::TakeNext(Piece& piece) {
    CriticalSectionGuard guard(lock);
    if (closed) return false;
    if (next == pieces.size()) {
        // Everything is out: the memory goes, and the next piece posts again.
        std::vector<Piece>().swap(pieces);
        next = 0;
        queuedBytes = 0;
        return false;
    }
    piece = std::move(pieces[next++]);
    queuedBytes -= piece.bytes.size();
    return true;
}

void DebugChannel::DeliverReport() {
    {
        CriticalSectionGuard guard(lock);
        // Pieces queued from here on post the channel again.
        queued = false;
    }
    Piece piece;
    while (TakeNext(piece)) Call(piece.kind, piece.bytes.data(), piece.bytes.size());
}

void DebugChannel::DeliverEnd() {
    {
        CriticalSectionGuard guard(lock);
        queued = true;  // nothing is posted any more
        if (!closed && leftOut > 0) {
            try {
                QueueLeftOutNote();
            } catch (...) {
            }
        }
    }
    Piece piece;
    while (TakeNext(piece)) Call(piece.kind, piece.bytes.data(), piece.bytes.size());
    Close();
}

void DebugChannel::Close() {
    std::vector<Piece> dropped;
    CriticalSectionGuard guard(lock);
    closed = true;
    dropped.swap(pieces);
    next = 0;
    queuedBytes = 0;
}

}  // namespace Base
}  // namespace Http
