#pragma once
// A message with named, typed items; posted to its target handler's looper.
#include <media/stagefright/foundation/AHandler.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace android {

class AMessage;

// Waits for the reply to one postAndAwaitResponse.
class AReplyToken : public RefBase {
public:
    AReplyToken() = default;

private:
    friend class AMessage;
    std::mutex mLock;
    std::condition_variable mCond;
    bool mReplied = false;
    sp<AMessage> mReply;
};

class AMessage : public RefBase {
public:
    AMessage();
    explicit AMessage(uint32_t what, const sp<AHandler>& handler = nullptr);

    void setWhat(uint32_t what) { mWhat = what; }
    uint32_t what() const { return mWhat; }
    void setTarget(const sp<AHandler>& handler) { mTarget = handler; }

    void setInt32(const char* name, int32_t value);
    void setInt64(const char* name, int64_t value);
    void setSize(const char* name, size_t value);
    void setFloat(const char* name, float value);
    void setDouble(const char* name, double value);
    void setPointer(const char* name, void* value);
    // `len` -1 measures the string up to its terminator.
    void setString(const char* name, const char* s, ssize_t len = -1);
    void setObject(const char* name, const sp<RefBase>& obj);
    void setMessage(const char* name, const sp<AMessage>& msg);

    bool contains(const char* name) const;
    bool findInt32(const char* name, int32_t* value) const;
    bool findInt64(const char* name, int64_t* value) const;
    bool findSize(const char* name, size_t* value) const;
    bool findFloat(const char* name, float* value) const;
    bool findDouble(const char* name, double* value) const;
    bool findPointer(const char* name, void** value) const;
    bool findString(const char* name, std::string* value) const;
    bool findObject(const char* name, sp<RefBase>* obj) const;
    bool findMessage(const char* name, sp<AMessage>* msg) const;
    size_t countEntries() const;
    // Name of the entry set `index`-th (first set first); empty past the end.
    std::string getEntryNameAt(size_t index) const;

    // Posts to the target's looper; NAME_NOT_FOUND without a live target.
    status_t post(int64_t delayUs = 0);
    // Posts and blocks until the handler replies with postReply.
    status_t postAndAwaitResponse(sp<AMessage>* response);
    // On the handler's side: the token of a message whose sender waits.
    bool senderAwaitsResponse(sp<AReplyToken>* replyID);
    status_t postReply(const sp<AReplyToken>& replyID);

    sp<AMessage> dup() const;

protected:
    ~AMessage() override = default;

private:
    friend class ALooper;
    struct Item {
        enum Kind { kInt32, kInt64, kSize, kFloat, kDouble, kPointer, kString, kObject, kMessage };
        explicit Item(Kind k = kInt32) : kind(k) {}
        Kind kind;
        int64_t i = 0;
        double d = 0;
        void* ptr = nullptr;
        std::string s;
        sp<RefBase> obj;
    };
    void setItem(const char* name, Item item);
    const Item* findItem(const char* name, Item::Kind kind) const;

    uint32_t mWhat = 0;
    sp<AHandler> mTarget;
    sp<AReplyToken> mReplyToken;
    mutable std::mutex mLock;
    std::map<std::string, Item> mItems;
    std::vector<std::string> mOrder;  // entry names in the order first set
};

}  // namespace android
