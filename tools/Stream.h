// An answer written as it arrives. The library's header function hands over
// the head of every answer the transfer gets (redirects followed, interim
// answers, authentication rounds, each attempt of --retry) before its body,
// so the status is known before the first body byte and every mode streams:
//
//   - -i and -I: each head goes to the output as it arrives, then the body;
//     -D: each head goes to the -D file (or standard output) as well;
//   - --fail and a status >= 400: no byte of that body is written (the head
//     is, as curl writes it); the transfer is ended at once, unless the
//     answer may still be followed by another (401 and 407 answer an
//     authentication round; with --retry a retried status comes again);
//   - --retry and a status that is tried again (408, 429, 500, 502, 503,
//     504): the answer (head and body) is held back until it is known to
//     be the last one, when the transfer ends with it; when another attempt
//     follows, it is dropped (also when that attempt gets no answer). Past 1 MiB it is held in a file of the tool's
//     private directory. An attempt after bytes of another answer were
//     written (a time-out in a body) starts a file output again from its
//     start, as curl does; standard output keeps what it got;
//   - -L --max-redirs 0 and a redirect: the transfer ends at its head.
//
// The output file (-o) is opened at the first byte written to it; standard
// output is flushed after each piece, so a reader sees the bytes as they
// come and a reader that goes away ends the transfer (a failed write: 23).
//
// The functions run on the thread of the synchronous call; nothing throws
// out of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "Options.h"
#include "zophttp.h"

namespace cli {

class AnswerStream {
public:
    struct Settings {
        bool heads = false;            // -i, -I: the heads into the output
        bool body = true;              // false for -I
        bool fail = false;             // --fail
        bool holdRetried = false;      // --retry
        bool redirectIsError = false;  // -L --max-redirs 0
        // -D: writes a head to the -D file or standard output (null: no -D);
        // false when it could not.
        bool (*dump)(const void* context, const std::string& head) = nullptr;
        const void* dumpContext = nullptr;
        // The tool's private directory (with its separator), for a held
        // answer too large for memory; empty when there is none.
        const std::string& (*privateDirectory)() = nullptr;
    };
    // Why the stream ended the transfer, if it did.
    enum Stop { Running, RefusedStatus, Redirect, WriteFailed, DumpFailed };

    AnswerStream(const Settings& settings, const Output& output) : settings(settings), output(output) {}
    ~AnswerStream();
    AnswerStream(const AnswerStream&) = delete;
    AnswerStream& operator=(const AnswerStream&) = delete;

    // Sets the header and body functions on options; false when they could
    // not be set.
    bool Attach(OptionsHandle options);
    // After the call: writes a held answer (it is the last one), makes the
    // -o file of an answer that wrote nothing (as without streaming: empty),
    // and closes the output. status: the final answer's (0: none). False
    // when the output could not be written.
    bool Finish(int status);

    Stop Stopped() const { return stop; }
    // The status of the last head that arrived.
    int Status() const { return status; }

private:
    static uint32_t ZOPHTTP_CALL HeaderLine(void* self, const char* line, uint32_t length);
    static uint32_t ZOPHTTP_CALL BodyPiece(void* self, const char* data, uint32_t length);
    bool Line(const char* line, std::size_t length);
    bool EndOfHead();
    bool Body(const char* data, std::size_t length);
    bool NewAnswer();
    // To the output: opened at the first byte, flushed after each piece.
    bool Write(const char* data, std::size_t length);
    bool Dump(const std::string& head);
    bool Hold(const char* data, std::size_t length);
    void DropHeld();
    bool WriteHeld();

    Settings settings;
    Output output;
    std::FILE* file = nullptr;  // the output once opened (stdout, or the -o file)
    bool bodyWritten = false;   // bytes of the current answer's body went out
    Stop stop = Running;

    // The answer at hand.
    std::string head;          // its head so far
    bool inHead = false;       // between its status line and the empty line
    int status = 0;
    bool hasLocation = false;
    bool dropBody = false;     // --fail and a status >= 400: its body is not written
    bool holding = false;      // held until it is known to be the last answer

    // What is held: the head for the output and for -D, the body in memory
    // or, past kHeldInMemory, in a file.
    std::string heldHead, heldDump, heldBody;
    std::FILE* heldFile = nullptr;
    std::string heldPath;
};

}  // namespace cli
