// Thread message queues and message-retrieval hooks with the behaviour of the
// Windows ones.
//
// A thread gets its queue when it installs a hook or first looks at its
// queue (peek, get, wait, or the readiness descriptor); the queue goes when
// the thread ends. A post to a thread without a queue, or to a queue that
// holds kMessageQueueLimit messages, fails. A queue whose owner asks for its
// readiness descriptor owns an eventfd that is readable exactly while the
// queue holds messages, so a host can fold the queue into its own poll or
// epoll loop; the descriptor is made at that first request, so threads that
// never ask pay no system calls for it with every message.
//
// The quit message is no entry of the queue but a mark on it, as on Windows:
// posted by the owning thread, it is retrieved once the queue holds no other
// message, and counts as a waiting message meanwhile.
//
// Threads: any thread posts; only the owning thread retrieves, posts the quit
// message and installs hooks; any thread may remove a hook. The registry and each queue have their
// own mutex; hooks run with no mutex held, so a hook may retrieve messages
// itself.
#include "platform/Platform.h"
#include "platform/posix/PosixMessages.h"
#include "platform/Immortal.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

struct HookEntry;

struct MessageQueue {
    std::uint32_t owner = 0;
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Message> messages;
    std::vector<HookEntry*> hooks;  // in installation order; the newest is called first
    int readyFd = -1;  // guarded by mutex
    bool quitPosted = false;  // guarded by mutex
    int exitCode = 0;         // guarded by mutex: the quit message's wParam

    ~MessageQueue() {
        if (readyFd >= 0) close(readyFd);
    }
    // Whether a retrieval would find a message. Called with mutex held.
    bool HasMessage() const { return !messages.empty() || quitPosted; }
    // Keeps readyFd readable exactly while a message waits; called with mutex
    // held, after the queue went from no message to one.
    void SignalReady() {
        std::uint64_t one = 1;
        if (readyFd >= 0) (void)!write(readyFd, &one, sizeof one);
    }
    void ClearReady() {
        std::uint64_t value;
        if (readyFd >= 0 && !HasMessage()) (void)!read(readyFd, &value, sizeof value);
    }
    // The oldest message, and whether there was one; the quit message comes
    // only after every other. Called with mutex held.
    bool Front(Message& taken) const {
        if (!messages.empty()) {
            taken = messages.front();
            return true;
        }
        if (!quitPosted) return false;
        taken = Message{nullptr, kQuitMessage, static_cast<std::uintptr_t>(exitCode), 0};
        return true;
    }
    void RemoveFront() {
        if (!messages.empty())
            messages.pop_front();
        else
            quitPosted = false;
        ClearReady();
    }
};

struct HookEntry {
    MessageHookProc procedure;
    std::weak_ptr<MessageQueue> queue;
};

std::mutex registryMutex;
// The registry is never destroyed: threads may post after static destruction.
using QueueRegistry = std::unordered_map<std::uint32_t, std::shared_ptr<MessageQueue>>;
QueueRegistry& Registry() {
    static Immortal<QueueRegistry> registry;
    return registry.Get();
}

// The calling thread's queue. The reference lives in a pthread key whose
// destructor removes the queue from the registry when the thread ends. (A
// thread_local object with a destructor would do the same, but glibc then
// refuses to unload the library for as long as such a thread lives.)
pthread_key_t queueKey;
bool queueKeyCreated = false;
std::once_flag queueKeyOnce;
thread_local std::shared_ptr<MessageQueue>* ownQueue = nullptr;

void DropQueue(void* raw) {
    auto* queue = static_cast<std::shared_ptr<MessageQueue>*>(raw);
    {
        std::lock_guard<std::mutex> guard(registryMutex);
        Registry().erase((*queue)->owner);
    }
    delete queue;
    ownQueue = nullptr;
}

// When the library goes: threads that end later must not call into it, and
// the queues it can reach (the unloading thread's, and every registered one)
// are freed with their descriptors.
__attribute__((destructor)) void DeleteQueueKey() {
    if (queueKeyCreated) pthread_key_delete(queueKey);
    if (ownQueue != nullptr) {
        delete ownQueue;
        ownQueue = nullptr;
    }
    std::lock_guard<std::mutex> guard(registryMutex);
    QueueRegistry().swap(Registry());
}

MessageQueue& CurrentQueue() {
    if (ownQueue == nullptr) {
        std::call_once(queueKeyOnce, [] { queueKeyCreated = pthread_key_create(&queueKey, &DropQueue) == 0; });
        // Everything is allocated before the queue is registered, so running
        // out of memory (an exception to the caller) leaves nothing behind.
        auto queue = std::make_unique<std::shared_ptr<MessageQueue>>(std::make_shared<MessageQueue>());
        (*queue)->owner = CurrentThreadId();
        {
            std::lock_guard<std::mutex> guard(registryMutex);
            Registry()[(*queue)->owner] = *queue;
        }
        ownQueue = queue.release();
        if (queueKeyCreated) pthread_setspecific(queueKey, ownQueue);
    }
    return **ownQueue;
}

// Calls the newest hook; each hook passes the message on with CallNextHook.
void RunHooks(MessageQueue& queue, Message& message, bool removed) {
    MessageHookProc newest = nullptr;
    {
        std::lock_guard<std::mutex> guard(queue.mutex);
        if (!queue.hooks.empty()) newest = queue.hooks.back()->procedure;
    }
    if (newest != nullptr)
        newest(kHookAction, removed ? kPeekRemove : kPeekNoRemove, reinterpret_cast<std::intptr_t>(&message));
}

}  // namespace

HookHandle InstallMessageHook(MessageHookProc procedure, std::uint32_t threadId) {
    if (procedure == nullptr || threadId != CurrentThreadId()) return nullptr;
    MessageQueue& queue = CurrentQueue();
    std::unique_ptr<HookEntry> entry(new HookEntry{procedure, *ownQueue});
    std::lock_guard<std::mutex> guard(queue.mutex);
    queue.hooks.push_back(entry.get());
    return reinterpret_cast<HookHandle>(entry.release());
}

bool RemoveMessageHook(HookHandle hook) {
    auto* entry = reinterpret_cast<HookEntry*>(hook);
    if (entry == nullptr) return false;
    std::shared_ptr<MessageQueue> queue = entry->queue.lock();
    if (!queue) return false;
    std::lock_guard<std::mutex> guard(queue->mutex);
    auto found = std::find(queue->hooks.begin(), queue->hooks.end(), entry);
    if (found == queue->hooks.end()) return false;
    queue->hooks.erase(found);
    delete entry;
    return true;
}

std::intptr_t CallNextHook(HookHandle hook, int code, std::uintptr_t wParam, std::intptr_t lParam) {
    if (ownQueue == nullptr) return 0;
    MessageQueue& queue = **ownQueue;
    MessageHookProc next = nullptr;
    {
        std::lock_guard<std::mutex> guard(queue.mutex);
        auto found = std::find(queue.hooks.begin(), queue.hooks.end(), reinterpret_cast<HookEntry*>(hook));
        if (found != queue.hooks.end() && found != queue.hooks.begin()) next = (*(found - 1))->procedure;
    }
    return next != nullptr ? next(code, wParam, lParam) : 0;
}

Message HookMessage(std::intptr_t lParam) { return *reinterpret_cast<const Message*>(lParam); }

bool PostToThread(std::uint32_t threadId, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    std::shared_ptr<MessageQueue> queue;
    {
        std::lock_guard<std::mutex> guard(registryMutex);
        auto found = Registry().find(threadId);
        if (found == Registry().end()) return false;
        queue = found->second;
    }
    {
        std::lock_guard<std::mutex> guard(queue->mutex);
        if (queue->messages.size() >= kMessageQueueLimit) return false;
        bool had = queue->HasMessage();
        // Out of memory the post fails, as a full queue's does.
        try {
            queue->messages.push_back(Message{nullptr, message, wParam, lParam});
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (!had) queue->SignalReady();
    }
    queue->arrived.notify_all();
    return true;
}

bool PeekThreadMessage(Message* message, bool remove) {
    MessageQueue& queue = CurrentQueue();
    Message taken;
    {
        std::lock_guard<std::mutex> guard(queue.mutex);
        if (!queue.Front(taken)) return false;
        if (remove) queue.RemoveFront();
    }
    RunHooks(queue, taken, remove);
    if (message != nullptr) *message = taken;
    return true;
}

int GetThreadMessage(Message* message) {
    MessageQueue& queue = CurrentQueue();
    Message taken;
    {
        std::unique_lock<std::mutex> lock(queue.mutex);
        queue.arrived.wait(lock, [&queue] { return queue.HasMessage(); });
        queue.Front(taken);
        queue.RemoveFront();
    }
    RunHooks(queue, taken, true);
    if (message != nullptr) *message = taken;
    return taken.message == kQuitMessage ? 0 : 1;
}

bool WaitThreadMessage(std::uint32_t milliseconds) {
    MessageQueue& queue = CurrentQueue();
    std::unique_lock<std::mutex> lock(queue.mutex);
    auto waiting = [&queue] { return queue.HasMessage(); };
    if (milliseconds == kInfinite) {
        queue.arrived.wait(lock, waiting);
        return true;
    }
    return queue.arrived.wait_for(lock, std::chrono::milliseconds(milliseconds), waiting);
}

void PostQuitToThisThread(int exitCode) {
    MessageQueue& queue = CurrentQueue();
    std::lock_guard<std::mutex> guard(queue.mutex);
    if (!queue.HasMessage()) queue.SignalReady();
    queue.quitPosted = true;
    queue.exitCode = exitCode;
}

int ThreadMessageFd() {
    MessageQueue& queue = CurrentQueue();
    std::lock_guard<std::mutex> guard(queue.mutex);
    if (queue.readyFd < 0) {
        queue.readyFd = eventfd(queue.HasMessage() ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    return queue.readyFd;
}

}  // namespace platform
