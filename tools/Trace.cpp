/*
 * Turns the library's debug callbacks into one of two text formats on a single output stream.
 * StartTrace chooses format and stream in gTracer, TraceTransfer hooks TracePiece and that same
 * object into an options handle, and TracePiece hands each piece to WriteAscii or WritePlain.
 * StartTrace has to run before the options are made, or they get no callback. EndTrace clears the
 * stream, so no transfer may still report through those options after it.
 */
#include "Trace.h"

#include <cstdint>

#include "Files.h"

namespace cli {

namespace {

struct Tracer {
    std::FILE* out = nullptr;
    bool ascii = false;
    bool ownsFile = false;
    // -v: the last piece ended in the middle of a line (its prefix is out).
    bool midLine = false;
};

Tracer gTracer;
bool gTracing = false;

// -v's lines, as curl's tool writes them: every line of a request's block
// with "> ", text and received lines with "* " and "< ".
void WritePlain(Tracer& tracer, int32_t kind, const char* data, uint32_t length) {
    static const char* const kMarks[] = {"* ", "< ", "> "};
    if (kind > ZOPHTTP_DEBUG_HEADER_OUT || length == 0) return;
    const char* mark = kMarks[kind];
    std::uint32_t start = 0;
    if (kind == ZOPHTTP_DEBUG_HEADER_OUT) {
        // Stops one byte short, so a final newline starts no extra marked line. "GET /\r\nHost:
        // a\r\n" gives two marked lines, the second written after the loop.
        for (std::uint32_t i = 0; i + 1 < length; ++i) {
            if (data[i] != '\n') continue;
            if (!tracer.midLine) std::fputs(mark, tracer.out);
            std::fwrite(data + start, 1, i - start + 1, tracer.out);
            start = i + 1;
            tracer.midLine = false;
        }
    }
    if (!tracer.midLine) std::fputs(mark, tracer.out);
    std::fwrite(data + start, 1, length - start, tracer.out);
    tracer.midLine = data[length - 1] != '\n';
}

// n in lower-case hex digits, at least digits of them.
std::string Hex(std::size_t n, std::size_t digits) {
    std::string text;
    // Runs at least once, so 0 gives "0" rather than an empty text; Hex(64, 4) gives "0040".
    do {
        text.insert(text.begin(), "0123456789abcdef"[n % 16]);
        n /= 16;
    } while (n != 0);
    if (text.size() < digits) text.insert(0, digits - text.size(), '0');
    return text;
}

// The ASCII trace: a heading with the count, then the bytes 64 to a line,
// a CR LF ending a line early, other unprintable bytes as '.'.
void WriteAscii(Tracer& tracer, int32_t kind, const char* data, uint32_t length) {
    std::FILE* out = tracer.out;
    const char* heading = nullptr;
    switch (kind) {
        case ZOPHTTP_DEBUG_TEXT:
            std::fputs("== Info: ", out);
            std::fwrite(data, 1, length, out);
            return;
        case ZOPHTTP_DEBUG_HEADER_OUT: heading = "=> Send header"; break;
        case ZOPHTTP_DEBUG_DATA_OUT: heading = "=> Send data"; break;
        case ZOPHTTP_DEBUG_HEADER_IN: heading = "<= Recv header"; break;
        case ZOPHTTP_DEBUG_DATA_IN: heading = "<= Recv data"; break;
        default: return;
    }
    const std::size_t size = length;
    const std::size_t width = 0x40;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::fprintf(out, "%s, %s bytes (0x%s)\n", heading, std::to_string(size).c_str(), Hex(size, 0).c_str());
    for (std::size_t i = 0; i < size; i += width) {
        std::fprintf(out, "%s: ", Hex(i, 4).c_str());
        for (std::size_t c = 0; c < width && i + c < size; ++c) {
            // Met only at the start of a row, since the look-ahead below takes any later CR LF: an
            // empty line prints just its offset.
            if (i + c + 1 < size && bytes[i + c] == 0x0D && bytes[i + c + 1] == 0x0A) {
                // The loop's own += width follows, so the net step is c + 2. The subtraction may
                // wrap, which unsigned arithmetic undoes.
                i += c + 2 - width;
                break;
            }
            std::fputc(bytes[i + c] >= 0x20 && bytes[i + c] < 0x7F ? bytes[i + c] : '.', out);
            // Looks one byte ahead so that a CR LF right after a full row of 64 adds no empty row.
            // For "Host: a\r\n" plus more, c is 6 and the next row starts at 9.
            if (i + c + 2 < size && bytes[i + c + 1] == 0x0D && bytes[i + c + 2] == 0x0A) {
                i += c + 3 - width;
                break;
            }
        }
        std::fputc('\n', out);
    }
}

void ZOPHTTP_CALL TracePiece(void* userData, int32_t kind, const char* data, uint32_t length) {
    auto* tracer = static_cast<Tracer*>(userData);
    if (tracer->ascii)
        WriteAscii(*tracer, kind, data, length);
    else
        WritePlain(*tracer, kind, data, length);
    // Flushed after each piece, so the trace keeps pace with the transfer.
    std::fflush(tracer->out);
}

}  // namespace

bool StartTrace(bool verbose, const std::string& asciiFile) {
    gTracer = Tracer();
    gTracing = false;
    if (!asciiFile.empty()) {
        // As curl: --trace-ascii takes the trace from -v.
        gTracer.ascii = true;
        gTracer.out = asciiFile == "-" ? stdout : OpenFile(asciiFile, "wb");
        // Also true when the open failed, hence EndTrace's null check before closing.
        gTracer.ownsFile = gTracer.out != stdout;
        if (gTracer.out == nullptr) return false;
    } else if (verbose) {
        gTracer.out = stderr;
    } else {
        return true;
    }
    gTracing = true;
    return true;
}

bool TraceTransfer(OptionsHandle options) {
    // Not tracing counts as success, since MakeTransferOptions gives up its handle on false.
    if (!gTracing) return true;
    return zopOptionsSetFunction(options, ZOPOPT_DEBUG_FUNCTION, reinterpret_cast<ZopFunction>(&TracePiece),
                                 &gTracer) == 1 &&
           zopOptionsSetNumber(options, ZOPOPT_DEBUG_BODIES, gTracer.ascii ? 1 : 0) == 1;
}

void EndTrace() {
    if (gTracer.out != nullptr) std::fflush(gTracer.out);
    // Standard output and standard error are flushed but stay open for the rest of the tool.
    if (gTracer.ownsFile && gTracer.out != nullptr) std::fclose(gTracer.out);
    gTracer = Tracer();
    gTracing = false;
}

}  // namespace cli
