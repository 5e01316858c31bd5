// The app's standard user defaults: a persisted store of values by text key.
#pragma once

#include <optional>
#include <string>

namespace quillfern::platform {

// Every operation is safe to call from any thread.
class UserDefaults {
  public:
    virtual ~UserDefaults() = default;

    // Absent -> false; a boolean as it is; a number: not zero -> true; a text:
    // true when it starts (after white space, a sign and zeros) with Y, y, T,
    // t or a digit 1-9; anything else false.
    virtual bool boolForKey(const std::string& key) = 0;

    // What boolForKey reads, or nothing when the store cannot tell because
    // what holds it is too large to be read. By default boolForKey's answer.
    virtual std::optional<bool> boolForKeyIfKnown(const std::string& key) {
        return boolForKey(key);
    }

    // Stores `value` under `key`, keeping every other entry. Failures are
    // silent, as in Foundation's NSUserDefaults.
    virtual void setBool(bool value, const std::string& key) = 0;

    // Persists pending writes; true on success.
    virtual bool synchronize() = 0;
};

}  // namespace quillfern::platform
