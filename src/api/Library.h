// Start-up and shutdown of the library, and the one request service.
//
// Start-up (zopHttpStartup, on the host's message-loop thread): the
// transport, then the request service with its worker, then the download
// service. The first service installs the completion hook on the calling
// thread. Called from inside a
// completion function it changes nothing (the library is started).
//
// Shutdown (zopHttpShutdown from an ordinary thread, or the unload path where
// that is safe) abandons work and returns promptly:
//   1. new uses are kept out and the exports already inside are waited for;
//   2. the request service leaves the registry (no completion function runs
//      from here on), its running transfer is woken and abandoned, nothing
//      queued is started, the worker ends, and everything is destroyed;
//   3. the download service likewise: every download is woken, stopped and
//      destroyed;
//   4. the cache database is closed (also when the library was never
//      started: the cache can be opened before start-up);
//   5. the transport is released (libcurl's global state included, also when
//      only synchronous calls ever ran), then the hook is removed.
// It runs once per start-up; refused inside a completion function and
// inside a synchronous call of the calling thread (a body or progress
// function: the shutdown would wait for that very call).
//
// Uses: every export that transfers or touches the request service holds an
// ExportUse for the length of its call. No lock is held across the call: a
// use is a count that shutdown waits on. Asynchronous uses are refused while
// no service exists (before start-up, during and after shutdown);
// synchronous ones wait for a running shutdown to end, then go on without a
// share handle. On the unload and exit paths shutdown does not wait for
// synchronous transfers still running on other threads; it then leaves the
// transport to them.
#pragma once

#include <cstdint>

#include "zophttp.h"

namespace Http {
namespace Data {
class DataService;
}
namespace File {
class FileService;
}
}  // namespace Http

namespace Api {

void Startup();
// Makes sure libcurl is initialised by the library and the unload handler
// is set (after libcurl's initialisation: see Library.cpp).
void PrepareTransport();
// False when refused: called from inside a completion function, or (but
// for the unload path) from inside a synchronous call of this thread.
// fromUnload: the unload or exit path (the loader is taking the library
// down, so its reference on itself is not given back, and synchronous
// transfers of other threads are not waited for).
bool Shutdown(bool fromUnload = false);

class ExportUse {
public:
    enum Kind { Synchronous, Asynchronous };

    explicit ExportUse(Kind kind);
    ~ExportUse();
    ExportUse(const ExportUse&) = delete;
    ExportUse& operator=(const ExportUse&) = delete;

    // False for a refused asynchronous use.
    explicit operator bool() const { return admitted; }
    // The services while the use lasts; null before start-up (and for a
    // service that could not be made).
    Http::Data::DataService* RequestService() const { return service; }
    Http::File::FileService* DownloadService() const { return downloads; }

private:
    Kind kind;
    bool admitted = false;
    Http::Data::DataService* service = nullptr;
    Http::File::FileService* downloads = nullptr;
};

}  // namespace Api
