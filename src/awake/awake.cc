#include "awake/awake.h"

#include "base/mutex.h"

namespace tolvy::awake {
namespace {

Mutex<int>& keep_awake_lock() {
  static Mutex<int> lock;
  return lock;
}

}  // namespace

void set_keep_awake(platform::Power& power, bool on) {
  auto guard = keep_awake_lock().lock();
  power.set_keep_awake(on);
}

}  // namespace tolvy::awake
