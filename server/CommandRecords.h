#pragma once
// Commands that answered "inProgress": their ids and latest answers, for
// /osc/commands/status. Finished ones are forgotten oldest first past a cap.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vrserver {

class CommandRecords {
public:
    static constexpr size_t kMaxKept = 64;

    // A new id with `answer` (its "id" is filled in).
    std::string add(nlohmann::json answer);
    void update(const std::string& id, nlohmann::json answer);
    std::optional<nlohmann::json> find(const std::string& id) const;

private:
    mutable std::mutex mLock;
    uint64_t mNext = 1;
    std::map<std::string, nlohmann::json> mAnswers;
    std::deque<std::string> mOrder;
};

}  // namespace vrserver
