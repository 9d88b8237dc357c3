#include "old/ostrel/largestack.hpp"

#include <pthread.h>

namespace korvala::old::ostrel {

namespace {

thread_local bool onLargeStack = false;

void* Trampoline(void* arg) {
  onLargeStack = true;
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

bool OnLargeStack() { return onLargeStack; }

void RunOnLargeStack(const std::function<void()>& work) {
  if (onLargeStack) {
    work();
    return;
  }
  pthread_attr_t attr;
  bool started = false;
  pthread_t thread;
  if (pthread_attr_init(&attr) == 0) {
    if (pthread_attr_setstacksize(&attr, kLargeStackSize) == 0) {
      started = pthread_create(&thread, &attr, &Trampoline, const_cast<std::function<void()>*>(&work)) == 0;
    }
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    work();
    return;
  }
  pthread_join(thread, nullptr);
}

}  // namespace korvala::old::ostrel
