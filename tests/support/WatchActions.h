#pragma once
// The watcher's five actions by one letter each, for the tables of expected events.

#include <cstdint>

#include "platform/Inotify.h"

namespace testsupport::actions {

constexpr uint32_t A = platform::FILE_ACTION_ADDED;
constexpr uint32_t R = platform::FILE_ACTION_REMOVED;
constexpr uint32_t M = platform::FILE_ACTION_MODIFIED;
constexpr uint32_t O = platform::FILE_ACTION_RENAMED_OLD_NAME;
constexpr uint32_t N = platform::FILE_ACTION_RENAMED_NEW_NAME;

}  // namespace testsupport::actions
