#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>

#include <cstring>

#include "ALooperCore.h"

namespace android {

AMessage::AMessage() = default;

AMessage::AMessage(uint32_t what, const sp<AHandler>& handler) : mWhat(what), mTarget(handler) {}

void AMessage::setItem(const char* name, Item item) {
    std::lock_guard<std::mutex> l(mLock);
    const std::string key = name ? name : "";
    auto it = mItems.find(key);
    if (it == mItems.end()) {
        mOrder.push_back(key);
        mItems.emplace(key, std::move(item));
    } else {
        it->second = std::move(item);
    }
}

const AMessage::Item* AMessage::findItem(const char* name, Item::Kind kind) const {
    auto it = mItems.find(name ? name : "");
    if (it == mItems.end() || it->second.kind != kind) return nullptr;
    return &it->second;
}

void AMessage::setInt32(const char* name, int32_t v) { Item i(Item::kInt32); i.i = v; setItem(name, std::move(i)); }
void AMessage::setInt64(const char* name, int64_t v) { Item i(Item::kInt64); i.i = v; setItem(name, std::move(i)); }
void AMessage::setSize(const char* name, size_t v) { Item i(Item::kSize); i.i = static_cast<int64_t>(v); setItem(name, std::move(i)); }
void AMessage::setFloat(const char* name, float v) { Item i(Item::kFloat); i.d = v; setItem(name, std::move(i)); }
void AMessage::setDouble(const char* name, double v) { Item i(Item::kDouble); i.d = v; setItem(name, std::move(i)); }
void AMessage::setPointer(const char* name, void* v) { Item i(Item::kPointer); i.ptr = v; setItem(name, std::move(i)); }
void AMessage::setString(const char* name, const char* s, ssize_t len) {
    Item i(Item::kString);
    if (s) i.s = len < 0 ? std::string(s) : std::string(s, static_cast<size_t>(len));
    setItem(name, std::move(i));
}
void AMessage::setObject(const char* name, const sp<RefBase>& obj) { Item i(Item::kObject); i.obj = obj; setItem(name, std::move(i)); }
void AMessage::setMessage(const char* name, const sp<AMessage>& msg) {
    Item i(Item::kMessage);
    i.obj = sp<RefBase>(msg.get());
    setItem(name, std::move(i));
}

bool AMessage::contains(const char* name) const {
    std::lock_guard<std::mutex> l(mLock);
    return mItems.count(name ? name : "") != 0;
}

size_t AMessage::countEntries() const {
    std::lock_guard<std::mutex> l(mLock);
    return mItems.size();
}

std::string AMessage::getEntryNameAt(size_t index) const {
    std::lock_guard<std::mutex> l(mLock);
    return index < mOrder.size() ? mOrder[index] : std::string();
}

bool AMessage::findInt32(const char* name, int32_t* v) const {
    std::lock_guard<std::mutex> l(mLock);
    const Item* it = findItem(name, Item::kInt32);
    if (!it) return false;
    *v = static_cast<int32_t>(it->i);
    return true;
}
bool AMessage::findInt64(const char* name, int64_t* v) const {
    std::lock_guard<std::mutex> l(mLock);
    const Item* it = findItem(name, Item::kInt64);
    if (!it) return false;
    *v = it->i;
    return true;
}
bool AMessage::findSize(const char* name, size_t* v) const {
    std::lock_guard<std::mutex> l(mLock);
    const Item* it = findItem(name, Item::kSize);
    if (!it) return false;
    *v = static_cast<size_t>(it->i);
    return true;
}
bool AMessage::findFloat(const char* name, float* v) const {
    std::lock_guard<std::mutex> l(mLock);
    const Item* it = findItem(name, Item::kFloat);
    if (!it) return false;
    *v = static_cast<float>(it->d);
    return true;
}
bool AMessage::findDouble(const char* name, double* v) const {
    std::lock_guard<std::mutex> l(mLock);
    const Item* it = findItem(name, Item::kDouble);
    if (!it) return false;
    *v = it->d;
    return true;
}
bool AMessage::findPointer(const char* name, void** v) const {
    std::lock_guard<std::mutex> l(mLock);
    const Item* it = findItem(name, Item::kPointer);
    if (!it) return false;
    *v = it->ptr;
    return true;
}
bool AMessage::findString(const char* name, std::string* v) const {
    std::lock_guard<std::mutex> l(mLock);
    const Item* it = findItem(name, Item::kString);
    if (!it) return false;
    *v = it->s;
    return true;
}
bool AMessage::findObject(const char* name, sp<RefBase>* obj) const {
    std::lock_guard<std::mutex> l(mLock);
    const Item* it = findItem(name, Item::kObject);
    if (!it) return false;
    *obj = it->obj;
    return true;
}
bool AMessage::findMessage(const char* name, sp<AMessage>* msg) const {
    std::lock_guard<std::mutex> l(mLock);
    const Item* it = findItem(name, Item::kMessage);
    if (!it) return false;
    *msg = sp<AMessage>(static_cast<AMessage*>(it->obj.get()));
    return true;
}

status_t AMessage::post(int64_t delayUs) {
    if (!mTarget) return NAME_NOT_FOUND;
    std::shared_ptr<ALooperCore> core = mTarget->mLooper.lock();
    if (!core) return NAME_NOT_FOUND;
    const int64_t when = ALooper::GetNowUs() + (delayUs > 0 ? delayUs : 0);
    return core->enqueue(sp<AMessage>(this), when) ? OK : NAME_NOT_FOUND;
}

status_t AMessage::postAndAwaitResponse(sp<AMessage>* response) {
    sp<AReplyToken> token = new AReplyToken();
    mReplyToken = token;
    const status_t err = post();
    if (err != OK) {
        mReplyToken.clear();
        return err;
    }
    std::unique_lock<std::mutex> l(token->mLock);
    token->mCond.wait(l, [&] { return token->mReplied; });
    if (response) *response = token->mReply;
    return OK;
}

bool AMessage::senderAwaitsResponse(sp<AReplyToken>* replyID) {
    if (!mReplyToken) return false;
    *replyID = mReplyToken;
    mReplyToken.clear();
    return true;
}

status_t AMessage::postReply(const sp<AReplyToken>& replyID) {
    if (!replyID) return BAD_VALUE;
    std::lock_guard<std::mutex> l(replyID->mLock);
    replyID->mReply = sp<AMessage>(this);
    replyID->mReplied = true;
    replyID->mCond.notify_all();
    return OK;
}

sp<AMessage> AMessage::dup() const {
    sp<AMessage> copy = new AMessage(mWhat, mTarget);
    std::lock_guard<std::mutex> l(mLock);
    copy->mItems = mItems;
    copy->mOrder = mOrder;
    return copy;
}

}  // namespace android
