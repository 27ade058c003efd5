/*
 * Keeps the latest JSON answer of each command under a decimal id, with one mutex guarding the
 * map, the id order and the counter together.
 */
#include "server/CommandRecords.h"

namespace vrserver {

std::string CommandRecords::add(nlohmann::json answer) {
    std::lock_guard<std::mutex> l(mLock);
    const std::string id = std::to_string(mNext++);
    answer["id"] = id;
    mAnswers[id] = std::move(answer);
    mOrder.push_back(id);
    // Forget the oldest finished ones; those in progress stay.
    for (auto it = mOrder.begin(); mOrder.size() > kMaxKept && it != mOrder.end();) {
        // With 65 records and ids 1 to 3 in progress, the scan steps over those three, drops id 4
        // and stops at 64.
        auto a = mAnswers.find(*it);
        if (a != mAnswers.end() && a->second.value("state", "") == "inProgress") {
            ++it;
            continue;
        }
        mAnswers.erase(*it);
        it = mOrder.erase(it);
    }
    return id;
}

void CommandRecords::update(const std::string& id, nlohmann::json answer) {
    std::lock_guard<std::mutex> l(mLock);
    auto it = mAnswers.find(id);
    // A forgotten id is ignored, so a late update cannot bring back a record that mOrder no longer
    // lists.
    if (it == mAnswers.end()) return;
    answer["id"] = id;
    it->second = std::move(answer);
}

std::optional<nlohmann::json> CommandRecords::find(const std::string& id) const {
    std::lock_guard<std::mutex> l(mLock);
    auto it = mAnswers.find(id);
    if (it == mAnswers.end()) return std::nullopt;
    return it->second;
}

}  // namespace vrserver
