#include "Stream.h"

#include <cstring>

#include "Files.h"

namespace cli {

namespace {

// The most of a held answer's body kept in memory; the rest goes to a file.
const std::size_t kHeldInMemory = 1024 * 1024;

// The statuses --retry tries again (the library's rule, as curl's).
bool IsRetried(int status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool StartsWithNoCase(const char* text, std::size_t length, const char* prefix) {
    std::size_t size = std::strlen(prefix);
    if (length < size) return false;
    for (std::size_t i = 0; i < size; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The code of a status line ("HTTP/1.1 200 OK", "HTTP/2 200"), 0 if none.
int StatusOf(const std::string& line) {
    std::size_t space = line.find(' ');
    if (space == std::string::npos) return 0;
    int code = 0;
    for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

}  // namespace

AnswerStream::~AnswerStream() {
    DropHeld();
    if (file != nullptr && file != stdout) std::fclose(file);
}

bool AnswerStream::Attach(OptionsHandle options) {
    return zopOptionsSetFunction(options, ZOPOPT_HEADER_FUNCTION, reinterpret_cast<ZopFunction>(&HeaderLine), this) ==
               1 &&
           zopOptionsSetFunction(options, ZOPOPT_BODY_FUNCTION, reinterpret_cast<ZopFunction>(&BodyPiece), this) == 1;
}

uint32_t ZOPHTTP_CALL AnswerStream::HeaderLine(void* self, const char* line, uint32_t length) {
    AnswerStream* stream = static_cast<AnswerStream*>(self);
    try {
        return stream->Line(line, length) ? length : 0;
    } catch (...) {
        // Out of memory for the head: the answer cannot be written.
        stream->stop = WriteFailed;
        return 0;
    }
}

uint32_t ZOPHTTP_CALL AnswerStream::BodyPiece(void* self, const char* data, uint32_t length) {
    AnswerStream* stream = static_cast<AnswerStream*>(self);
    try {
        return stream->Body(data, length) ? length : 0;
    } catch (...) {
        stream->stop = WriteFailed;
        return 0;
    }
}

bool AnswerStream::Line(const char* line, std::size_t length) {
    if (!inHead && length >= 5 && std::memcmp(line, "HTTP/", 5) == 0) {
        if (!NewAnswer()) return false;
        inHead = true;
        head.assign(line, length);
        status = StatusOf(head);
        hasLocation = false;
        dropBody = false;
        return true;
    }
    if (inHead) {
        head.append(line, length);
        if ((length == 2 && line[0] == '\r' && line[1] == '\n') || (length == 1 && line[0] == '\n')) {
            inHead = false;
            return EndOfHead();
        }
        if (StartsWithNoCase(line, length, "location:")) hasLocation = true;
        return true;
    }
    // A line after the body: a trailer of a chunked body, which goes where
    // the head went.
    if (holding) {
        if (settings.heads && !Hold(line, length)) return false;
        if (settings.dump != nullptr) heldDump.append(line, length);
        return true;
    }
    if (settings.heads && !Write(line, length)) return false;
    return settings.dump == nullptr || Dump(std::string(line, length));
}

// A new answer's status line. The answer held before it was not the last
// one; an answer whose body was written before it was an attempt that
// failed midway: a file output starts again.
bool AnswerStream::NewAnswer() {
    if (holding) DropHeld();
    if (bodyWritten && file != nullptr && file != stdout && !EmptyFile(file)) {
        stop = WriteFailed;
        return false;
    }
    bodyWritten = false;
    return true;
}

bool AnswerStream::EndOfHead() {
    const bool interim = status >= 100 && status < 200;
    holding = !interim && settings.holdRetried && IsRetried(status);
    if (holding) {
        if (settings.heads) heldHead = head;
        if (settings.dump != nullptr) heldDump = head;
    } else {
        if (settings.heads && !Write(head.data(), head.size())) return false;
        if (settings.dump != nullptr && !Dump(head)) return false;
    }
    if (interim) return true;
    if (settings.fail && status >= 400) {
        dropBody = true;
        // Nothing of it is written; the transfer ends here unless another
        // answer may still come (an authentication round, a retry).
        if (!holding && status != 401 && status != 407) {
            stop = RefusedStatus;
            return false;
        }
    }
    if (settings.redirectIsError && status >= 300 && status < 400 && hasLocation) {
        stop = Redirect;
        return false;
    }
    return true;
}

bool AnswerStream::Body(const char* data, std::size_t length) {
    if (dropBody || !settings.body || length == 0) return true;
    if (holding) return Hold(data, length);
    bodyWritten = true;
    return Write(data, length);
}

bool AnswerStream::Write(const char* data, std::size_t length) {
    if (file == nullptr) {
        file = output.kind == Output::Stdout ? stdout : OpenFile(output.path, "wb");
        if (file == nullptr) {
            stop = WriteFailed;
            return false;
        }
    }
    if ((length > 0 && std::fwrite(data, 1, length, file) != length) || std::fflush(file) != 0) {
        stop = WriteFailed;
        return false;
    }
    return true;
}

bool AnswerStream::Dump(const std::string& text) {
    if (settings.dump(settings.dumpContext, text)) return true;
    stop = DumpFailed;
    return false;
}

bool AnswerStream::Hold(const char* data, std::size_t length) {
    if (heldFile == nullptr && heldBody.size() + length > kHeldInMemory && settings.privateDirectory != nullptr) {
        const std::string& directory = settings.privateDirectory();
        if (!directory.empty()) heldFile = CreateNewFile(directory, "held-", ".part", true, heldPath);
        // Without a file the answer stays in memory.
        if (heldFile != nullptr) {
            if (!heldBody.empty() && std::fwrite(heldBody.data(), 1, heldBody.size(), heldFile) != heldBody.size()) {
                stop = WriteFailed;
                return false;
            }
            heldBody.clear();
            heldBody.shrink_to_fit();
        }
    }
    if (heldFile == nullptr) {
        heldBody.append(data, length);
        return true;
    }
    if (std::fwrite(data, 1, length, heldFile) != length) {
        stop = WriteFailed;
        return false;
    }
    return true;
}

void AnswerStream::DropHeld() {
    holding = false;
    heldHead.clear();
    heldDump.clear();
    heldBody.clear();
    if (heldFile != nullptr) std::fclose(heldFile);
    heldFile = nullptr;
    if (!heldPath.empty()) RemoveFile(heldPath);
    heldPath.clear();
}

// The held answer was the last one: out it goes, head first.
bool AnswerStream::WriteHeld() {
    bool ok = !settings.heads || Write(heldHead.data(), heldHead.size());
    if (ok && settings.dump != nullptr && !heldDump.empty()) ok = Dump(heldDump);
    if (ok && heldFile != nullptr) {
        bool closed = std::fclose(heldFile) == 0;
        heldFile = nullptr;
        std::FILE* held = closed ? OpenFile(heldPath, "rb") : nullptr;
        ok = held != nullptr;
        char buffer[65536];
        std::size_t count;
        while (ok && (count = std::fread(buffer, 1, sizeof buffer, held)) > 0) ok = Write(buffer, count);
        if (held != nullptr) {
            ok = ok && std::ferror(held) == 0;
            std::fclose(held);
        }
        if (!ok && stop == Running) stop = WriteFailed;
    } else if (ok) {
        ok = Write(heldBody.data(), heldBody.size());
    }
    DropHeld();
    return ok;
}

bool AnswerStream::Finish(int finalStatus) {
    bool ok = stop != WriteFailed && stop != DumpFailed;
    // The held answer is written when it is the transfer's own: a last
    // attempt that got no answer (a refused connection) leaves it out.
    if (holding && stop == Running && finalStatus == status) ok = WriteHeld() && ok;
    DropHeld();
    // An answer that wrote nothing still makes its file (empty), unless
    // --fail refused it or the stream ended the transfer.
    if (file == nullptr && output.kind != Output::Stdout && finalStatus != 0 && stop == Running &&
        !(settings.fail && finalStatus >= 400)) {
        file = OpenFile(output.path, "wb");
        if (file == nullptr) {
            stop = WriteFailed;
            ok = false;
        }
    }
    if (file == stdout) {
        if (std::fflush(stdout) != 0) ok = false;
    } else if (file != nullptr && std::fclose(file) != 0) {
        ok = false;
    }
    file = nullptr;
    if (!ok && stop == Running) stop = WriteFailed;
    return ok;
}

}  // namespace cli
