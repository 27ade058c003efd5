#pragma once
// Lets callbacks through until it is closed; closing waits for the ones in
// flight. A thread already inside a callback of the gate does not wait for
// itself.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace qmmf {
namespace recorder {

class CallbackGate {
public:
    class Pass {
    public:
        explicit Pass(CallbackGate& gate) : mGate(gate), mOpen(gate.enter()) {}
        ~Pass() { if (mOpen) mGate.leave(); }
        explicit operator bool() const { return mOpen; }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
    private:
        CallbackGate& mGate;
        bool mOpen;
    };

    void close() {
        std::unique_lock<std::mutex> l(mLock);
        mClosed = true;
        const int own = depthOnThisThread();
        mCond.wait(l, [&] { return mInFlight == own; });
    }

    // Wraps `fn` so that each call goes through the gate.
    template <typename... Args>
    static std::function<void(Args...)> wrap(const std::shared_ptr<CallbackGate>& gate,
                                             std::function<void(Args...)> fn) {
        if (!fn) return fn;
        return [gate, fn = std::move(fn)](Args... args) {
            Pass pass(*gate);
            if (pass) fn(std::forward<Args>(args)...);
        };
    }

private:
    bool enter() {
        std::lock_guard<std::mutex> l(mLock);
        if (mClosed) return false;
        ++mInFlight;
        ++threadDepth()[this];
        return true;
    }
    void leave() {
        std::lock_guard<std::mutex> l(mLock);
        --mInFlight;
        auto& depth = threadDepth();
        if (--depth[this] == 0) depth.erase(this);
        mCond.notify_all();
    }
    int depthOnThisThread() {
        auto& depth = threadDepth();
        auto it = depth.find(this);
        return it == depth.end() ? 0 : it->second;
    }
    static std::unordered_map<const CallbackGate*, int>& threadDepth() {
        thread_local std::unordered_map<const CallbackGate*, int> depth;
        return depth;
    }

    std::mutex mLock;
    std::condition_variable mCond;
    bool mClosed = false;
    int mInFlight = 0;
};

}  // namespace recorder
}  // namespace qmmf
