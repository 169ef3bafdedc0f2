#include <pthread.h>

#include "base/text.h"
#include "platform/thread.h"

namespace tolvy::platform {

Result<void> run_on_new_thread(size_t stack_bytes, std::function<void()> work) {
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error == 0) error = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread;
  if (error == 0) {
    error = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
          (*static_cast<std::function<void()>*>(data))();
          return nullptr;
        },
        &work);
  }
  pthread_attr_destroy(&attributes);
  if (error != 0) return fail(os_error_text(error));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace tolvy::platform
