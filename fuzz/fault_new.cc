// Every operator new of the program target's process, so that the allocation fault that
// the target arms fails the standard containers' allocations too, as a system out of memory
// would: the new-handler runs, and bad_alloc follows.

#include <cstdlib>
#include <new>

#include "driver/driver.h"

namespace {

void *allocate(std::size_t size) {
  for (;;) {
    void *p = telvo::alloc_fault.now() ? nullptr : std::malloc(size ? size : 1);
    if (p)
      return p;
    std::new_handler h = std::get_new_handler();
    if (!h)
      throw std::bad_alloc();
    h();
  }
}

void *allocate_aligned(std::size_t size, std::align_val_t align) {
  for (;;) {
    auto a = static_cast<std::size_t>(align);
    void *p = telvo::alloc_fault.now() ? nullptr
                                       : std::aligned_alloc(a, (size + a - 1) / a * a);
    if (p)
      return p;
    std::new_handler h = std::get_new_handler();
    if (!h)
      throw std::bad_alloc();
    h();
  }
}

} // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return operator new(size, std::nothrow);
}
void *operator new(std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
void *operator new[](std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
